/*
 * Serves the jails page: a POST edits, deletes or picks a default among jail profiles or starts
 * work on cages, and other requests render the two tabs. Changes answer with a redirect that
 * carries the tab and the notice in its query, or with a background job, and the next GET reads
 * these back. Profiles are stored under the slug of their name, while an account holds a name, or
 * nothing for the default. The jobs keep copies of their accounts or updates but also use this, so
 * the page object must outlive them.
 */
#include "internal/server/accounts/jails.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/jail/cage.h"
#include "internal/jail/mounts.h"
#include "internal/jail/profiles.h"
#include "internal/server/accounts/account_work.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"

namespace panel::server {
namespace {

constexpr std::string_view kJailsPath = "/app/jails";

tmpl::Value strings(const std::vector<std::string>& items) {
  tmpl::List out;
  for (const auto& s : items) out.push_back(s);
  return out;
}

// The separator is added only once there is text before it: "a" and "b" with ", " give "a, b".
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

// Holds posted section names against the list the form offers, so that other values are not
// stored.
bool selectable(const std::string& section) {
  const auto& all = jail::SelectableSections();
  return std::find(all.begin(), all.end(), section) != all.end();
}

}  // namespace

int JailsPage::jailProfileUsers(std::string_view name) {
  return static_cast<int>(jailProfileAccounts(name).size());
}

// Counts jailed accounts only: one that names the profile but isn't jailed has no cage to rebuild.
// An empty JailProfile stands for the default, so such accounts are added when the name asked for
// has the slug "default".
std::vector<model::Account> JailsPage::jailProfileAccounts(std::string_view name) {
  std::vector<model::Account> out;
  auto all = deps.accounts.List();
  if (!all) return out;
  bool isDefault = jail::jailSlug(name) == "default";
  for (auto& a : *all) {
    if (!a.Jailed) continue;
    // Moving is fine here, as the list is a local copy that isn't read again.
    if (a.JailProfile == name || (a.JailProfile.empty() && isDefault)) out.push_back(std::move(a));
  }
  return out;
}

// An error wins over a notice when both are given. These are free text and are escaped; tab is
// not, so callers must pass plain words, as they do with "users" and "profiles". Status 303 makes
// the browser fetch the page with GET, so a reload doesn't post again.
void JailsPage::redirJails(httpd::ResponseWriter& w, httpd::Request& r, std::string_view tab,
                           std::string_view flash, std::string_view err) {
  std::string url = std::string(kJailsPath) + "?tab=" + std::string(tab);
  if (!err.empty()) {
    url += "&err=" + httpd::QueryEscape(err);
  } else if (!flash.empty()) {
    url += "&flash=" + httpd::QueryEscape(flash);
  }
  httpd::Redirect(w, r, url, 303);
}

// Returns the message to show, or an empty string once the profile is saved. Nothing is written
// before all checks have passed.
std::string JailsPage::saveJailProfile(httpd::Request& r) {
  std::string name(base::TrimSpace(r.FormValue("name")));
  std::string slug = jail::jailSlug(name);
  if (slug.empty()) return "Profile name is required.";
  model::JailProfile p;
  p.Name = name;
  // Each ticked box sends its own "section" value, so all values of the key are read and not just
  // the first.
  if (const auto* values = r.PostForm.Find("section"))
    for (const auto& s : *values)
      if (selectable(s)) p.Sections.push_back(s);
  if (p.Sections.empty()) return "Pick at least one section for the cage toolchain.";
  std::string extra = r.FormValue("extra");
  // Splits the text into lines, with the end of the text closing the last one. For "a\nb", of size
  // 3, start goes 0, 2, 4 and yields "a" and "b". Blank lines are dropped, and an empty text takes
  // one round and adds nothing.
  for (size_t start = 0; start <= extra.size();) {
    size_t nl = extra.find('\n', start);
    if (nl == std::string::npos) nl = extra.size();
    std::string part(base::TrimSpace(std::string_view(extra).substr(start, nl - start)));
    if (!part.empty()) p.Extra.push_back(part);
    start = nl + 1;
  }
  // The slug is the storage key, so two names with the same slug would be one record. Without
  // "editing" in the form this refuses to overwrite; with it, overwriting is the purpose.
  if (r.FormValue("editing").empty() &&
      state::Load<model::JailProfile>(deps.store, jail::kProfileKind, slug)) {
    return "A profile named " + name + " already exists — edit it, or pick another name.";
  }
  if (auto saved = state::Save(deps.store, jail::kProfileKind, slug, p); !saved)
    return "Save failed: " + saved.error().message();
  return "";
}

// Answers {flash, err} with just one of them filled, in the order redirJails takes them. The
// default profile is refused because accounts without a profile of their own rely on it.
std::pair<std::string, std::string> JailsPage::deleteJailProfile(httpd::Request& r) {
  std::string name = r.FormValue("name");
  if (jail::jailSlug(name) == "default") return {"", "The default profile can't be deleted."};
  if (int n = jailProfileUsers(name); n > 0)
    return {"", fmt::format("{} is used by {} account(s). Move them to another profile first.",
                            name, n)};
  if (auto done = deps.store.Delete(jail::kProfileKind, jail::jailSlug(name)); !done)
    return {"", "Delete failed: " + done.error().message()};
  return {"Profile " + name + " deleted.", ""};
}

std::shared_ptr<job::Job> JailsPage::rebuildJailProfile(const std::string& name) {
  // Chosen when the request comes in, so the title's count and the job's work are about the same
  // accounts.
  std::vector<model::Account> accts = jailProfileAccounts(name);
  std::string title = fmt::format("Rebuild {} cage(s) on profile {}", accts.size(), name);
  return deps.jobs.Start(title, [this, accts, name](job::Job& log) -> base::Result<void> {
    if (accts.empty()) {
      return log.Write(fmt::format("==> no jailed accounts use {} — nothing to rebuild\n", name));
    }
    int failed = 0;
    for (const auto& a : accts) {
      base::Ignore(log.Write(fmt::format("==> rebuilding {}\n", a.Username)));
      // Each cage gets a job of its own under the account's "jail:" reference. Waiting for it
      // before starting the next rebuilds the cages one at a time, and a failure is logged and
      // counted without stopping the rest.
      auto j =
          deps.jobs.StartRef("Rebuild jail: " + a.Username, "jail:" + a.Username,
                             [this, a](job::Job& inner) { return deps.work.applyJail(inner, a); });
      if (auto r = deps.jobs.Wait(j->ID); !r) {
        base::Ignore(log.Write(fmt::format("!! {}: {}\n", a.Username, r.error().message())));
        ++failed;
      }
    }
    // One failed cage is enough to fail the whole job, though the others stay rebuilt: with 1 of 3
    // failing it ends as "1 of 3 cages failed to rebuild".
    if (failed > 0) return base::Err("{} of {} cages failed to rebuild", failed, accts.size());
    return log.Write(fmt::format("==> {} cage(s) rebuilt\n", accts.size()));
  });
}

base::Result<void> JailsPage::runJailUpdatesJob(const std::vector<jailUpdate>& updates,
                                                base::Writer& log) {
  for (const auto& u : updates) {
    // Looked up afresh, as the account may have been removed or unjailed since the form was sent;
    // it is then skipped.
    auto acct = deps.accounts.Get(u.user);
    if (!acct || !acct->Jailed) continue;
    // Unlike in rebuildJailProfile, a failure here ends the job: the remaining accounts and the
    // web step are not reached.
    if (u.doJail) TRY(deps.work.jailBuild(*acct, log));
    if (u.doPHP) TRY(jail::SetupPHP(acct->Username, acct->PHPVersion, log));
  }
  // Done once after all accounts and not per account.
  return deps.work.applyWeb(log);
}

void JailsPage::applyJailUpdates(httpd::ResponseWriter& w, httpd::Request& r) {
  std::vector<jailUpdate> updates;
  std::string bulk = r.FormValue("bulk");
  if (auto all = deps.accounts.List()) {
    for (const auto& a : *all) {
      if (!a.Jailed) continue;
      // Boxes are looked up by the names of existing jailed accounts, such as "jail_alice", so a
      // field for some other name has no effect.
      jailUpdate u{.user = a.Username,
                   .doJail = r.FormValue("jail_" + a.Username) == "on",
                   .doPHP = r.FormValue("php_" + a.Username) == "on"};
      // The bulk buttons stand for every box of their column.
      if (bulk == "jail" || bulk == "all") u.doJail = true;
      if (bulk == "php" || bulk == "all") u.doPHP = true;
      if (u.doJail || u.doPHP) updates.push_back(std::move(u));
    }
  }
  if (updates.empty()) return redirJails(w, r, "users", "", "Tick at least one update to apply.");
  std::string back = std::string(kJailsPath) + "?tab=users&job=";
  // The updates are captured by copy, because the job can run on after this request has returned.
  auto j = deps.jobs.StartRef("Update jails", "jails-update", [this, updates](job::Job& log) {
    return runJailUpdatesJob(updates, log);
  });
  jobResponseURL(w, r, j->ID, back + j->ID);
}

void JailsPage::handleJails(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  jail::ensureDefaultJailProfile(deps.store);
  if (r.Method == "POST") {
    if (!r.ParseForm()) return httpd::Error(w, "bad form", 400);
    std::string action = r.FormValue("action");
    if (action == "set-default") {
      std::string slug = jail::jailSlug(r.FormValue("default_profile"));
      base::Ignore(
          deps.cfg.Update([&](config::Config& c) { c.Provisioning.DefaultJailProfile = slug; }));
      return redirJails(w, r, "profiles", "Default profile for new accounts set.", "");
    }
    if (action == "save-profile") {
      if (std::string err = saveJailProfile(r); !err.empty())
        return redirJails(w, r, "profiles", "", err);
      // Trimmed as in saveJailProfile, so that the name matches the one just stored. The rebuild
      // starts after the save, so the cages are built from the new sections.
      auto j = rebuildJailProfile(std::string(base::TrimSpace(r.FormValue("name"))));
      return jobResponseURL(w, r, j->ID, std::string(kJailsPath) + "?job=" + j->ID);
    }
    if (action == "delete-profile") {
      auto [flash, err] = deleteJailProfile(r);
      return redirJails(w, r, "profiles", flash, err);
    }
    if (action == "apply-updates") return applyJailUpdates(w, r);
  }

  // Reached by a GET and also by a POST whose action matched none of the above.
  httpd::Values query = r.URL.Query();
  auto cfg = deps.cfg.Get();
  tmpl::List profiles, sections;
  std::vector<std::string> profileNames;
  if (auto names = deps.store.List(jail::kProfileKind)) {
    for (const auto& n : *names) {
      auto p = state::Load<model::JailProfile>(deps.store, jail::kProfileKind, n);
      // A profile that can't be loaded is left out, and the others are still shown.
      if (!p) continue;
      profiles.push_back(tmpl::Map{{"Name", p->Name},
                                   {"Sections", strings(p->Sections)},
                                   {"SectionsText", joined(p->Sections, ", ")},
                                   {"Extra", strings(p->Extra)},
                                   {"ExtraCount", static_cast<int64_t>(p->Extra.size())},
                                   {"IsDefault", p->Name == "default"},
                                   {"InUse", static_cast<int64_t>(jailProfileUsers(p->Name))}});
      profileNames.push_back(p->Name);
    }
  }
  // Stays empty when no profile is asked for or the one asked for doesn't load; no section is
  // ticked then.
  tmpl::Value edit;
  std::vector<std::string> editSections;
  if (std::string e(base::TrimSpace(query.Get("edit"))); !e.empty()) {
    if (auto p =
            state::Load<model::JailProfile>(deps.store, jail::kProfileKind, jail::jailSlug(e))) {
      // Joining Extra with newlines undoes the splitting in saveJailProfile, so an unchanged form
      // saves the same lines.
      edit = tmpl::Map{
          {"Name", p->Name}, {"Sections", strings(p->Sections)}, {"Extra", joined(p->Extra, "\n")}};
      editSections = p->Sections;
    }
  }
  // Only selectable sections are offered, so a stored one that is no longer among them is dropped
  // at the next save.
  for (const auto& s : jail::SelectableSections()) {
    bool on = std::find(editSections.begin(), editSections.end(), s) != editSections.end();
    sections.push_back(tmpl::Map{{"Name", s}, {"Checked", on}});
  }
  tmpl::List jailed;
  if (auto all = deps.accounts.List()) {
    for (const auto& a : *all) {
      if (!a.Jailed) continue;
      jailed.push_back(tmpl::Map{{"Username", a.Username},
                                 {"Profile", a.JailProfile.empty() ? "default" : a.JailProfile}});
    }
  }
  std::string jobID(base::TrimSpace(query.Get("job"))), jobTitle;
  if (auto j = jobID.empty() ? nullptr : deps.jobs.Get(jobID)) {
    jobTitle = j->Title;
  } else {
    // An ID the job manager doesn't know is cleared, so that the template isn't given a job
    // without a title.
    jobID.clear();
  }
  std::string defaultProfile = cfg->Provisioning.DefaultJailProfile;
  // A tab other than "users" falls back to "profiles", which covers links without a tab, such as
  // the one after saving a profile.
  page.Body = tmpl::Map{{"ActiveTab", query.Get("tab") == "users" ? "users" : "profiles"},
                        {"Profiles", std::move(profiles)},
                        {"ProfileNames", strings(profileNames)},
                        {"Sections", std::move(sections)},
                        {"JailReady", jail::Installed()},
                        {"DefaultProfile", defaultProfile.empty() ? "default" : defaultProfile},
                        {"Edit", std::move(edit)},
                        {"JailedUsers", std::move(jailed)},
                        {"JobID", jobID},
                        {"JobTitle", jobTitle},
                        {"Flash", query.Get("flash")},
                        {"Err", query.Get("err")},
                        {"CSRF", page.CSRF}};
  deps.kit.render(w, "jails", page);
}

}  // namespace panel::server
