/*
 * Turns each request for the migration page into a MigrateView and renders it. A POST goes through
 * migratePost first: it either sends the reply itself and returns true, or returns false with an
 * error or probe result left in the view, and the page is then rendered around that. Saved
 * connections are read, saved and deleted under the page's own user, while follow-up actions on
 * runs pass an owner filter that is empty for an administrator. ToValue turns the finished view
 * into the names the template reads.
 */
#include "internal/server/migration/migrate.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>
#include <utility>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/jobreply.h"
#include "internal/server/migration/conn_form.h"
#include "internal/server/migration/migration_values.h"
#include "internal/server/page_kit.h"

namespace panel::server {
namespace {

std::string trimmedField(httpd::Request& r, std::string_view key) {
  return std::string(base::TrimSpace(r.PostFormValue(key)));
}

// The id may come straight from a posted field, so it is escaped. The result already has its "?",
// so callers append with "&", as in runURL(id) + "&flash=run_busy".
std::string runURL(std::string_view id) { return "/app/migrate?run=" + httpd::QueryEscape(id); }

}  // namespace

// An absent Whoami, Run, Wizard or Island goes out as a default tmpl::Value, so the template's
// names exist either way. Landing is not passed on; it only steers handleMigratePage.
tmpl::Value ToValue(const MigrateView& v) {
  tmpl::List runs;
  for (const migration::MigrateRunRow& r : v.Runs) runs.push_back(migRunRowValue(r));
  tmpl::Value whoami;
  if (v.Whoami) {
    whoami = tmpl::Map{{"PanelVersion", v.Whoami->PanelVersion},
                       {"User", v.Whoami->User},
                       {"Role", v.Whoami->Role},
                       {"Access", v.Whoami->Access}};
  }
  return tmpl::Map{{"IsAdmin", v.IsAdmin},
                   {"Conns", migConnRowsValue(v.Conns)},
                   {"Form", migConnFormValue(v.Form)},
                   {"SelID", v.SelID},
                   {"Whoami", std::move(whoami)},
                   {"LocalAccounts", tmpl::List(v.LocalAccounts.begin(), v.LocalAccounts.end())},
                   {"Runs", std::move(runs)},
                   {"Run", v.Run ? migRunRowValue(*v.Run) : tmpl::Value()},
                   {"Flash", v.Flash},
                   {"Err", v.Err},
                   {"ConnErr", v.ConnErr},
                   {"Wizard", v.Wizard ? wizardValue(*v.Wizard) : tmpl::Value()},
                   {"Island", v.Island ? islands::ToValue(*v.Island) : tmpl::Value()}};
}

std::map<std::string, std::string> readResPrefixed(httpd::Request& r, std::string_view prefix) {
  (void)r.ParseForm();
  std::map<std::string, std::string> out;
  for (const auto& [name, values] : r.Form.Map()) {
    // Unanswered choices stay out of the map altogether, so a reader need not tell an empty answer
    // from a missing one.
    if (!name.starts_with(prefix) || values.empty() || values.front().empty()) continue;
    // With the prefix "res.", a field "res.shop" holding "rename" becomes "shop" -> "rename".
    // Further values of the same field are ignored.
    out[name.substr(prefix.size())] = values.front();
  }
  return out;
}

std::map<std::string, std::string> migReadResolutions(httpd::Request& r) {
  return readResPrefixed(r, "res.");
}

void MigratePage::handleMigrate(httpd::ResponseWriter& w, httpd::Request& r,
                                const auth::Session& s) {
  // This comes before any action is looked at, so an account owner's POST changes nothing here;
  // the 303 makes the browser fetch the tab with GET.
  if (!s.IsAdmin()) return httpd::Redirect(w, r, "/app/mybackups?tab=migrate", 303);
  handleMigratePage(w, r, deps.kit.appPageFor(&r, s, "migrate", "Migration"));
}

void MigratePage::handleMigratePage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  MigrateView v;
  v.IsAdmin = page.IsAdmin;
  // The action runs before the lists below are read, so they already show what it changed. After
  // true the reply is out, and rendering would send a second one.
  if (r.Method == "POST" && migratePost(w, r, page, v)) return;
  auto T = i18n::For(page.Lang);
  httpd::Values q = r.URL.Query();
  // The query carries just a name that is matched here, so a link cannot put words of its own on
  // the page; unknown names show nothing.
  if (std::string flash = q.Get("flash"); flash == "started")
    v.Flash = T->T("mig.flash_started");
  else if (flash == "run_removed")
    v.Flash = T->T("mig.flash_run_removed");
  else if (flash == "run_busy")
    v.Err = T->T("mig.err_run_busy");
  else if (flash == "run_stopping")
    v.Flash = T->T("mig.flash_run_stopping");
  for (const model::PanelConn& c : deps.conns.listPanelConns(page.User))
    v.Conns.push_back({c.ID, c.Label, c.URL, c.Role, c.Access});
  // The empty owner means no filter by owner, which fits because handleMigrate lets only
  // administrators through to here.
  v.Runs = migration::migRunRows(deps.runs, "");
  // After an action that set Landing, the run and the connection in the query are ignored, so its
  // error or probe result is not shown beneath a run card or wizard.
  if (!v.Landing) {
    std::string run(base::TrimSpace(q.Get("run")));
    // A run takes precedence over a connection. An id that finds no run falls through to the
    // connection, and a blank id is never looked up.
    if (auto found = run.empty() ? std::nullopt : deps.runs.getMigrationRun("", run)) {
      v.Run = migration::migRunRow(deps.runs, *found);
    } else {
      v.SelID = std::string(base::TrimSpace(q.Get("conn")));
      if (!v.SelID.empty() && deps.wizard) {
        v.Wizard =
            deps.wizard->buildWizard(page.User, v.SelID, q.Get("step"), page.Lang, page.IsAdmin);
        // May stay empty, for one when the connection did not open; the wizard's own value is
        // still in the view for the template to render.
        v.Island = migrateIsland(*v.Wizard, page);
      }
    }
  }
  page.Body = ToValue(v);
  deps.kit.render(w, "migrate", page);
}

