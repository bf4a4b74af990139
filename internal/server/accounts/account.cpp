/*
 * Serves an administrator's edit page for one hosting account. A GET gathers the account, its
 * plan, the effective limits, the profile and the query's messages into the template's values. A
 * POST first goes to the profile and notification forms, which save to the user's profile, and
 * otherwise updates the account itself. Each handled form ends in a 303 redirect back to the page,
 * which carries the outcome in the query (err, flash or job) for the next GET to show. Jail
 * rebuilds run as background jobs, while a suspension is applied within the request.
 */
#include "internal/server/accounts/account.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/jail/profiles.h"
#include "internal/notify/notify.h"
#include "internal/php/build.h"
#include "internal/plan/catalog.h"
#include "internal/server/accounts/users.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/server/userprefs.h"
#include "internal/system/system.h"
#include "internal/web/views.h"

namespace panel::server {
namespace {

using base::Quote;

// handleUserSub strips this same prefix, so links and parsing stay in step through the one
// constant.
constexpr std::string_view kUsersPrefix = "/app/users/";

std::string accountURL(std::string_view user) {
  return std::string(kUsersPrefix) + httpd::PathEscape(user);
}

// The template sees these values by key, so a key renamed here must be renamed there too.
tmpl::Value rowValue(const plan::SettingRow& row) {
  return tmpl::Map{{"Key", std::string(row.S.Key)},
                   {"Kind", std::string(row.S.Kind)},
                   {"Max", row.S.Max},
                   {"Default", row.S.Default},
                   {"Label", row.Label},
                   {"Hint", row.Hint},
                   {"HintPre", row.HintPre},
                   {"HintMono", row.HintMono},
                   {"HintPost", row.HintPost},
                   {"PlanVal", row.PlanVal},
                   {"PlanOn", row.PlanOn},
                   {"Val", row.Val},
                   {"On", row.On},
                   {"Name", row.Name},
                   {"Override", row.Override}};
}

tmpl::Value rowsValue(const std::vector<plan::SettingRow>& rows) {
  tmpl::List out;
  for (const plan::SettingRow& r : rows) out.push_back(rowValue(r));
  return out;
}

tmpl::Value strings(const std::vector<std::string>& v) { return tmpl::List(v.begin(), v.end()); }

// "&tab=<tab>&sec=<sec>" of the posted form, each part only when set.
std::string tabSuffix(httpd::Request& r) {
  // With tab=perms and sec=overrides this gives "&tab=perms&sec=overrides". It starts with "&", so
  // it can follow only a URL that already has a "?" part.
  std::string out;
  if (std::string tab = r.FormValue("tab"); !tab.empty()) out += "&tab=" + httpd::QueryEscape(tab);
  if (std::string sec = r.FormValue("sec"); !sec.empty()) out += "&sec=" + httpd::QueryEscape(sec);
  return out;
}

}  // namespace

plan::FormValues formValuesOf(httpd::Request& r) {
  return [&r](std::string_view field) {
    const std::vector<std::string>* v = r.Form.Find(field);
    return v ? *v : std::vector<std::string>{};
  };
}

// A field is overridden only when its "ov_" box is ticked. Keys come out in the order of
// OverridableFields, whatever the order of the post.
ParsedOverrides parseOverrides(httpd::Request& r) {
  ParsedOverrides out;
  for (const std::string& key : model::OverridableFields())
    if (r.FormValue("ov_" + key) == "on") out.keys.push_back(key);
  // With no box ticked the values stay at their defaults, and the plan fields of the form are not
  // parsed at all.
  if (out.keys.empty()) return out;
  out.values = plan::ParsePlanForm(formValuesOf(r));
  return out;
}

// An empty admin list means root alone. Once the list names anyone, root counts only if it is
// listed as well.
bool isAdminAccount(const config::Config& cfg, std::string_view user) {
  if (cfg.Auth.AdminUsers.empty()) return user == "root";
  for (const std::string& a : cfg.Auth.AdminUsers)
    if (a == user) return true;
  return false;
}

void AccountPage::handleUserSub(httpd::ResponseWriter& w, httpd::Request& r,
                                const auth::Session& s) {
  // Tests the signed-in user, before the path is looked at, so others get 403 whether or not the
  // account exists.
  if (!s.IsAdmin()) return renderError(deps.kit, w, r, &s, 403);
  // "/app/users/alice/" becomes "alice/" and then "alice"; "/app/users/" becomes empty and ends as
  // a 404 without a lookup.
  std::string_view rest = r.URL.Path;
  if (rest.starts_with(kUsersPrefix)) rest.remove_prefix(kUsersPrefix.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // "alice/x" names no account; Get refuses such a name before reading anything.
  auto acct = rest.empty() ? base::Result<model::Account>(base::Err("no account"))
                           : deps.accounts.Get(rest);
  if (!acct) return httpd::Error(w, "404 page not found", 404);
  if (r.Method == "POST") {
    // Has to come before the handlers below, because formValuesOf reads the parsed form directly.
    if (!r.ParseForm()) return httpd::Error(w, "bad form", 400);
    // True means the response is already written. False means the action was not one of the
    // profile forms, and the post is taken as an account update.
    if (handleUserTabPost(w, r, acct->Username)) return;
    return handleUserAccountUpdate(w, r, *acct);
  }
  render(w, r, s, *acct);
}

void AccountPage::render(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s,
                         const model::Account& acct) {
  // A plan list that cannot be read leaves the choices empty, and an unknown plan falls back to
  // the built-in one, so the page still opens.
  std::vector<model::Plan> plans;
  if (auto list = deps.plans.List()) plans = std::move(*list);
  model::Plan planCur = account::BuiltinPlan();
  if (auto p = deps.plans.Get(acct.Plan)) planCur = *p;
  model::Plan eff = deps.accounts.EffectivePlan(acct);
  // Built for RowsFor, which is given the plan's values, the effective ones and the names of the
  // overridden fields together.
  std::set<std::string, std::less<>> overridden(acct.Overridden.begin(), acct.Overridden.end());

  web::Page page = deps.kit.appPageFor(&r, s, "users", "Edit " + acct.Username);
  auto catalog = i18n::For(page.Lang);
  web::Translate T = [&catalog](std::string_view key) { return catalog->T(key); };
  auto cfg = deps.cfg.Get();
  // Python and Node each need the general applications switch as well as their own.
  bool python = cfg->Applications.Enabled && cfg->Applications.Python.Enabled;
  bool node = cfg->Applications.Enabled && cfg->Applications.Node.Enabled;
  plan::Gates gates = plan::MakeGates(cfg->Applications.Enabled, cfg->Applications.Python.Enabled,
                                      cfg->Applications.Node.Enabled);
  // Captures the locals by reference, so it may be called only while render is running, as the
  // page body below does for its three groups.
  auto rows = [&](std::string_view group) {
    return rowsValue(plan::RowsFor(T, group, planCur, eff, overridden, gates, true));
  };

  tmpl::List planNames;
  for (const model::Plan& p : plans) planNames.push_back(p.Name);
  tmpl::Map overriddenMap;
  for (const std::string& k : acct.Overridden) overriddenMap.emplace(k, true);
  std::vector<std::string> serverIPs = system::ServerIPs();
  // The configured addresses are used only when the system reports none; the two lists are not
  // merged.
  if (serverIPs.empty()) serverIPs = cfg->Panel.IPs;
  tmpl::List ipOptions;
  for (const plan::IPOption& o : plan::IPOptions(serverIPs, eff.AllowedIPs))
    ipOptions.push_back(tmpl::Map{{"IP", o.IP}, {"Checked", o.Checked}});
  // Every profile of the Jails page; one the account names that is gone stays choosable, so
  // that saving the form does not change it unasked.
  std::vector<std::string> profiles = jail::jailProfileNames(deps.store);
  if (!acct.JailProfile.empty() &&
      std::find(profiles.begin(), profiles.end(), acct.JailProfile) == profiles.end())
    profiles.push_back(acct.JailProfile);
  tmpl::List languages;
  for (const web::LangOption& l : web::LanguageOptions())
    if (l.Code != "en") languages.push_back(web::ToValue(l));
  tmpl::List impact;
  for (const ImpactRow& row : deps.users.accountImpact(T, acct.Username))
    impact.push_back(tmpl::Map{{"Label", row.Label}, {"Count", row.Count}, {"Href", row.Href}});

  httpd::Values query = r.URL.Query();
  std::string jobID(base::TrimSpace(query.Get("job"))), jobTitle;
  // An ID that matches no job is cleared, so an old link does not make the page show a job that is
  // gone.
  if (auto j = jobID.empty() ? nullptr : deps.jobs.Get(jobID)) {
    jobTitle = j->Title;
  } else {
    jobID.clear();
  }
  std::string sec(base::TrimSpace(query.Get("sec")));
  static const std::set<std::string, std::less<>> secs = {"account", "overrides", "profile",
                                                          "notifications", "health"};
  // Concerns the account being edited, not the administrator looking at it. It decides whether the
  // health tab exists.
  bool adminAcct = isAdminAccount(*cfg, acct.Username);
  // Anything unknown falls back to "account", and so does "health" for an ordinary account:
  // "?sec=health" for a non-admin opens the account section.
  if (!secs.contains(sec) || (sec == "health" && !adminAcct)) sec = "account";
  std::string tab(base::TrimSpace(query.Get("tab")));
  // The same fallback for the inner tab: "?tab=foo" opens "limits".
  if (tab != "perms" && tab != "res" && tab != "mysql") tab = "limits";

  tmpl::List tabs;
  // This list sets the order of the tabs and must name the same sections as secs above; a tab
  // missing there would open "account" instead.
  for (std::string_view key : {"account", "overrides", "profile", "notifications", "health"}) {
    if (key == "health" && !adminAcct) continue;
    tabs.push_back(
        tmpl::Map{{"key", std::string(key)}, {"label", T("ue.tab_" + std::string(key))}});
  }
  page.Body =
      tmpl::Map{{"Acct", nodeValue(codec::ToNode(acct))},
                {"Tabs", std::move(tabs)},
                {"Plans", std::move(planNames)},
                {"PlanCur", nodeValue(codec::ToNode(planCur))},
                {"Eff", nodeValue(codec::ToNode(eff))},
                {"PHPVersions", strings(php::InstalledSeries())},
                {"ServerIPs", strings(serverIPs)},
                {"IPOptions", std::move(ipOptions)},
                {"JailProfiles", strings(profiles)},
                {"Overridden", std::move(overriddenMap)},
                {"JobID", jobID},
                {"JobTitle", jobTitle},
                {"AppsPython", python},
                {"AppsNode", node},
                {"Profile", nodeValue(codec::ToNode(userProfile(deps.store, acct.Username)))},
                {"Languages", std::move(languages)},
                {"IsAdminAcct", adminAcct},
                {"LimitRows", rows("limits")},
                {"PermRows", rows("perms")},
                {"MySQLRows", rows("mysql")},
                {"Impact", std::move(impact)},
                {"Err", std::string(base::TrimSpace(query.Get("err")))},
                {"Flash", std::string(base::TrimSpace(query.Get("flash")))},
                {"Sec", sec},
                {"Tab", tab},
                {"CSRF", page.CSRF}};
  deps.kit.render(w, "user_edit", page);
}

// Picks the section, the success message and the profile edit by action, then runs one shared save
// and redirect. Answers false, with nothing written to the response, when the action belongs to
// the account form.
bool AccountPage::handleUserTabPost(httpd::ResponseWriter& w, httpd::Request& r,
                                    const std::string& user) {
  std::string action = r.FormValue("action");
  std::string sec, done;
  // Edits the profile in place and answers an error text, empty when there is nothing to object
  // to. The lambdas hold r and oldEmail by reference, so they must run before this method returns.
  std::function<std::string(model::Profile&)> change;
  std::string oldEmail;
  if (action == "notify") {
    sec = "notifications";
    done = "Notification settings saved.";
    change = [&r](model::Profile& p) {
      notify::applyUserNotify(p.Notify, [&r](std::string_view k) { return r.FormValue(k); });
      return std::string();
    };
  } else if (action == "notify-health") {
    sec = "health";
    done = "Server-health notifications saved.";
    change = [&r](model::Profile& p) {
      notify::applyAdminNotify(p.Notify, [&r](std::string_view k) { return r.FormValue(k); });
      return std::string();
    };
  } else if (action == "profile") {
    sec = "profile";
    done = "Profile saved.";
    change = [&r, &oldEmail](model::Profile& p) {
      auto field = [&r](std::string_view k) {
        return std::string(base::TrimSpace(r.FormValue(k)));
      };
      std::string email = field("email");
      // Checked before the first field is assigned, so a bad address leaves the whole profile as
      // it was. An empty one passes and clears the contact address.
      if (!email.empty() && !validEmailAddr(email))
        return std::string("That email address doesn't look valid.");
      // Taken from the loaded profile just before it is overwritten, because the notice after the
      // save needs the previous address.
      oldEmail = p.Email;
      p.FirstName = field("first_name");
      p.LastName = field("last_name");
      p.Email = email;
      p.Phone = field("phone");
      p.Address = field("address");
      p.Language = field("language");
      return std::string();
    };
  } else {
    // Reached before anything is read from or saved to the profile, so the caller can go on with
    // the same request.
    return false;
  }
  // Already contains "?", which is why the parts added below begin with "&".
  std::string base = accountURL(user) + "?sec=" + sec;
  auto saved = updateProfile(deps.store, user, change);
  if (!saved) {
    httpd::Redirect(w, r, base + "&err=" + httpd::QueryEscape(saved.error().message()), 303);
    // A failed save is handled too: the redirect carries the message, and false here would make
    // the caller run the account update as well.
    return true;
  }
  // The form value is trimmed as it was for saving, so added spaces alone do not count as a
  // changed address.
  if (action == "profile" && deps.notifyUser &&
      oldEmail != std::string(base::TrimSpace(r.FormValue("email"))))
    deps.notifyUser(user, "acct_security", "warning", "Contact email changed",
                    "The contact email on your account was changed by an administrator.");
  httpd::Redirect(w, r, base + "&flash=" + httpd::QueryEscape(done), 303);
  return true;
}

// acct is the account as loaded before the update, and the comparisons further down depend on it
// still holding the old plan, jail and suspension.
void AccountPage::handleUserAccountUpdate(httpd::ResponseWriter& w, httpd::Request& r,
                                          const model::Account& acct) {
  bool clear = r.FormValue("action") == "clear-overrides";
  // Clearing works by sending an empty override set, the same as saving with no box ticked. The
  // other fields are still taken from the form.
  ParsedOverrides ov = clear ? ParsedOverrides{} : parseOverrides(r);
  account::Change change;
  // Browsers leave an unticked box out of the post, so a missing field means off, not unchanged.
  change.Jailed = r.FormValue("jailed") == "on";
  change.Suspended = r.FormValue("suspended") == "on";
  change.Overrides = account::Change::OverrideSet{.Values = ov.values, .Keys = ov.keys};
  change.Plan = base::TrimSpace(r.FormValue("plan"));
  change.PHPVersion = base::TrimSpace(r.FormValue("php_version"));
  change.JailProfile = base::TrimSpace(r.FormValue("jail_profile"));
  // Unlike the fields above, the password is passed on untrimmed, since spaces at its ends may be
  // part of it.
  change.Password = r.FormValue("password");
  std::string suffix = tabSuffix(r);
  bool wasSuspended = acct.Suspended, wasJailed = acct.Jailed;
  std::string oldProfile = acct.JailProfile;

  // Starts as an error, so that a governReconcile that does not run the update is reported as "not
  // updated" and not taken for success.
  base::Result<model::Account> updated = base::Err("not updated");
  auto update = [&] { updated = deps.accounts.Update(acct.Username, change); };
  if (deps.governReconcile) {
    // update writes to locals of this method, so the hook has to run it before returning; updated
    // is read straight afterwards.
    deps.governReconcile("Reconcile applications (" + acct.Username + ")", update);
  } else {
    update();
  }
  if (!updated)
    return httpd::Redirect(w, r,
                           accountURL(acct.Username) +
                               "?err=" + httpd::QueryEscape(updated.error().message()) + suffix,
                           303);
  // Uses the plan the update returned, not the posted text, so the notice names what was stored.
  if (updated->Plan != acct.Plan && deps.notifyAdmins)
    deps.notifyAdmins("acct_audit", "info", "Plan changed",
                      fmt::format("Account {} plan changed from {} to {}.", Quote(acct.Username),
                                  acct.Plan, updated->Plan));
  // A password field of nothing but blanks sends no notice.
  if (!base::TrimSpace(change.Password).empty() && deps.notifyUser)
    deps.notifyUser(acct.Username, "acct_security", "warning", "Password changed",
                    "Your account password was changed by an administrator.");
  if (maybeRebuildJail(w, r, *updated, wasJailed, oldProfile)) return;
  // Only a real flip counts: saving an already suspended account again does not kill its processes
  // or notify the user a second time.
  if (*change.Suspended != wasSuspended) applySuspendChange(acct.Username, *change.Suspended);
  std::string flash = clear ? "All overrides removed." : "Account updated.";
  httpd::Redirect(w, r, accountURL(acct.Username) + "?flash=" + httpd::QueryEscape(flash) + suffix,
                  303);
}

// Starts the rebuild as a job and redirects to the page with its ID. True means that redirect has
// been written, so the caller must not send another.
bool AccountPage::maybeRebuildJail(httpd::ResponseWriter& w, httpd::Request& r,
                                   const model::Account& acct, bool wasJailed,
                                   const std::string& oldProfile) {
  // A rebuild is due when the jail was switched on or off, or when a jailed account got another
  // profile. With the jail off before and after, a new profile name changes nothing to rebuild.
  if (acct.Jailed == wasJailed && (!acct.Jailed || acct.JailProfile == oldProfile)) return false;
  // The job can outlive the request, so its function holds its own copy of the account. It also
  // holds this, so the page object must outlive the job.
  model::Account copy = acct;
  std::string id = deps.jobs
                       .StartRef("Jail " + acct.Username, "jail:" + acct.Username,
                                 [this, copy](job::Job& j) { return runJailRebuild(j, copy); })
                       ->ID;
  httpd::Redirect(w, r, accountURL(acct.Username) + "?job=" + httpd::QueryEscape(id), 303);
  return true;
}

// The jail comes first, and TRY ends the job if it fails, so the web configuration is applied only
// after a jail that succeeded.
base::Result<void> AccountPage::runJailRebuild(job::Job& log, const model::Account& acct) {
  TRY(deps.work.applyJail(log, acct));
  return deps.work.applyWeb(log);
}

// Failures of the web and mail steps are logged and do not stop the rest, so a failed web step
// still lets the account's processes be killed and the user be told.
void AccountPage::applySuspendChange(const std::string& user, bool suspended) {
  // applyWeb and the mail hook want a writer for their progress, and outside a job there is no log
  // to show it in.
  class Discard : public base::Writer {
   public:
    base::Result<void> Write(std::string_view) override { return {}; }
  } discard;
  if (auto applied = deps.work.applyWeb(discard); !applied)
    base::Logf("users: applyWeb after suspend change for {}: {}", Quote(user),
               applied.error().message());
  if (deps.applyMailSuspension)
    if (auto applied = deps.applyMailSuspension(discard, user, suspended); !applied)
      base::Logf("users: mail after suspend change for {}: {}", Quote(user),
                 applied.error().message());
  if (suspended) {
    // For alice this is "hosting-alice.slice", and killing the slice signals the processes running
    // in it.
    std::string unit = "hosting-" + user + ".slice";
    // The hook replaces the systemctl call when it is set; the two are not run together.
    if (deps.killUnit) {
      deps.killUnit(unit);
    } else {
      base::Ignore(system::RunOutput("systemctl", {"kill", unit}));
    }
    if (deps.notifyUser)
      deps.notifyUser(user, "acct_suspended", "error", "Account suspended",
                      "Your account was suspended by an administrator.");
  } else if (deps.notifyUser) {
    // Restoring starts nothing here. The web and mail steps above have already run with the new
    // state, and only the notice is left.
    deps.notifyUser(user, "acct_suspended", "info", "Account restored",
                    "Your account was re-enabled by an administrator.");
  }
}

}  // namespace panel::server
