/*
 * Serves the webmail pages: single sign-on into a mailbox, the accounts' own webmail host names,
 * and the server-wide webmail tab. The handlers check the request and save the record or setting
 * it changes, then leave the slow work to a job and answer with the job's id. Host actions run as
 * jobs owned by an account and return an Outcome, from which the page either replies with the job
 * or shows itself again with the error. Tab actions write their reply themselves and share one
 * lane.
 */
#include "internal/server/mail/webmail.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/certs/webmailhost.h"
#include "internal/config/config.h"
#include "internal/httpd/mux.h"
#include "internal/job/manager.h"
#include "internal/mail/manager.h"
#include "internal/mail/webmail.h"
#include "internal/mail/webmailhosts.h"
#include "internal/model/account.h"
#include "internal/model/mail.h"
#include "internal/server/jobreply.h"
#include "internal/server/mail/scope.h"
#include "internal/server/page_kit.h"
#include "internal/ssotoken/ssotoken.h"

namespace panel::server {
namespace {

// stat follows symbolic links, so a link to a regular file counts as there, while a directory, a
// dangling link or an unreadable path does not.
bool fileThere(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string lowered(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for the negative values that bytes
  // above 127 have where char is signed.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Trimmed, one trailing dot dropped, lower-cased.
std::string hostField(std::string_view v) { return mail::canonicalHost(v); }

// The program reads its settings from its own copy, made at its start: the copy is rewritten
// (a failure logged, the restart still tried) and the program restarted.
base::Result<void> restartWithSettings(mail::Webmail& webmail,
                                       const decltype(WebmailPagesDeps::systemctl)& systemctl,
                                       job::Job& log) {
  if (auto ws = webmail.writeWebmailSettings(); !ws)
    base::Ignore(log.Write("!! webmail settings: " + ws.error().message() + "\n"));
  return systemctl(log, {"restart", std::string(mail::kFernwickUnit)});
}

// Passed to StartRef by each job of the webmail tab; the jobs for account hosts go through
// StartOwned with the owner's name instead.
constexpr std::string_view kWebLane = "web";

}  // namespace

// Copies out just the three fields the web renderer's record has, in the order the store gives
// them; owner, domain and creation time stay behind.
std::vector<webrender::WebmailHostRecord> WebmailHostRecords::List() const {
  std::vector<webrender::WebmailHostRecord> out;
  for (const model::WebmailHost& h : hosts.allWebmailHosts())
    out.push_back({.Host = h.Host, .Enabled = h.Enabled, .CertMode = h.CertMode});
  return out;
}

// The keys are the names a template looks values up by, so renaming one here means changing the
// template as well.
tmpl::Value ToValue(const WebmailHostsView& v) {
  tmpl::List rows;
  for (const WebmailHostRow& h : v.Hosts)
    rows.push_back(tmpl::Map{{"Host", h.Host},
                             {"Domain", h.Domain},
                             {"CertMode", h.CertMode},
                             {"Enabled", h.Enabled},
                             {"CertOK", h.CertOK}});
  tmpl::Map form;
  // Form holds values only after a refused "add"; otherwise the template gets an empty map.
  for (const auto& [k, val] : v.Form) form[k] = val;
  return tmpl::Map{{"IsAdmin", v.IsAdmin},
                   {"SelectedUser", v.SelectedUser},
                   {"Accounts", tmpl::List(v.Accounts.begin(), v.Accounts.end())},
                   {"WebmailOn", v.WebmailOn},
                   {"Allowed", v.Allowed},
                   {"Domains", tmpl::List(v.Domains.begin(), v.Domains.end())},
                   {"Suggest", v.Suggest},
                   {"PrimaryHost", v.PrimaryHost},
                   {"MainIP", v.MainIP},
                   {"Hosts", std::move(rows)},
                   {"Flash", v.Flash},
                   {"Err", v.Err},
                   {"Form", std::move(form)}};
}

tmpl::Value ToValue(const WebmailTabView& v) {
  return tmpl::Map{{"WebmailOn", v.WebmailOn},       {"WebmailHost", v.WebmailHost},
                   {"WebmailPort", v.WebmailPort},   {"WebmailCertMode", v.WebmailCertMode},
                   {"AIEnabled", v.AIEnabled},       {"WebmailCaptcha", v.WebmailCaptcha},
                   {"WebmailTwoFA", v.WebmailTwoFA}, {"ProgramPresent", v.ProgramPresent}};
}

// Signs the session's user in to one mailbox by redirecting the browser to the webmail host with a
// freshly minted token. The checks run in order: webmail enabled, mailbox known, mailbox owned by
// the user, key readable; the first that fails decides the status, and no token is minted.
void WebmailPages::handleWebmailSSO(httpd::ResponseWriter& w, httpd::Request& r,
                                    const auth::Session& s) {
  if (!deps.cfg.Get()->Webmail.Enabled) return httpd::Error(w, "webmail is not enabled", 404);
  std::string address = lowered(std::string(base::TrimSpace(r.URL.Query().Get("address"))));
  // An empty address becomes an error without a lookup, and so gets the same 404 as an unknown
  // mailbox.
  auto box = address.empty() ? base::Result<model::Mailbox>(base::Err("no address"))
                             : deps.mail.Get(address);
  if (!box) return httpd::Error(w, "unknown mailbox", 404);
  // An administrator may open any mailbox; an account user only those whose record names that user
  // as owner.
  if (!s.IsAdmin() && box->Owner != s.User) return httpd::Error(w, "forbidden", 403);
  auto key = deps.webmail.webmailSSOKey();
  if (!key) return httpd::Error(w, "sso key error", 500);
  // The token names the address from the mailbox record, not the text from the query.
  std::string token = ssotoken::Mint(*key, box->Address, ssotoken::kWebmailLifetime);
  // The redirect's URL carries the token, so the response must not be kept by a cache.
  w.Header().Set("Cache-Control", "no-store");
  httpd::Redirect(w, r, "https://" + deps.webmail.webmailHost() + "/sso?token=" + token, 303);
}

std::vector<WebmailHostRow> WebmailPages::webmailHostRows(std::string_view owner) const {
  std::vector<WebmailHostRow> rows;
  std::string root = deps.cfg.Root();
  for (const model::WebmailHost& h : deps.hosts.listWebmailHosts(owner)) {
    auto [cert, key] = mail::webmailHostCertPaths(root, h.Host);
    // In "default" mode no files of the host's own are looked for, so CertOK is true at once; in
    // the other modes both the certificate and the key must exist.
    rows.push_back({.Host = h.Host,
                    .Domain = h.Domain,
                    .CertMode = h.CertMode,
                    .Enabled = h.Enabled,
                    .CertOK = h.CertMode == "default" || (fileThere(cert) && fileThere(key))});
  }
  return rows;
}

WebmailPages::CertFields WebmailPages::webmailHostCertFields(const i18n::Catalog& T,
                                                             httpd::Request& r) {
  CertFields f;
  f.mode = std::string(base::TrimSpace(r.PostFormValue("cert_mode")));
  // A missing or unknown mode falls back to "le", so the mode returned is one of "le", "own" and
  // "default".
  if (f.mode != "own" && f.mode != "default") f.mode = "le";
  if (f.mode == "own") {
    f.cert = r.PostFormValue("cert");
    f.key = r.PostFormValue("key");
    // The pasted texts are tested for blankness only, and kept untrimmed; whether they form a
    // valid pair is not decided here.
    if (base::TrimSpace(f.cert).empty() || base::TrimSpace(f.key).empty())
      f.err = T.T("mf.wm_paste_both");
  }
  return f;
}

// Checks the form from the cheapest rule on, saves the record, then starts the job that applies
// it. Each refusal returns before Save, so it leaves no record and no job behind.
WebmailPages::Outcome WebmailPages::webmailHostAddAction(const i18n::Catalog& T,
                                                         const std::string& owner,
                                                         const std::string& back,
                                                         httpd::Request& r) {
  // Kept in a named string because label is a view into it; trimming a temporary would leave the
  // view dangling.
  const std::string labelField = r.PostFormValue("hostlabel");
  std::string_view label = base::TrimSpace(labelField);
  while (!label.empty() && label.front() == '.') label.remove_prefix(1);
  while (!label.empty() && label.back() == '.') label.remove_suffix(1);
  if (label.empty()) return {"", back, T.T("mf.wm_enter_host")};
  std::string domain = hostField(r.PostFormValue("domain"));
  auto domains = deps.hosts.accountDomains(owner);
  // The domain comes from the form, so it has to match one of the owner's domains exactly;
  // hostField has already brought it to canonical form.
  if (domain.empty() || std::find(domains.begin(), domains.end(), domain) == domains.end())
    return {"", back, T.T("mf.wm_choose_domain")};
  // Label ".Mail." with domain "Example.com." gives "mail.example.com". Inner dots survive, so
  // "a.b" gives "a.b.example.com", which is why the owner check further down is needed.
  std::string host = lowered(std::string(label)) + "." + domain;
  if (!model::ValidWebmailHost(host)) return {"", back, T.T("mf.wm_bad_host")};
  // The server's main webmail address is set on the webmail tab and cannot also be registered as
  // an account's host.
  if (host == lowered(deps.webmail.webmailHost())) return {"", back, T.T("mf.wm_main_addr")};
  if (deps.hosts.Exists(host)) return {"", back, T.T("mf.wm_already_reg")};
  // A name inside another owner's zone (a deeper zone under one of the owner's domains).
  if (!deps.hosts.checkHostOwner(host, owner)) return {"", back, T.T("mf.wm_choose_domain")};
  CertFields cert = webmailHostCertFields(T, r);
  if (!cert.err.empty()) return {"", back, cert.err};
  model::WebmailHost rec;
  rec.Host = host;
  rec.Owner = owner;
  rec.Domain = domain;
  rec.CertMode = cert.mode;
  rec.Enabled = true;
  rec.Created = base::Time::Now();
  // Saved before the job is started, so a failed save is reported on the page and no job runs for
  // a host without a record.
  if (auto saved = deps.hosts.Save(rec); !saved) return {"", back, saved.error().message()};
  auto& certs = deps.hostCerts;
  auto j = deps.jobs.StartOwned(
      "Webmail host " + host, owner,
      [&certs, rec, pem = cert.cert, key = cert.key](job::Job& log) -> base::Result<void> {
        return certs.applyWebmailHost(rec, pem, key, log);
      });
  return {j->ID, back, ""};
}

WebmailPages::Outcome WebmailPages::webmailHostRemoveAction(const i18n::Catalog& T,
                                                            const std::string& owner,
                                                            const std::string& back, bool isAdmin,
                                                            httpd::Request& r) {
  std::string host = hostField(r.PostFormValue("host"));
  auto rec =
      host.empty() ? base::Result<model::WebmailHost>(base::Err("no host")) : deps.hosts.Get(host);
  if (!rec) return {"", back, T.T("mf.wm_no_host")};
  // An administrator may remove any host, whichever owner is selected; an account user only a host
  // of that owner.
  if (!isAdmin && rec->Owner != owner) return {"", back, T.T("mf.wm_not_yours")};
  auto& certs = deps.hostCerts;
  // The job belongs to the record's owner, not to the selected one, which can differ for an
  // administrator.
  auto j = deps.jobs.StartOwned("Remove webmail host " + rec->Host, rec->Owner,
                                [&certs, h = rec->Host](job::Job& log) -> base::Result<void> {
                                  return certs.removeWebmailHostFull(h, log);
                                });
  return {j->ID, back, ""};
}

// Returns an Outcome with either a job id or an error text; back is filled in both cases. For an
// administrator it keeps the selected owner, so the page comes back to the same account.
WebmailPages::Outcome WebmailPages::webmailHostAction(const i18n::Catalog& T,
                                                      const std::string& owner, bool isAdmin,
                                                      httpd::Request& r) {
  std::string back = "/app/webmailhosts";
  if (isAdmin) back += "?owner=" + owner;
  std::string action = r.PostFormValue("action");
  if (action == "add") return webmailHostAddAction(T, owner, back, r);
  if (action == "remove") return webmailHostRemoveAction(T, owner, back, isAdmin, r);
  return {"", back, T.T("mf.wm_unknown_action")};
}

// Shows the host list and, on POST, runs the add or remove first. An accepted action ends in a job
// reply without building the page; a refused one falls through, so the same page is rendered with
// its error.
void WebmailPages::handleWebmailHostsPage(httpd::ResponseWriter& w, httpd::Request& r,
                                          web::Page page) {
  auto catalog = i18n::For(page.Lang);
  const i18n::Catalog& T = *catalog;
  auto cfg = deps.cfg.Get();
  WebmailHostsView view;
  view.IsAdmin = page.IsAdmin;
  view.Accounts = deps.scope.mailOwners(page.IsAdmin);
  std::string owner = MailScope::pageOwner(r, view.Accounts, page);
  view.SelectedUser = owner;
  view.WebmailOn = cfg->Webmail.Enabled;
  // Webmail must be on for everybody; beyond that an administrator needs nothing, while an account
  // needs a plan that allows webmail hosts.
  view.Allowed = view.WebmailOn &&
                 (page.IsAdmin || (!owner.empty() && deps.kit.userPlan(owner).AllowWebmailHost));
  bool refused = false;
  if (r.Method == "POST") {
    std::string action = r.PostFormValue("action");
    if (!view.Allowed) {
      view.Err = view.WebmailOn ? "Your plan doesn't include registering webmail hosts."
                                : "The administrator hasn't enabled webmail on this server yet.";
    } else if (!owner.empty() && (action == "add" || action == "remove")) {
      Outcome out = webmailHostAction(T, owner, page.IsAdmin, r);
      if (out.err.empty()) return jobResponse(w, r, out.jobID, out.back);
      view.Err = out.err;
      refused = true;
      // Gives the typed values back to the form after a refusal. The pasted certificate and key
      // are left out, so the private key is not sent back in the page.
      if (action == "add")
        for (const char* k : {"hostlabel", "domain", "cert_mode"})
          view.Form[k] = r.PostFormValue(k);
    }
  }
  view.Domains = owner.empty() ? std::vector<std::string>{} : deps.hosts.accountDomains(owner);
  // Proposes a name under the first domain: "example.com" gives "webmail.example.com".
  if (!view.Domains.empty()) view.Suggest = "webmail." + view.Domains.front();
  if (view.WebmailOn) view.PrimaryHost = deps.webmail.webmailHost();
  view.MainIP = cfg->Panel.MainIP;
  if (!owner.empty()) view.Hosts = webmailHostRows(owner);
  page.Body = ToValue(view);
  // Only a refused action sends 422. A POST turned away because webmail is off or the plan lacks
  // it renders with its message and no explicit status.
  if (refused) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(422);
  }
  deps.kit.render(w, "webmailhosts", page);
}

// Gathers the tab's values from the current configuration, the webmail service and the disk; an
// empty certificate mode is shown as "le", the same default the form handling uses.
WebmailTabView WebmailPages::webmailTabView() const {
  auto cfg = deps.cfg.Get();
  WebmailTabView v;
  v.WebmailOn = cfg->Webmail.Enabled;
  v.WebmailHost = deps.webmail.webmailHost();
  v.WebmailPort = deps.webmail.port();
  v.WebmailCertMode = cfg->Webmail.CertMode.empty() ? "le" : cfg->Webmail.CertMode;
  v.AIEnabled = cfg->Webmail.AIEnabled;
  v.WebmailCaptcha = cfg->Webmail.Captcha;
  v.WebmailTwoFA = cfg->Webmail.TwoFA;
  v.ProgramPresent = fileThere(deps.program);
  return v;
}

// Returns true once a reply has been written, errors included. False means the action is not one
// of these and nothing was written, so the caller still has to answer.
bool WebmailPages::handleWebmailTabAction(httpd::ResponseWriter& w, httpd::Request& r,
                                          std::string_view action) {
  // Ends in "job=" so that the id of the started job can be appended.
  const std::string back = "/app/mailserver?tab=webmail&job=";
  auto& webmail = deps.webmail;
  if (action == "webmail") {
    bool on = r.PostFormValue("webmail") == "on";
    std::string host = hostField(r.PostFormValue("webmail_host"));
    int64_t port = mail::webmailPortValue(r.PostFormValue("webmail_port"));
    // An invalid host is treated like an empty one: the stored host stays and the rest of the
    // action goes on. A port of 0 likewise leaves the stored port alone.
    if (!host.empty() && !model::ValidWebmailHost(host)) host.clear();
    auto saved = deps.cfg.Update([&](config::Config& c) {
      if (!host.empty()) c.Webmail.Host = host;
      if (port > 0) c.Webmail.Port = port;
    });
    // The job starts only after the configuration is saved; on failure the reply is a 500 and the
    // service is left as it was.
    if (!saved) {
      httpd::Error(w, "could not save the configuration: " + saved.error().message(), 500);
      return true;
    }
    auto j = deps.jobs.StartRef(
        on ? "Enable webmail" : "Disable webmail", kWebLane, [&webmail, on](job::Job& log) {
          return on ? webmail.enableWebmail(log) : webmail.disableWebmail(log);
        });
    jobResponse(w, r, j->ID, back + j->ID);
    return true;
  }
  if (action == "webmail-port") {
    int64_t port = mail::webmailPortValue(r.PostFormValue("webmail_port"));
    // 0 means the field held no usable port: nothing is saved and no job starts, so the reply goes
    // back with an empty job id.
    if (port == 0) {
      jobResponse(w, r, "", back);
      return true;
    }
    auto saved = deps.cfg.Update([&](config::Config& c) { c.Webmail.Port = port; });
    if (!saved) {
      httpd::Error(w, "could not save the configuration: " + saved.error().message(), 500);
      return true;
    }
    auto j = deps.jobs.StartRef(
        "Change webmail port", kWebLane,
        [port, &webmail, sys = deps.systemctl,
         web = deps.applyWeb](job::Job& log) -> base::Result<void> {
          base::Ignore(log.Write(fmt::format("==> webmail service → 127.0.0.1:{}\n", port)));
          // The new port needs both steps: the program restarted with rewritten settings, and the
          // web configuration applied. A failed restart is only logged, so the job's result is
          // that of the web step.
          if (auto rs = restartWithSettings(webmail, sys, log); !rs)
            base::Ignore(log.Write("!! restart fernwick: " + rs.error().message() + "\n"));
          return web(log);
        });
    jobResponse(w, r, j->ID, back + j->ID);
    return true;
  }
  if (action == "webmail-cert") {
    std::string mode(base::TrimSpace(r.PostFormValue("cert_mode")));
    if (mode != "le" && mode != "own" && mode != "default") mode = "le";
    // The form values are read while the lambda is being built, as the job must not touch the
    // request later. No configuration is saved here; mode and texts go straight to
    // applyWebmailMainCert.
    auto j = deps.jobs.StartRef(
        "Update webmail certificate", kWebLane,
        [&webmail, mode, cert = r.PostFormValue("cert"), key = r.PostFormValue("key")](
            job::Job& log) { return webmail.applyWebmailMainCert(mode, cert, key, log); });
    jobResponse(w, r, j->ID, back + j->ID);
    return true;
  }
  if (action == "ai") {
    bool on = r.PostFormValue("ai_enabled") == "on";
    auto saved = deps.cfg.Update([&](config::Config& c) { c.Webmail.AIEnabled = on; });
    if (!saved) {
      httpd::Error(w, "could not save the configuration: " + saved.error().message(), 500);
      return true;
    }
    // The program picks up the switch by restarting with its settings copy rewritten. Unlike the
    // port change, a failed restart fails this job.
    auto j = deps.jobs.StartRef("Update webmail AI setting", kWebLane,
                                [&webmail, sys = deps.systemctl](job::Job& log) {
                                  return restartWithSettings(webmail, sys, log);
                                });
    jobResponse(w, r, j->ID, back + j->ID);
    return true;
  }
  return false;
}

}  // namespace panel::server
