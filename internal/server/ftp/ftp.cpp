/*
 * Serves two pages: one installs, sets up and removes the FTP server, the other lists an account's
 * FTP logins and creates, deletes or re-passwords them. Work on the server itself runs as a job,
 * and the reply then leads to the job instead of rendering the page. Changes to logins are made
 * within the request, and the list is read afterwards so that it shows their result. A refused
 * form on either page is rendered again with status 422.
 */
#include "internal/server/ftp/ftp.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "internal/account/account.h"
#include "internal/base/strings.h"
#include "internal/ftp/ftp.h"
#include "internal/i18n/i18n.h"
#include "internal/netcfg/bind.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

// The lane that startJob gives to the jobs of the server page.
constexpr std::string_view kLane = "ftp";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// atoi as the settings form reads numbers: invalid or negative text counts as 0.
int64_t formInt(std::string_view text) {
  // The whole text has to be a number: from_chars stops at the first other character, so "50000x"
  // counts as 0 and not as 50000. A value too large for 64 bits also counts as 0, as does an empty
  // field.
  text = base::TrimSpace(text);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return 0;
  return n;
}

}  // namespace

// The keys are the names the template "ftpserver" reads, so a key renamed here must be renamed
// there too.
tmpl::Value ToValue(const FTPServerView& v) {
  return tmpl::Map{{"Installed", v.Installed},
                   {"NeedsSetup", v.NeedsSetup},
                   {"Running", v.Running},
                   {"Version", v.Version},
                   {"Engine", v.Engine},
                   {"TLS", v.TLS},
                   {"AllowPlain", v.AllowPlain},
                   {"PassiveMin", v.PassiveMin},
                   {"PassiveMax", v.PassiveMax},
                   {"MasqIP", v.MasqIP},
                   {"Umask", v.Umask},
                   {"FTPBind", v.FTPBind},
                   {"ServerIP4s", tmpl::List(v.ServerIP4s.begin(), v.ServerIP4s.end())},
                   {"JobID", v.JobID},
                   {"JobTitle", v.JobTitle},
                   {"Err", v.Err},
                   {"Strip", web::ToValue(v.Strip())}};
}

tmpl::Value ToValue(const FTPUsersView& v) {
  tmpl::List rows;
  for (const FTPUserRow& u : v.Users) rows.push_back(tmpl::Map{{"Name", u.Name}, {"Dir", u.Dir}});
  tmpl::Map form;
  // Form is filled only after a refused "create"; otherwise the template gets an empty map.
  for (const auto& [k, val] : v.Form) form[k] = val;
  tmpl::Map body{{"Users", std::move(rows)},
                 {"Count", v.Count},
                 {"Max", v.Max},
                 {"Home", v.Home},
                 {"Prefix", v.Prefix},
                 {"Installed", v.Installed},
                 {"IsAdmin", v.IsAdmin},
                 {"SelectedUser", v.SelectedUser},
                 {"Accounts", tmpl::List(v.Accounts.begin(), v.Accounts.end())},
                 {"Flash", v.Flash},
                 {"Err", v.Err},
                 {"Form", std::move(form)}};
  addListFields(body, v.Search, v.Pager);
  return body;
}

// Finds the first number with a dot in it that does not continue a word: "ProFTPD Version 1.3.8b"
// gives "1.3.8". The 86 of "x86" is skipped because a letter or digit stands before each of its
// digits, and a plain "2024" because it has no dot. Without a match the result is empty.
std::string firstVersion(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) continue;
    if (i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '.'))
      continue;
    size_t end = i;
    while (end < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.'))
      ++end;
    // Dots at the end belong to the sentence, not to the version: "1.3." becomes "1.3", and "3."
    // becomes "3" and is passed over.
    std::string_view token = text.substr(i, end - i);
    while (!token.empty() && token.back() == '.') token.remove_suffix(1);
    if (token.find('.') != std::string_view::npos) return std::string(token);
    // The character at end is neither a digit nor a dot, so the loop's own increment may step over
    // it.
    i = end;
  }
  return "";
}