// Dispatches on the posted "action". An unknown name returns false with the view untouched, so the
// page appears as for a GET; the "wiz-" names end the same way when there is no wizard.
bool MigratePage::migratePost(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                              MigrateView& v) {
  std::string action = r.PostFormValue("action");
  if (action == "panel-probe") {
    migrateProbe(r, page, v);
    return false;
  }
  if (action == "panel-save") {
    SavedConn saved =
        savePostedConn(deps.conns, r, page.User, trimmedField(r, "id"), *i18n::For(page.Lang));
    if (!saved.Err.empty()) {
      migrateRenderErr(v, std::move(saved.Err));
      return false;
    }
    // Uses the id that the save returned, since a new connection is posted without one.
    // Redirecting keeps a reload from saving again.
    httpd::Redirect(w, r, "/app/migrate?conn=" + httpd::QueryEscape(saved.ID), 303);
    return true;
  }
  if (action == "panel-delete") {
    deps.conns.deletePanelConn(page.User, trimmedField(r, "id"));
    httpd::Redirect(w, r, "/app/migrate", 303);
    return true;
  }
  if (action == "start-migrations") return migrateStartRuns(w, r, page, v);
  if (action == "run-continue" || action == "run-restart" || action == "run-cutover")
    return migrateRunAction(w, r, page, action, v);
  if (deps.wizard && page.IsAdmin) {
    // The handler returns void and sends its own redirect, so the comma expression supplies the
    // true. wizLaunch below returns its own answer because it may leave a review in v.
    if (action == "wiz-assess") return wizAssess(w, r, page), true;
    if (action == "wiz-prereqs") return wizSavePrereqs(w, r, page), true;
    if (action == "wiz-decisions") return wizSaveDecisions(w, r, page), true;
    if (action == "wiz-account") return wizAccountSave(w, r, page), true;
    if (action == "wiz-launch") return wizLaunch(w, r, page, v);
  }
  if (action == "run-stop") {
    std::string id = trimmedField(r, "id");
    bool asked = deps.runs.requestStop(page.IsAdmin ? "" : page.User, id);
    httpd::Redirect(w, r, runURL(id) + (asked ? "&flash=run_stopping" : ""), 303);
    return true;
  }
  if (action == "run-delete") {
    std::string id = trimmedField(r, "id");
    // A refused delete returns to the run's card, which still exists; after a successful one the
    // card is gone, so the redirect goes to the landing view.
    if (!deps.runs.deleteMigrationRun(page.IsAdmin ? "" : page.User, id)) {
      httpd::Redirect(w, r, runURL(id) + "&flash=run_busy", 303);
      return true;
    }
    httpd::Redirect(w, r, "/app/migrate?flash=run_removed", 303);
    return true;
  }
  return false;
}

// Sends nothing itself: the caller must return false afterwards so that handleMigratePage renders
// the view.
void MigratePage::migrateRenderErr(MigrateView& v, std::string err) {
  v.Err = std::move(err);
  v.Landing = true;
}

