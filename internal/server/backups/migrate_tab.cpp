/*
 * Builds and runs the migrate tab, through which an account pulls a copy of itself from another
 * panel. A GET builds the view: connections and runs first, then, if a connection is chosen, the
 * remote key's identity, both servers' facts and a preview. A POST is dispatched by its action and
 * ends in a redirect, a job reply or the tab rebuilt with an error. The account passed in scopes
 * the lookups of connections and runs, and the remote key's role decides whether a source account
 * may be chosen. Starting a run asks the remote for that role again rather than relying on the
 * preview.
 */
#include "internal/server/backups/migrate_tab.h"

#include <algorithm>
#include <utility>

#include "internal/base/strings.h"
#include "internal/codec/template.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/migration/client.h"
#include "internal/migration/divergence.h"
#include "internal/migration/planview.h"
#include "internal/migration/resolutions.h"
#include "internal/migration/wizard.h"
#include "internal/server/backups/restore_tab.h"
#include "internal/server/jobreply.h"
#include "internal/server/migration/conn_form.h"
#include "internal/server/migration/migration_values.h"

namespace panel::server {
namespace {

// Reads the body's value, not the query's, so an id placed in the address can't stand in for a
// posted one.
std::string postedTrimmed(httpd::Request& r, std::string_view key) {
  return std::string(base::TrimSpace(r.PostFormValue(key)));
}

// The posted value, else the query's, trimmed.
std::string formOrQuery(httpd::Request& r, std::string_view key) {
  // A posted value that is blank after trimming counts as missing, and the query's value is then
  // used.
  std::string v = r.Method == "POST" ? postedTrimmed(r, key) : "";
  if (v.empty()) v = std::string(base::TrimSpace(r.URL.Query().Get(key)));
  return v;
}

// The tab's address; an administrator on another account's page (the request names an
// "owner") stays on that account.
std::string migTabURL(httpd::Request& r, const std::string& account, std::string_view extra = {}) {
  // For account "bob" with an owner named, this gives "/app/mybackups?owner=bob&tab=migrate". The
  // request's owner value only switches the parameter on; the name written is the account's. The
  // extra part must start with "&" and be escaped already.
  std::string url = "/app/mybackups?";
  if (!formOrQuery(r, "owner").empty()) url += "owner=" + httpd::QueryEscape(account) + "&";
  url += "tab=migrate";
  return url + std::string(extra);
}

// Every posted field "res.<key>" with a value, by key.
std::map<std::string, std::string> postedDecisions(httpd::Request& r) {
  (void)r.ParseForm();  // a body that does not parse leaves no decisions
  std::map<std::string, std::string> out;
  for (const auto& [name, values] : r.PostForm.Map()) {
    // Blank values are dropped, so an unanswered choice looks the same as one that wasn't posted.
    // With several values under one name the first counts.
    if (!name.starts_with("res.") || values.empty() || values.front().empty()) continue;
    // Cuts the four characters of "res.": "res.plan.mode" is kept as "plan.mode".
    out[name.substr(4)] = values.front();
  }
  return out;
}

// The owner's preview: every check and decision at once, with what only the tab shows.
tmpl::Value tabPreviewValue(const MigrateTabPreview& p) {
  // Starts from the shared preview's map, then adds or replaces keys, so a key set here wins over
  // one of the same name there.
  tmpl::Map out = migPreviewValue(p, std::nullopt);
  out.insert_or_assign("Report", restoreViewValue(p.Report));
  out.insert_or_assign("Divergences", migDivergencesValue(p.Divergences));
  out.insert_or_assign("DecisionCount", static_cast<int64_t>(p.Resolutions.size()));
  out.insert_or_assign("HasDBDecisions", p.HasDBDecisions);
  out.insert_or_assign("Verified", p.Verified);
  out.insert_or_assign("Verify", migVerifyValue(p.Verify));
  return out;
}

}  // namespace

// Optional parts that are missing become an empty template value, so the key exists either way.
tmpl::Value ToValue(const MigrateTabView& v) {
  tmpl::List runs;
  for (const migration::MigrateRunRow& r : v.Runs) runs.push_back(migRunRowValue(r));
  return tmpl::Map{{"LocalAccount", v.LocalAccount},
                   {"Conns", migConnRowsValue(v.Conns)},
                   {"Form", migConnFormValue(v.Form)},
                   {"SelID", v.SelID},
                   {"SelLabel", v.SelLabel},
                   {"Whoami", v.Whoami ? codec::TemplateValue(*v.Whoami) : tmpl::Value()},
                   {"Server", v.Server ? codec::TemplateValue(*v.Server) : tmpl::Value()},
                   {"Local", codec::TemplateValue(v.Local)},
                   {"Divergences", migDivergencesValue(v.Divergences)},
                   {"RemoteAdmin", v.RemoteAdmin},
                   {"Accounts", codec::TemplateValue(v.Accounts)},
                   {"SourceAccount", v.SourceAccount},
                   {"Preview", v.Preview ? tabPreviewValue(*v.Preview) : tmpl::Value()},
                   {"Runs", std::move(runs)},
                   {"Run", v.Run ? migRunRowValue(*v.Run) : tmpl::Value()},
                   {"ConnErr", v.ConnErr}};
}

// Works for GET and POST alike, as each parameter is looked up in the form and then in the query.
// The local lists come first, so they are still shown when the remote panel can't be reached.
MigrateTabView MigrateTab::buildMigrateTab(httpd::Request& r, const std::string& account,
                                           std::string_view lang) const {
  MigrateTabView v;
  v.LocalAccount = account;
  for (const model::PanelConn& c : d.conns.listPanelConns(account))
    v.Conns.push_back({c.ID, c.Label, c.URL, c.Role, c.Access});
  v.Runs = migration::migRunRows(d.runs, account);
  // A run id that isn't this account's leaves Run unset, with no error.
  if (std::string run = formOrQuery(r, "migrun"); !run.empty()) {
    if (auto found = d.runs.getMigrationRun(account, run))
      v.Run = migration::migRunRow(d.runs, *found);
  }
  if (std::string conn = formOrQuery(r, "migconn"); !conn.empty()) {
    fillMigrateTabConn(v, conn, formOrQuery(r, "migacct"), formOrQuery(r, "migverify") == "1",
                       *i18n::For(lang));
  }
  return v;
}

// Fills v step by step and stops at the first failure that makes the rest pointless, leaving the
// message in ConnErr. v.LocalAccount must be set before the call, as it scopes the connection
// lookup.
void MigrateTab::fillMigrateTabConn(MigrateTabView& v, std::string_view connID,
                                    std::string_view migacct, bool verify,
                                    const i18n::Catalog& T) const {
  auto cc = d.conns.migClientFor(v.LocalAccount, connID, d.times);
  if (!cc) {
    v.ConnErr = cc.error().message();
    return;
  }
  const migration::migClient& c = *cc->first;
  // Set before the remote is contacted, so the tab keeps the connection selected, and the message
  // can name it, when the call fails.
  v.SelID = cc->second.ID;
  v.SelLabel = cc->second.Label;
  auto who = c.whoami();
  if (!who) {
    v.ConnErr = T.T("migu.err_reach_conn", {"label", v.SelLabel, "err", who.error().message()});
    return;
  }
  v.Whoami = *who;
  if (d.localInfo) v.Local = d.localInfo();
  // A failure here isn't fatal: Server stays unset, no differences are listed, and the preview
  // below gets a null source.
  if (auto source = c.serverInfo()) {
    v.Server = std::move(*source);
    v.Divergences = migration::migrateDivergences(&v.Local, &*v.Server, nullptr, T);
  }
  std::string pull;
  // The role is that of the key on the remote panel, not of the local viewer. An admin key may
  // name an account through migacct; without one there is no preview yet.
  if (who->Role == "admin") {
    v.RemoteAdmin = true;
    if (auto list = c.accounts()) v.Accounts = std::move(*list);
    pull = std::string(base::TrimSpace(migacct));
  } else {
    // A key of an account owner at the source reaches that owner's account only.
    pull = who->User;
    v.SourceAccount = who->User;
  }
  if (!pull.empty())
    v.Preview = migTabPreview(c, v.SelID, v.LocalAccount, pull, v.Local,
                              v.Server ? &*v.Server : nullptr, verify, T);
}

// Combines the wizard's preview with the restore report, the differences for this manifest and, on
// request, test imports of databases.
std::optional<MigrateTabPreview> MigrateTab::migTabPreview(
    const migration::migClient& c, std::string_view connID, const std::string& account,
    const std::string& sourceAccount, const migration::MigrateServerInfo& here,
    const migration::MigrateServerInfo* source, bool verify, const i18n::Catalog& T) const {
  // Into the tab's account only, on that account's own plan, with an owner's choices.
  std::string plan = d.planOf ? d.planOf(account) : std::string("Default");
  // The plan is fixed to the one the account already has, so pulling can't move it to another
  // plan.
  migration::Decisions fixedPlan = {{"plan.mode", "existing"}, {"plan.name", plan}};
  // admin is false even when an administrator has the tab open, so the preview shows an owner's
  // choices.
  auto got = d.wizard->previewAccount(c, sourceAccount, account, /*admin=*/false, here, source,
                                      fixedPlan, T);
  if (!got) return std::nullopt;
  MigrateTabPreview p;
  // Assigns just the base part, which also fills p.Resolutions for the loop below; the fields this
  // struct adds are set afterwards.
  static_cast<migration::MigratePreview&>(p) = std::move(got->view);
  p.ConnID = std::string(connID);
  if (d.reportView) p.Report = d.reportView(got->report);
  p.Divergences = migration::migrateDivergences(&here, source, &got->manifest, T);
  std::vector<std::string> dbs;
  // Collects database names from the decisions' keys: "db.shop" gives "shop".
  for (const migration::MigrateResolution& r : p.Resolutions)
    if (r.Category == "db" && r.Key.starts_with("db.")) dbs.push_back(r.Key.substr(3));
  p.HasDBDecisions = !dbs.empty();
  // Verified stays false when no database decision exists, even if verification was asked for.
  // Without a verifier it can be true with an empty result list.
  p.Verified = verify && p.HasDBDecisions;
  if (p.Verified && d.verifier) p.Verify = d.verifier->migrateVerifyDBs(c, sourceAccount, dbs);
  return p;
}

// Each branch returns an outcome that either has Handled set, when the reply is already written,
// or carries a tab to draw. After a handled one the caller must write nothing more.
MigrateTabOutcome MigrateTab::handleMigrateTabPost(httpd::ResponseWriter& w, httpd::Request& r,
                                                   const std::string& account,
                                                   std::string_view lang) const {
  std::string action = r.PostFormValue("action");
  auto T = i18n::For(lang);
  MigrateTabOutcome out;
  // Status 303 makes the browser fetch the tab with GET, so reloading the page doesn't post the
  // action again.
  auto redirect = [&](std::string_view extra) {
    httpd::Redirect(w, r, migTabURL(r, account, extra), 303);
    out.Handled = true;
    return out;
  };
  // The tab is rebuilt from the same request, so the selected connection and account survive an
  // error if the form posts them.
  auto shown = [&](std::string err) {
    out.Err = std::move(err);
    out.Tab = buildMigrateTab(r, account, lang);
    return out;
  };
  if (action == "mig-probe") {
    out.Tab = migTabProbe(r, account, lang);
    return out;
  }
  if (action == "mig-save") {
    // Never an id: the tab only adds connections, so no other connection can be overwritten.
    SavedConn saved = savePostedConn(d.conns, r, account, /*id=*/"", *T);
    // On success the new connection is opened at once through migconn.
    if (saved.Err.empty()) return redirect("&migconn=" + httpd::QueryEscape(saved.ID));
    out = shown(std::move(saved.Err));
    // Puts the typed values back after a failed save, as the rebuilt tab comes with an empty form.
    // shown always sets Tab, which makes the access valid.
    out.Tab->Form = {.Label = postedTrimmed(r, "label"),
                     .URL = postedTrimmed(r, "url"),
                     .Token = postedTrimmed(r, "token"),
                     .Fingerprint = postedTrimmed(r, "fingerprint"),
                     .Probed = true};
    return out;
  }
  if (action == "mig-delete") {
    d.conns.deletePanelConn(account, postedTrimmed(r, "id"));
    return redirect("");
  }
  // No work of its own: rebuilding the tab reads migverify from the request, and the test imports
  // run as part of the preview.
  if (action == "mig-verify") return shown("");
  if (action == "mig-start") {
    Started started = migTabStart(r, account, *T);
    if (!started.Err.empty()) return shown(std::move(started.Err));
    // The follow-up address names the new run, so the tab opens on it.
    jobResponseURL(w, r, started.Job,
                   migTabURL(r, account, "&migrun=" + httpd::QueryEscape(started.RunID)));
    out.Handled = true;
    return out;
  }
  if (action == "mig-run-stop") {
    // Only a run of the tab's account, and only while its job goes.
    (void)d.runs.requestStop(account, postedTrimmed(r, "id"));
    return redirect("&migrun=" + httpd::QueryEscape(postedTrimmed(r, "id")));
  }
  if (action == "mig-run-delete") {
    // A run whose job still goes stays; the tab lists it as running.
    (void)d.runs.deleteMigrationRun(account, postedTrimmed(r, "id"));
    return redirect("");
  }
  if (action == "mig-run-continue" || action == "mig-run-restart" || action == "mig-run-cutover") {
    migration::RunAction kind = action == "mig-run-restart"   ? migration::RunAction::restart
                                : action == "mig-run-cutover" ? migration::RunAction::cutover
                                                              : migration::RunAction::resume;
    std::string id = postedTrimmed(r, "id");
    // The run is looked up under the tab's account; on failure the tab is shown again with the one
    // "no run" message, whatever the cause.
    auto job = migration::migRunAgain(d.runs, account, id, kind);
    if (!job) return shown(T->T("mig.err_no_run"));
    jobResponseURL(w, r, *job, migTabURL(r, account, "&migrun=" + httpd::QueryEscape(id)));
    out.Handled = true;
    return out;
  }
  // An unknown action returns the untouched outcome, which tells the caller that it wasn't for
  // this tab.
  return out;
}

// Builds the normal tab first and then lays the probe's results over it. The order matters: the
// form, identity and error from the probe must replace what the build put there.
MigrateTabView MigrateTab::migTabProbe(httpd::Request& r, const std::string& account,
                                       std::string_view lang) const {
  auto T = i18n::For(lang);
  MigrateTabView v = buildMigrateTab(r, account, lang);
  ConnProbe probe = probeConnForm(d.conns, account, postedConnForm(r), d.times);
  v.Form = std::move(probe.form);
  if (probe.who) v.Whoami = std::move(probe.who);
  if (!probe.unreachable.empty()) v.ConnErr = T->T("migu.err_reach", {"err", probe.unreachable});
  // Comes after the unreachable check, so a key error wins if both are set.
  if (!probe.keyErr.empty()) v.ConnErr = T->T("mig.err_key", {"err", probe.keyErr});
  return v;
}

// Checks everything anew from the posted fields, since the preview the user saw isn't kept between
// requests. Each refusal returns with Err set and before anything is launched.
MigrateTab::Started MigrateTab::migTabStart(httpd::Request& r, const std::string& account,
                                            const i18n::Catalog& T) const {
  auto cc = d.conns.migClientFor(account, postedTrimmed(r, "conn"), d.times);
  if (!cc) return {.Err = cc.error().message()};
  auto who = cc->first->whoami();
  if (!who) return {.Err = T.T("migu.err_reach", {"err", who.error().message()})};
  // A key of an account owner at the source pulls that owner's account, whatever is posted.
  std::string source = who->Role == "admin" ? postedTrimmed(r, "account") : who->User;
  // Can happen with an admin key when no account was picked.
  if (source.empty()) return {.Err = T.T("migu.err_account")};
  // The owner, filter and local account are all the tab's account, and override is fixed to false,
  // so no posted field can redirect the run or force it.
  migration::LaunchRequest req{.owner = account,
                               .ownerFilter = account,
                               .connID = cc->second.ID,
                               .connLabel = cc->second.Label,
                               .sourceAccount = source,
                               .localAccount = account,
                               .method = postedTrimmed(r, "method"),
                               .verify = r.PostFormValue("verify") == "1",
                               .suspend = r.PostFormValue("suspend") == "1",
                               .dns = r.PostFormValue("dns") == "1",
                               .override = false,
                               .resolutions = postedDecisions(r),
                               .siteRemap = {}};
  // The tab's account is always there: it is restored into only when the owner chose to merge.
  if (auto it = req.resolutions.find(std::string(migration::kExistingKey));
      it == req.resolutions.end() || it->second != "merge")
    return {.Err = T.T("migu.err_existing", {"name", account})};
  // What only an administrator decides (installs, the plan, limits, addresses outside the
  // account's) never reaches the run, whoever works on the tab.
  migration::PlanViewEnv planEnv = d.planEnv ? d.planEnv() : migration::PlanViewEnv{};
  // Runs after the merge check and before the launch, so the run receives the reduced set of
  // decisions. Without an address lookup the account's list is empty.
  migration::restrictToOwner(req.resolutions, planEnv.accountAddrs ? planEnv.accountAddrs(account)
                                                                   : std::vector<std::string>{});
  auto launched = migration::launchMigration(d.runs, req);
  if (!launched) return {.Err = launched.error().message()};
  return {.Job = launched->job, .RunID = launched->run.ID};
}

}  // namespace panel::server