// Binds the operations to the real host. The pages reach these host checks only through deps.ops,
// so other functions can be put in their place.
FTPHostOps FTPHostOps::Host() {
  FTPHostOps o;
  o.installed = ftp::Installed;
  o.running = ftp::Running;
  o.version = [](const std::string& engine) {
    // The engine name is the settings' text: only the known program is ever run.
    if (engine != "proftpd") return std::string();
    // If the program cannot be run the version stays empty, and the page is still shown.
    auto out = system::RunOutput("proftpd", {"-v"});
    return out ? firstVersion(*out) : std::string();
  };
  o.serverIPs = system::ServerIPs;
  // The firewall re-applies its saved ruleset here once it exists; until then FTP's ports are
  // whatever the host's own firewall allows.
  o.fwReapply = [](base::Writer&) {};
  return o;
}

// --- the FTP server page -------------------------------------------------------------------

void FTPPages::handleFTPServer(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  // An unknown action falls through and simply shows the page again.
  if (r.Method == "POST") {
    std::string action = r.PostFormValue("action");
    // The same action installs and regenerates; whether the program is present changes only the
    // job's title.
    bool present = deps.ops.installed();
    if (action == "install") {
      // Capturing this reference binds the manager itself and not the local name or the page
      // object, so the job may go on after the request has ended as long as the manager lives.
      ftp::Manager& ftp = deps.ftp;
      return startJob(w, r, present ? "Regenerate FTP configuration" : "Install FTP server",
                      [&ftp](job::Job& log) { return ftp.Install(log); });
    }
    if (action == "uninstall") {
      ftp::Manager& ftp = deps.ftp;
      return startJob(w, r, "Remove FTP server",
                      [&ftp](job::Job& log) { return ftp.Uninstall(log); });
    }
    if (action == "save") {
      std::string refused = ftpServerSave(w, r, page);
      // An empty text means that the job's reply has already been written, so nothing more may be
      // rendered.
      if (refused.empty()) return;
      return renderFTP(w, r, refused, std::move(page));
    }
  }
  renderFTP(w, r, "", std::move(page));
}

// Returns why the form was refused, or an empty text once the settings are saved and the reply is
// written. Every field is checked before the update, so a refused form changes nothing.
std::string FTPPages::ftpServerSave(httpd::ResponseWriter& w, httpd::Request& r,
                                    const web::Page& page) {
  auto lang = i18n::For(page.Lang);
  int64_t lo = formInt(r.PostFormValue("passive_min"));
  int64_t hi = formInt(r.PostFormValue("passive_max"));
  // The order is checked only when both ends are given: 50100 to 50000 is refused, while a missing
  // or unreadable end counts as 0 and passes.
  if (lo > 0 && hi > 0 && hi < lo) return lang->T("fts.err_passive_range");
  std::string umask = trimmed(r.PostFormValue("umask"));
  if (!ftp::ValidUmask(umask)) return lang->T("fts.err_umask");
  std::string masq = trimmed(r.PostFormValue("masq_ip"));
  if (!ftp::ValidMasqAddress(masq)) return lang->T("fts.err_masq");
  std::string bind = netcfg::normServiceBind(r.PostFormValue("ftp_bind"), deps.ops.serverIPs());
  // A browser leaves an unticked box out of the form, so a missing field means off.
  bool tls = r.PostFormValue("tls") == "on", plain = r.PostFormValue("allow_plain") == "on";
  auto saved = deps.cfg.Update([&](config::Config& c) {
    c.FTP.TLS = tls;
    c.FTP.AllowPlain = plain;
    c.FTP.PassiveMin = lo;
    c.FTP.PassiveMax = hi;
    c.FTP.MasqIP = masq;
    c.FTP.Umask = umask;
    c.Network.FTPBind = bind;
  });
  if (!saved) return "Settings not saved: " + saved.error().message();
  ftp::Manager& ftp = deps.ftp;
  // The job may run after this request is over, so it gets its own copies of these functions and
  // of the message, which is translated here while the page's language is at hand.
  auto fw = deps.ops.fwReapply;
  auto running = deps.ops.running;
  std::string stopped = i18n::For(page.Lang)->T("fts.stopped_after_save");
  startJob(w, r, "Apply FTP settings",
           [&ftp, fw, running, stopped](job::Job& log) -> base::Result<void> {
             // A failed Apply ends the job here, before the firewall step.
             TRY(ftp.Apply(log));
             fw(log);
             // Saved settings reach a stopped server only when it starts: the job says so
             // rather than reporting a plain success.
             if (!running()) TRY(log.Write("!! " + stopped + "\n"));
             return {};
           });
  return "";
}