void MigratePage::migrateProbe(httpd::Request& r, const web::Page& page, MigrateView& v) {
  auto T = i18n::For(page.Lang);
  v.Landing = true;
  ConnProbe probe = probeConnForm(deps.conns, page.User, postedConnForm(r));
  // The form goes back with the fingerprint the probe found, so that a following "panel-save" can
  // post both.
  v.Form = std::move(probe.form);
  if (probe.who) v.Whoami = std::move(probe.who);
  if (!probe.unreachable.empty()) v.Err = T->T("mig.err_reach", {"err", probe.unreachable});
  if (!probe.keyErr.empty()) v.ConnErr = T->T("mig.err_key", {"err", probe.keyErr});
}

// Launches the ticked accounts one by one in form order. A refusal does not undo earlier launches,
// and a single refusal is enough to answer with the page instead of a job reply.
bool MigratePage::migrateStartRuns(httpd::ResponseWriter& w, httpd::Request& r,
                                   const web::Page& page, MigrateView& v) {
  auto T = i18n::For(page.Lang);
  auto conn = deps.conns.getPanelConn(page.User, trimmedField(r, "conn"));
  if (!conn) {
    migrateRenderErr(v, conn.error().message());
    return false;
  }
  // One request serves the whole loop: just the source and local account change between launches,
  // so the options and resolutions apply to each account alike. The override needs both the posted
  // "1" and an administrator.
  migration::LaunchRequest req{.owner = page.User,
                               .ownerFilter = "",
                               .connID = conn->ID,
                               .connLabel = conn->Label,
                               .method = trimmedField(r, "method"),
                               .verify = r.PostFormValue("verify") == "1",
                               .suspend = r.PostFormValue("suspend") == "1",
                               .dns = r.PostFormValue("dns") == "1",
                               .override = r.PostFormValue("override") == "1" && page.IsAdmin,
                               .resolutions = migReadResolutions(r),
                               .siteRemap = {}};
  std::vector<migration::Launched> started;
  std::vector<std::string> refused;
  const std::vector<std::string>* accounts = r.PostForm.Find("account");
  // Find gives a null pointer when no "account" was posted; the empty vector then makes the loop
  // run zero times.
  for (const std::string& raw : accounts ? *accounts : std::vector<std::string>{}) {
    std::string account(base::TrimSpace(raw));
    if (account.empty()) continue;
    req.sourceAccount = account;
    // For the account "carol" the target is read from "target_carol"; left blank, the local
    // account is named carol too.
    req.localAccount = trimmedField(r, "target_" + account);
    if (req.localAccount.empty()) req.localAccount = account;
    if (auto launched = migration::launchMigration(deps.runs, req)) {
      started.push_back(std::move(*launched));
    } else {
      std::string why = launched.error().message();
      refused.push_back(
          T->T("mig.err_refused_one", {"source", account, "local", req.localAccount, "err", why}));
    }
  }
  // A refused account is named with its reason; those started run on and are listed below.
  if (!refused.empty()) {
    std::string list = fmt::format("{}", fmt::join(refused, "; "));
    migrateRenderErr(
        v, T->T(started.empty() ? "mig.err_refused" : "mig.err_refused_some", {"refused", list}));
    return false;
  }
  // Nothing was refused either, so no account with a non-blank name was posted.
  if (started.empty()) {
    migrateRenderErr(v, T->T("mig.err_pick"));
    return false;
  }
  // A single run can be followed through its job and lands on its own card; for several there is
  // no one job to name, so the reply carries none and leads to the list.
  if (started.size() == 1) {
    jobResponseURL(w, r, started.front().job, runURL(started.front().run.ID) + "&flash=started");
  } else {
    jobResponseURL(w, r, "", "/app/migrate?flash=started");
  }
  return true;
}

bool MigratePage::migrateRunAction(httpd::ResponseWriter& w, httpd::Request& r,
                                   const web::Page& page, std::string_view action, MigrateView& v) {
  // "run-continue" is the fallback case, which holds because migratePost lets just three action
  // names through.
  migration::RunAction kind = action == "run-restart"   ? migration::RunAction::restart
                              : action == "run-cutover" ? migration::RunAction::cutover
                                                        : migration::RunAction::resume;
  std::string id = trimmedField(r, "id");
  auto job = migration::migRunAgain(deps.runs, page.IsAdmin ? "" : page.User, id, kind);
  if (!job) {
    migrateRenderErr(v, i18n::For(page.Lang)->T("mig.err_no_run"));
    return false;
  }
  jobResponseURL(w, r, *job, runURL(id));
  return true;
}

}  // namespace panel::server
