/*
 * Builds the Updates page and carries out its actions. A request enters through handleUpdates,
 * which turns away non-administrators, offers a POST to handleUpdatesPost and otherwise gathers an
 * UpdatesView from the configuration, the job manager and the host functions in deps.ops; render
 * then passes it through ToValue to a template. Actions that take long are handed to a job and
 * answered with its identifier, which comes back as the "job" query parameter. The job lanes are
 * the state that requests share: they tell a later view what is still running.
 */
#include "internal/server/system/updates_page.h"

#include <algorithm>
#include <utility>

#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/httpd/mux.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/server/userprefs.h"
#include "internal/server/version.h"
#include "internal/stackmig/engine.h"
#include "internal/updates/auto.h"

namespace panel::server {
namespace {

// The check, the settings and the system upgrade all run in this lane, so a lookup here can find
// any of the three and not just a check.
constexpr std::string_view kUpdatesLane = "updates";
// Only looked up here, to mark the runtime rows as busy; the series installs themselves are
// started by ops.installSeries.
constexpr std::string_view kRuntimesLane = "runtimes";
// Sorts upgradable packages into the language group. The dpkg-query pattern in
// installedLangPackages spells the same prefix again, so the two have to change together.
constexpr std::string_view kLangPrefix = "brelvane-lang-";

tmpl::Value updPkgList(const std::vector<updates::UpdatePkg>& list) {
  return nodeValue(codec::ToNode(list));
}

// The keys are written by hand and are what the templates look up, so a new field of RuntimeUpdRow
// stays invisible to them until it is added here. No rows give an empty list.
tmpl::Value runtimeRowList(const std::vector<RuntimeUpdRow>& rows) {
  tmpl::List out;
  for (const RuntimeUpdRow& r : rows)
    out.push_back(tmpl::Map{{"Lang", r.Lang},
                            {"Label", r.Label},
                            {"Series", r.Series},
                            {"Installed", r.Installed},
                            {"Latest", r.Latest},
                            {"Upgradable", r.Upgradable},
                            {"Running", r.Running},
                            {"RunningJob", r.RunningJob}});
  return out;
}

tmpl::Value phpRowList(const std::vector<PHPVersionRow>& rows) {
  tmpl::List out;
  for (const PHPVersionRow& r : rows)
    out.push_back(tmpl::Map{{"Series", r.Series},
                            {"Variant", r.Variant},
                            {"Version", r.Version},
                            {"Package", r.Package},
                            {"InstalledVersion", r.InstalledVersion},
                            {"Installed", r.Installed},
                            {"Upgradable", r.Upgradable},
                            {"HasLog", r.HasLog},
                            {"Running", r.Running},
                            {"RunningJob", r.RunningJob}});
  return out;
}

// The names of a "packages" field: split at white space, in order.
std::vector<std::string> packageNames(std::string_view text) { return base::Fields(text); }

// The release notes, their changes as the markup the changelog made of them.
tmpl::Value historyList(const std::vector<updates::ChangelogEntry>& entries) {
  tmpl::List out;
  for (const updates::ChangelogEntry& e : entries) {
    tmpl::List changes;
    // Wrapped as HTML and not passed as a plain string, so that tags and entities already in the
    // text are not escaped a second time.
    for (const std::string& c : e.Changes) changes.push_back(tmpl::Value::HTML(c));
    out.push_back(tmpl::Map{{"Version", e.Version},
                            {"Date", e.Date},
                            {"Changes", std::move(changes)},
                            {"Current", e.Current}});
  }
  return out;
}

}  // namespace

// Maps the view to template values field by field; a field added to UpdatesView has to be added
// here as well. The packages go out twice, as a list for the template to walk and as JSON marked
// for use inside a script.
tmpl::Value ToValue(const UpdatesView& v) {
  return tmpl::Map{{"Auto", v.Auto},
                   {"SecurityOnly", v.SecurityOnly},
                   {"AutoReboot", v.AutoReboot},
                   {"Time", v.Time},
                   {"RebootTime", v.RebootTime},
                   {"Configured", v.Configured},
                   {"UnattendedInstalled", v.UnattendedInstalled},
                   {"Packages", updPkgList(v.Packages)},
                   {"PackagesJSON", tmpl::Value::JS(codec::EncodeJSON(v.Packages))},
                   {"SecurityCount", v.SecurityCount},
                   {"TotalCount", v.TotalCount},
                   {"LastChecked", v.LastChecked},
                   {"PanelVersion", v.PanelVersion},
                   {"PanelInstalled", v.PanelInstalled},
                   {"PanelCandidate", v.PanelCandidate},
                   {"PanelUpgradable", v.PanelUpgradable},
                   {"PHPConnected", v.PHPConnected},
                   {"PHPVersions", phpRowList(v.PHPVersions)},
                   {"PanelComponents", updPkgList(v.PanelComponents)},
                   {"LangUpdates", nodeValue(codec::ToNode(v.LangUpdates))},
                   {"LangUpdatable", v.LangUpdatable},
                   {"BrelvaneStack", updPkgList(v.BrelvaneStack)},
                   {"StackUpdatable", v.StackUpdatable},
                   {"PythonOn", v.PythonOn},
                   {"NodeOn", v.NodeOn},
                   {"PythonRows", runtimeRowList(v.PythonRows)},
                   {"NodeRows", runtimeRowList(v.NodeRows)},
                   {"CompUpdates", v.CompUpdates},
                   {"RuntimeUpdates", v.RuntimeUpdates},
                   {"CheckingJob", v.CheckingJob},
                   {"History", historyList(v.History)},
                   {"Migrations", nodeValue(codec::ToNode(v.Migrations))},
                   {"JobID", v.JobID},
                   {"JobTitle", v.JobTitle},
                   {"Tab", v.Tab},
                   {"SaveError", v.SaveError}};
}

std::string aptListsMtime(std::optional<std::chrono::seconds> age) {
  if (!age) return "unknown";
  // A modification time ahead of the clock gives a negative age; it counts as zero and reads "just
  // now".
  int64_t s = std::max<int64_t>(0, age->count());
  // Each limit belongs to the next larger unit: 59 s is "just now", 60 s is "1 min ago", 3599 s is
  // "59 min ago", 3600 s is "1 h ago" and 172800 s is "2 d ago".
  if (s < 60) return "just now";
  if (s < 3600) return std::to_string(s / 60) + " min ago";
  if (s < 86400) return std::to_string(s / 3600) + " h ago";
  return std::to_string(s / 86400) + " d ago";
}

// Nothing is returned when the modification time is unknown, which aptListsStale takes as stale
// and aptListsMtime shows as "unknown". The age is cut to whole seconds and can be negative.
std::optional<std::chrono::seconds> UpdatesPage::listsAge() {
  auto at = deps.ops.listsModTime();
  if (!at) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(deps.ops.now() - *at);
}

bool UpdatesPage::aptListsStale() {
  auto age = listsAge();
  // Exactly 3600 s is still fresh and 3601 s is stale. An unknown age counts as stale, so a host
  // whose lists cannot be examined gets a check.
  return !age || *age > std::chrono::hours(1);
}

// Compares the installed patch of each configured series with the catalogue's latest. Any name
// other than "node" is read as Python, both for the configuration and for the label.
std::vector<RuntimeUpdRow> UpdatesPage::runtimeUpdRows(const std::string& rt) {
  auto cfg = deps.cfg.Get();
  // A reference into the configuration snapshot, so cfg has to stay in scope as long as rc is
  // used.
  const config::RuntimeConfig& rc =
      rt == "node" ? cfg->Applications.Node : cfg->Applications.Python;
  std::vector<RuntimeUpdRow> rows;
  // With no series configured the catalogue is not asked at all.
  if (rc.Series.empty()) return rows;
  appruntime::CatalogResult cat = deps.ops.catalog(rt, false);
  // One lookup serves all rows: the lane is shared, so a job for one series marks every row as
  // running, with the same job identifier.
  std::optional<std::string> running = deps.jobs.RunningRef(kRuntimesLane);
  for (const config::InstalledSeries& s : rc.Series) {
    RuntimeUpdRow row{.Lang = rt,
                      .Label = (rt == "node" ? "Node.js " : "Python ") + s.Series,
                      .Series = s.Series,
                      .Installed = s.Patch,
                      .Latest = s.Patch,
                      .Running = running.has_value(),
                      .RunningJob = running.value_or("")};
    auto it = std::find_if(cat.list.begin(), cat.list.end(),
                           [&](const appruntime::Series& c) { return c.Series == s.Series; });
    // Latest starts as the installed patch, so a series that the catalogue lacks is compared with
    // itself and offers no upgrade.
    if (it != cat.list.end()) row.Latest = it->LatestPatch;
    // An empty patch means that the installed version is not known, and such a row is never
    // offered as upgradable.
    row.Upgradable = !s.Patch.empty() && appruntime::less(s.Patch, row.Latest);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The second value separates "not connected" from "connected, but nothing to show": a failed
// registry query gives no rows and still true, and the query's error is dropped.
std::pair<std::vector<PHPVersionRow>, bool> UpdatesPage::updatesPHPRows() {
  if (!deps.cfg.Get()->PHPRepo.Connected) return {{}, false};
  std::vector<PHPVersionRow> rows;
  auto avail = deps.ops.phpAvailable();
  if (!avail) return {rows, true};
  for (const php::Version& v : *avail) {
    if (!v.Installed) continue;
    // PHP jobs use the package name as their lane, so unlike the runtime rows each build shows
    // only its own job.
    std::optional<std::string> running = deps.jobs.RunningRef(v.Package);
    rows.push_back(PHPVersionRow{.Series = v.Series,
                                 .Variant = v.Variant,
                                 .Version = v.Version,
                                 .Package = v.Package,
                                 .InstalledVersion = v.InstalledVersion,
                                 .Installed = v.Installed,
                                 .Upgradable = v.Upgradable,
                                 .HasLog = deps.jobs.HasRefLog(v.Package),
                                 .Running = running.has_value(),
                                 .RunningJob = running.value_or("")});
  }
  return {rows, true};
}

// Collects all that the page shows except the request's own parts (job, checking job, tab,
// refusal), which handleUpdates, saveSettings and render fill in. It starts no job itself.
UpdatesView UpdatesPage::buildUpdatesView() {
  UpdatesView v;
  auto cfg = deps.cfg.Get();
  const config::UpdatesConfig& u = cfg->Updates;
  v.Auto = u.Auto;
  v.SecurityOnly = u.SecurityOnly;
  v.AutoReboot = u.AutoReboot;
  v.Time = u.Time;
  v.RebootTime = u.RebootTime;
  v.Configured = u.Configured;

  UpdatesOps::Candidates langCand, stackCand;
  // Sorts each upgradable package into one group, the first test that fits deciding. Packages of
  // the panel's own repository that fit no named group are left out here; the PHP builds, for
  // instance, have their rows from updatesPHPRows. Rows are moved out of the temporary list, while
  // the language and stack groups keep just name and candidate.
  for (updates::UpdatePkg& p : deps.ops.listUpgradable()) {
    if (p.Name == "brelvane-panel" || p.Name == "brelvane-fernwick") {
      v.PanelComponents.push_back(std::move(p));
    } else if (p.Name.starts_with(kLangPrefix)) {
      langCand[p.Name] = p.Candidate;
    } else if (updates::isBrelvaneStackPkg(p.Name)) {
      stackCand[p.Name] = p.Candidate;
    } else if (!p.Ours) {
      // A held security fix is listed but not counted: two security packages, one of them held,
      // give a count of 1.
      if (p.Security && !p.Held) ++v.SecurityCount;
      v.Packages.push_back(std::move(p));
    }
  }
  // The candidates are passed along so that the installed packages can be shown together with
  // their pending versions, not only those that have an update.
  v.BrelvaneStack = deps.ops.installedBrelvaneStack(stackCand);
  v.LangUpdates = deps.ops.installedLangRows(langCand);
  std::tie(v.PHPVersions, v.PHPConnected) = updatesPHPRows();

  v.PanelVersion = BuildVersion();
  // The panel's own row is preferred for the version shown; when only the other component has an
  // update, the first row of the group stands in. An empty current version falls back to the
  // running build's.
  if (!v.PanelComponents.empty()) {
    auto it = std::find_if(v.PanelComponents.begin(), v.PanelComponents.end(),
                           [](const updates::UpdatePkg& p) { return p.Name == "brelvane-panel"; });
    const updates::UpdatePkg& row = it != v.PanelComponents.end() ? *it : v.PanelComponents.front();
    v.PanelInstalled = row.Current.empty() ? v.PanelVersion : row.Current;
    v.PanelCandidate = row.Candidate;
    v.PanelUpgradable = true;
  } else {
    v.PanelInstalled = v.PanelVersion;
  }

  const config::ApplicationsConfig& apps = cfg->Applications;
  v.PythonOn = apps.Enabled && apps.Python.Enabled;
  v.NodeOn = apps.Enabled && apps.Node.Enabled;
  // Rows are built only for a runtime that is switched on, so a disabled one costs no catalogue
  // query and adds nothing to RuntimeUpdates.
  if (v.PythonOn) v.PythonRows = runtimeUpdRows("python");
  if (v.NodeOn) v.NodeRows = runtimeUpdRows("node");
  auto upgradable = [](const auto& r) { return r.Upgradable; };
  v.RuntimeUpdates = int(std::count_if(v.PHPVersions.begin(), v.PHPVersions.end(), upgradable) +
                         std::count_if(v.PythonRows.begin(), v.PythonRows.end(), upgradable) +
                         std::count_if(v.NodeRows.begin(), v.NodeRows.end(), upgradable));

  v.Migrations = deps.ops.migrationRows();
  v.UnattendedInstalled = deps.ops.unattendedInstalled();
  v.LastChecked = aptListsMtime(listsAge());
  v.History = deps.ops.changelog();
  // A held package stays listed, but no upgrade takes it.
  v.TotalCount = int(std::count_if(v.Packages.begin(), v.Packages.end(),
                                   [](const updates::UpdatePkg& p) { return !p.Held; }));
  v.LangUpdatable = !langCand.empty();
  v.StackUpdatable = !stackCand.empty();
  // The panel group counts once even when both of its packages have updates: two language packs,
  // both panel packages and one stack package give 2 + 1 + 1 = 4.
  v.CompUpdates = int(langCand.size()) + (v.PanelUpgradable ? 1 : 0) + int(stackCand.size());
  return v;
}

std::string UpdatesPage::startCheckJob() {
  // Joins whatever already runs in the lane, so repeated views and refresh clicks get the same
  // identifier and no second job.
  if (auto running = deps.jobs.RunningRef(kUpdatesLane)) return *running;
  auto j =
      deps.jobs.StartRef("Check for updates", kUpdatesLane,
                         [ops = deps.ops, &cfg = deps.cfg](job::Job& log) -> base::Result<void> {
                           // A failed list update ends the job here, before the catalogues are
                           // refreshed.
                           TRY(ops.runApt({"update"}, log));
                           // Read when the job runs, so it follows the settings of that moment. A
                           // catalogue that cannot be refreshed does not fail the check, since the
                           // package lists are already up to date.
                           auto c = cfg.Get();
                           const config::ApplicationsConfig& apps = c->Applications;
                           if (apps.Enabled && apps.Python.Enabled)
                             base::Ignore(ops.catalog("python", true).err);
                           if (apps.Enabled && apps.Node.Enabled)
                             base::Ignore(ops.catalog("node", true).err);
                           return {};
                         });
  return j->ID;
}

std::vector<std::string> UpdatesPage::installedLangPackages() {
  system::Output out = deps.ops.commands.Output(
      "dpkg-query", {"-W", "-f=${Package} ${db:Status-Abbrev}\\n", "brelvane-lang-*"});
  std::vector<std::string> names;
  for (std::string_view line : base::Lines(out.text)) {
    std::vector<std::string> f = base::Fields(line);
    // Splitting at white space drops the padding of the status column. Only "ii" (wanted and
    // installed) passes; a removed package whose configuration files remain reads "rc" and is
    // skipped.
    if (f.size() == 2 && f[1] == "ii") names.emplace_back(f[0]);
  }
  return names;
}

base::Result<void> UpdatesPage::upgradeLanguagePacks(base::Writer& log) {
  std::vector<std::string> names = installedLangPackages();
  // No language pack installed is a success, and neither apt nor the reload runs.
  if (names.empty()) return {};
  // A failed refresh is ignored and the upgrade goes on with the lists at hand. A failed upgrade,
  // in contrast, returns at once and leaves the loaded catalogues as they are.
  base::Ignore(deps.ops.commands.Run(log, "sh", {"-c", "apt-get update"}));
  TRY(deps.ops.upgradePkgs(log, names));
  return deps.ops.reloadLanguages();
}

void UpdatesPage::render(httpd::ResponseWriter& w, httpd::Request& r, web::Page& page,
                         UpdatesView v, int status) {
  std::string tab(base::TrimSpace(r.URL.Query().Get("tab")));
  // A missing or blank tab opens "system"; any other name is passed to the template unchecked.
  v.Tab = tab.empty() ? "system" : tab;
  bool fragment = r.URL.Query().Get("fragment") == "1";
  page.Title = "Updates";
  page.Body = ToValue(v);
  // The status has to go out before the body, and the content type before the status. At present
  // this serves the 422 of a refused settings form.
  if (status != 200) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(status);
  }
  deps.kit.render(w, fragment ? "updates_card" : "updates", page);
}

void UpdatesPage::handleUpdates(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  if (!page.IsAdmin) return httpd::Redirect(w, r, "/app/dashboard", 303);
  if (r.Method == "POST") {
    if (!r.ParseForm()) return httpd::Error(w, "bad form", 400);
    // An action that handleUpdatesPost does not know leaves the request unanswered, and it goes on
    // as an ordinary page view.
    if (handleUpdatesPost(w, r, page)) return;
  }
  auto q = r.URL.Query();
  if (q.Get("list") == "1") {
    std::vector<updates::UpdatePkg> pkgs = deps.ops.listUpgradable();
    // An empty list is sent as the JSON text null, not as an empty array, so the reader has to
    // accept both forms.
    writeJSONText(w, 200, pkgs.empty() ? std::string("null") : codec::EncodeJSON(pkgs));
    return;
  }
  UpdatesView v = buildUpdatesView();
  std::string jobID(base::TrimSpace(q.Get("job")));
  // An identifier that the job manager does not know is ignored, and the page shows no job.
  if (auto j = jobID.empty() ? nullptr : deps.jobs.Get(jobID)) {
    v.JobID = j->ID;
    v.JobTitle = j->Title;
  }
  // A running job comes first. Only without one, and only for a full page, do stale lists start a
  // check; a fragment request never does. The view was built before, so the packages in this
  // answer are still those of the old lists.
  if (auto running = deps.jobs.RunningRef(kUpdatesLane)) {
    v.CheckingJob = *running;
  } else if (q.Get("fragment") != "1" && aptListsStale()) {
    v.CheckingJob = startCheckJob();
  }
  render(w, r, page, std::move(v), 200);
}

// The new job's identifier is appended to the address, so url has to end in "job=":
// "/app/updates?job=" with job j7 gives "/app/updates?job=j7".
void UpdatesPage::startJob(httpd::ResponseWriter& w, httpd::Request& r, const std::string& title,
                           const std::string& lane, const std::string& url, job::Work work) {
  auto j = deps.jobs.StartRef(title, lane, std::move(work));
  jobResponse(w, r, j->ID, url + j->ID);
}

// Returns true on both paths, since it answers either with the apply job or with the form again.
// The settings are stored first and applied to the host by the job, so a failed job leaves them
// stored.
bool UpdatesPage::saveSettings(httpd::ResponseWriter& w, httpd::Request& r, web::Page& page) {
  updates::UpdatesForm form{.Auto = r.FormValue("auto"),
                            .SecurityOnly = r.FormValue("security_only"),
                            .Time = r.FormValue("time"),
                            .AutoReboot = r.FormValue("auto_reboot"),
                            .RebootTime = r.FormValue("reboot_time")};
  config::UpdatesConfig u = updates::updatesFromForm(form);
  // A time the form could not read would be stored empty: refuse it instead, input kept.
  std::string refusal;
  // Both times are tested, and a later refusal replaces an earlier one: with both wrong, the
  // message names the reboot time. A blank time is not refused here.
  for (const std::string& t : {form.Time, form.RebootTime}) {
    std::string_view typed = base::TrimSpace(t);
    if (!typed.empty() && !updates::validClock(typed))
      refusal = "\"" + std::string(typed) + "\" is not a time of day (HH:MM, 24-hour).";
  }
  if (refusal.empty()) {
    auto saved = deps.cfg.Update([&](config::Config& c) {
      // Set on the outer copy, which the job below captures, so the stored and the applied
      // settings agree.
      u.Configured = true;
      c.Updates = u;
    });
    if (saved) {
      startJob(w, r, "Apply update settings", std::string(kUpdatesLane), "/app/updates?job=",
               [ops = deps.ops, u](job::Job& log) { return ops.applyUpdatesConfig(u, log); });
      return true;
    }
    refusal = "The settings could not be saved: " + saved.error().message();
  }
  // The rest of the page is built afresh, then the stored settings are overlaid with the raw form
  // values so that the typed text is kept. A checkbox counts as set only when it was sent as "on".
  UpdatesView v = buildUpdatesView();
  v.Auto = form.Auto == "on";
  v.SecurityOnly = form.SecurityOnly == "on";
  v.AutoReboot = form.AutoReboot == "on";
  v.Time = form.Time;
  v.RebootTime = form.RebootTime;
  v.SaveError = std::move(refusal);
  render(w, r, page, std::move(v), 422);
  return true;
}

// Returns true once the request is answered. The jobs capture ops by value, which copies the whole
// set of functions, so they do not depend on this reference.
bool UpdatesPage::handleUpdatesPost(httpd::ResponseWriter& w, httpd::Request& r, web::Page& page) {
  std::string action = r.FormValue("action");
  const UpdatesOps& ops = deps.ops;
  const std::string updatesLane(kUpdatesLane);
  if (action == "save") return saveSettings(w, r, page);
  if (action == "update") {
    // An empty field means all packages: the empty list is passed on as it is and only the title
    // tells the two cases apart.
    std::vector<std::string> names = packageNames(r.FormValue("packages"));
    std::string title = names.empty() ? "Update all system packages" : "Update selected packages";
    startJob(w, r, title, updatesLane, "/app/updates?job=", [ops, names](job::Job& log) {
      return ops.runSystemUpgrade(names, log);
    });
    return true;
  }
  if (action == "refresh") {
    std::string id = startCheckJob();
    jobResponse(w, r, id, "/app/updates?job=" + id);
    return true;
  }
  if (action == "update_langs") {
    // This job captures the page itself, not a copy of the functions, so the page has to outlive
    // it.
    startJob(w, r, "Update language packs", "lang", "/app/updates?tab=components&job=",
             [this](job::Job& log) { return upgradeLanguagePacks(log); });
    return true;
  }
  if (action == "update_php") {
    std::string id = ops.startPHPInstall(std::string(base::TrimSpace(r.FormValue("package"))));
    jobResponse(w, r, id, "/app/updates?tab=components&job=" + id);
    return true;
  }
  if (action == "update_runtime") {
    ops.installSeries(w, r, r.FormValue("rt"), "/app/updates?tab=components");
    return true;
  }
  if (action == "update_panel") {
    // The one action here that answers JSON directly: on success a mark and the version running
    // now, on failure the error's message.
    auto started = ops.startSelfUpdate();
    using Reply = std::map<std::string, std::string>;
    writeJSON(w, started ? Reply{{"updating", "1"}, {"from", BuildVersion()}}
                         : Reply{{"error", started.error().message()}});
    return true;
  }
  if (action == "migrate" || action == "unfreeze") {
    std::string key(base::TrimSpace(r.FormValue("stack")));
    bool migrate = action == "migrate";
    std::string title =
        migrate ? "Migrate " + key + " to brelvane" : "Unfreeze " + key + " distro packages";
    // The lane depends on the stack's key and not on the action, so migrating and unfreezing one
    // stack share a lane.
    startJob(w, r, title, updates::migrateLane(key),
             "/app/updates?tab=migrations&job=", [ops, key, migrate](job::Job& log) {
               return migrate ? ops.migrate(key, log) : ops.unfreeze(key, log);
             });
    return true;
  }
  // A blank package stands for the whole stack; the title, the lane and the work are all derived
  // from the same trimmed name.
  if (action == "update_brelvane") {
    std::string pkg(base::TrimSpace(r.FormValue("package")));
    std::string title = pkg.empty() ? "Update Brelvane service stack" : "Update " + pkg;
    startJob(w, r, title, updates::updateBrelvaneLane(pkg), "/app/updates?tab=components&job=",
             [ops, pkg](job::Job& log) { return ops.stackUpdate(pkg, log); });
    return true;
  }
  return false;
}

}  // namespace panel::server