void FTPPages::renderFTP(httpd::ResponseWriter& w, httpd::Request& r, const std::string& errText,
                         web::Page page) {
  auto c = deps.cfg.Get();
  // The view is filled from the saved settings first; after a refusal the fields of the form are
  // then overwritten with what was sent.
  FTPServerView v;
  v.Installed = deps.ops.installed();
  // The program is on the host, but the settings do not record it as installed.
  v.NeedsSetup = v.Installed && !c->FTP.Installed;
  v.Running = v.Installed && deps.ops.running();
  v.Engine = c->FTP.Engine.empty() ? "proftpd" : c->FTP.Engine;
  v.Version = v.Installed ? deps.ops.version(v.Engine) : "";
  v.TLS = c->FTP.TLS;
  v.AllowPlain = c->FTP.AllowPlain;
  v.PassiveMin = std::to_string(c->FTP.PassiveMin);
  v.PassiveMax = std::to_string(c->FTP.PassiveMax);
  v.MasqIP = c->FTP.MasqIP;
  // The default is only displayed; it reaches the settings when the form is saved.
  v.Umask = c->FTP.Umask.empty() ? "022" : c->FTP.Umask;
  v.FTPBind = c->Network.FTPBind;
  v.ServerIP4s = deps.ops.serverIPs();
  v.Err = errText;
  if (!errText.empty()) {
    // The refused form comes back as it was sent.
    v.TLS = r.PostFormValue("tls") == "on";
    v.AllowPlain = r.PostFormValue("allow_plain") == "on";
    v.PassiveMin = r.PostFormValue("passive_min");
    v.PassiveMax = r.PostFormValue("passive_max");
    v.MasqIP = r.PostFormValue("masq_ip");
    v.Umask = r.PostFormValue("umask");
    v.FTPBind = trimmed(r.PostFormValue("ftp_bind"));
  }
  std::string jobID = trimmed(r.URL.Query().Get("job"));
  // An unknown or missing job id leaves both fields empty, and the page appears without a job.
  if (auto j = jobID.empty() ? nullptr : deps.jobs.Get(jobID)) {
    v.JobID = j->ID;
    v.JobTitle = j->Title;
  }
  page.Body = ToValue(v);
  // The header and status have to be set before render writes the body.
  if (!errText.empty()) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(422);
  }
  deps.kit.render(w, "ftpserver", page);
}

void FTPPages::startJob(httpd::ResponseWriter& w, httpd::Request& r, const std::string& title,
                        job::Work work) {
  // The address carries the new job's id, which renderFTP reads back from "job" to show that job.
  auto j = deps.jobs.StartRef(title, kLane, std::move(work));
  jobResponse(w, r, j->ID, "/app/ftpserver?job=" + j->ID);
}

// --- the FTP accounts page -----------------------------------------------------------------

std::vector<std::string> FTPPages::ftpAccounts(const web::Page& page) const {
  // Anyone but an administrator gets no names. A failed read also gives an empty list, and an
  // administrator then has no account selected.
  if (!page.IsAdmin) return {};
  auto names = deps.accounts.Names();
  return names ? *names : std::vector<std::string>{};
}

void FTPPages::handleFTPUsers(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  FTPUsersView v;
  v.IsAdmin = page.IsAdmin;
  v.Accounts = ftpAccounts(page);
  std::string owner;
  // For anyone but an administrator the "owner" field is never read: the account comes from the
  // session's page alone. An administrator's choice is taken from the form, then from the address,
  // then from the first account.
  if (!page.IsAdmin) {
    owner = page.ActingAs.empty() ? page.User : page.ActingAs;
  } else if (owner = trimmed(r.PostFormValue("owner")); owner.empty()) {
    owner = trimmed(r.URL.Query().Get("owner"));
    if (owner.empty() && !v.Accounts.empty()) owner = v.Accounts.front();
  }
  // An administrator names only hosting accounts; anything else shows nobody's logins.
  if (page.IsAdmin && std::find(v.Accounts.begin(), v.Accounts.end(), owner) == v.Accounts.end())
    owner.clear();
  v.SelectedUser = owner;
  if (r.Method == "POST" && !owner.empty()) {
    // The action runs before the logins are read, so the list and the count below already include
    // its effect.
    auto [flash, err] = ftpUsersAction(owner, r, page);
    v.Flash = flash;
    v.Err = err;
    // Only the name and folder of a refused login go back into the form; the password does not.
    if (!err.empty() && r.PostFormValue("action") == "create")
      for (const char* key : {"name", "directory"}) v.Form[key] = r.PostFormValue(key);
  }
  if (!owner.empty()) {
    v.Home = deps.accounts.OwnerHome(owner);
    v.Prefix = owner + "_";
    std::vector<model::FTPUser> all;
    if (auto rows = deps.ftp.ListByOwner(owner)) all = std::move(*rows);
    // The count covers all of the owner's logins, before the search narrows them, so it can be set
    // against the plan's Max.
    v.Count = static_cast<int64_t>(all.size());
    v.Search = listSearchOf(r);
    auto shown = naturalShown(all, v.Search,
                              [](const model::FTPUser& u) -> std::string_view { return u.Name; });
    v.Pager = listPageOf(shown, r);
    for (int64_t i = v.Pager.from; i < v.Pager.to; ++i)
      v.Users.push_back({.Name = shown[i]->Name, .Dir = ftp::FolderShown(v.Home, shown[i]->Home)});
    v.Max = deps.kit.userPlan(owner).MaxFTP;
  }
  v.Installed = deps.ops.installed();
  bool refused = !v.Err.empty();
  page.Body = ToValue(v);
  if (refused) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(422);
  }
  deps.kit.render(w, "ftp", page);
}

// Returns a success message and an error text, at most one of them filled. Both are empty for an
// unknown action or a login the caller may not touch.
FTPPages::Outcome FTPPages::ftpUsersAction(const std::string& owner, httpd::Request& r,
                                           const web::Page& page) {
  std::string action = r.PostFormValue("action");
  if (action == "create") return ftpCreate(owner, r);
  if (action != "delete" && action != "passwd") return {};
  // The login is looked up by name alone, so the owner has to be compared before anything is
  // changed.
  auto user = deps.ftp.Get(trimmed(r.PostFormValue("name")));
  // Another owner's login, or none: nothing happens and nothing is shown.
  if (!user || (!page.IsAdmin && user->Owner != owner)) return {};
  base::NullWriter discard;
  if (action == "delete") {
    if (auto gone = deps.ftp.Delete(user->Name); !gone) return {"", gone.error().message()};
    // The reply depends on the deletion only: the outcome of Apply and its log are dropped.
    base::Ignore(deps.ftp.Apply(discard));
    return {"FTP account removed.", ""};
  }
  if (auto changed = deps.ftp.ChangePassword(*user, r.PostFormValue("password")); !changed) {
    std::string why = changed.error().message();
    // Only a complaint about the password itself is passed on, recognised by how it begins; any
    // other error is replaced by a general text, so changing that wording in the manager changes
    // what users see.
    return {"", why.starts_with("Password must") ? why : "Could not save the new password."};
  }
  base::Ignore(deps.ftp.Apply(discard));
  return {"Password changed.", ""};
}

// Passes the fields on as typed, together with the owner's home and the plan's limit; checking
// them is left to Create, whose error text is shown as it is.
FTPPages::Outcome FTPPages::ftpCreate(const std::string& owner, httpd::Request& r) {
  ftp::CreateInput in{.Owner = owner,
                      .OwnerHome = deps.accounts.OwnerHome(owner),
                      .Name = r.PostFormValue("name"),
                      .Password = r.PostFormValue("password"),
                      .Directory = r.PostFormValue("directory"),
                      .MaxFTP = deps.kit.userPlan(owner).MaxFTP};
  auto made = deps.ftp.Create(in);
  if (!made) return {"", made.error().message()};
  base::NullWriter discard;
  base::Ignore(deps.ftp.Apply(discard));
  // The message uses the name of the created login, not the one typed into the form.
  return {"FTP account " + made->Name + " created.", ""};
}

}  // namespace panel::server
