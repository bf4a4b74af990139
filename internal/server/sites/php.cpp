/*
 * Serves the server-wide PHP page and does the work behind it: connecting the package repository,
 * installing and removing builds, switching extensions, and saving default directives. A POST is
 * offered first to phpRepoAction and then to phpJobAction; the one that knows the action writes
 * the response, normally pointing to a background job. Otherwise handlePHP gathers the
 * configuration, the builds on disk and the job list into a PHPView and renders it. Jobs outlive
 * their request, so they hold copies of the form values and of PHPOps, while the store,
 * configuration and registry they reach must live longer than the jobs. Free functions carry the
 * work itself, so jobs and other callers can run them with just a log to write to.
 */
#include "internal/server/sites/php.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/jail/mounts.h"
#include "internal/php/ext.h"
#include "internal/phpfpm/manager.h"
#include "internal/server/facts.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/site/form.h"
#include "internal/site/manager.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

namespace fs = std::filesystem;

// The reference for jobs that concern no single package, such as connecting or applying defaults.
// Installs and removals use the package name instead.
constexpr std::string_view kLane = "php";
// Also serves as a search key: handlePHP finds earlier attempts by comparing job titles with it,
// so the job must be started under this same constant.
constexpr std::string_view kConnectTitle = "Connect PHP repository";

// Zero and negative numbers become an empty string, so an unset limit shows as a blank field
// rather than as 0.
std::string num(int64_t n) { return n > 0 ? std::to_string(n) : ""; }

tmpl::List strings(const std::vector<std::string>& v) {
  tmpl::List out;
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

// A failed log write is dropped on purpose, so that it cannot stop the work being logged.
void say(base::Writer& log, std::string_view text) { base::Ignore(log.Write(text)); }

// The installed series whose build resolves, in the order of the FPM list, with their builds.
std::vector<php::Build> installedBuilds() {
  std::vector<php::Build> out;
  for (const std::string& series : phpfpm::InstalledSeries()) {
    if (auto b = php::ResolveBuild(series)) out.push_back(*b);
  }
  return out;
}

// The domains of the sites that run on a PHP series, sorted.
std::vector<std::string> sitesOnPHPSeries(const state::Store& store, const std::string& series) {
  std::vector<std::string> out;
  // Without this, an empty series would match php-fpm sites that have no version recorded.
  if (series.empty()) return out;
  for (const std::string& id : store.List(site::kKind).value_or(std::vector<std::string>{})) {
    auto s = state::Load<model::Site>(store, site::kKind, id);
    // Neither the enabled state nor the chosen handler is looked at, so a disabled site still
    // counts as using the series and blocks its removal.
    if (s && s->Backend.Type == "php-fpm" && s->Backend.PHPVersion == series)
      out.push_back(s->Domain);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Turns a requested tab into one that exists. With {"8.1", "8.2"}, asking for "8.2" gives "8.2"
// and asking for "7.0" gives "8.1"; an empty list gives an empty string.
std::string firstOr(std::string_view want, const std::vector<std::string>& series) {
  if (std::find(series.begin(), series.end(), want) != series.end()) return std::string(want);
  return series.empty() ? "" : series.front();
}

}  // namespace

// Gives all values of a repeated field, such as a group of checkboxes. Browsers leave unticked
// boxes out of the form, so an absent key simply means that nothing was ticked.
std::vector<std::string> formValues(const httpd::Request& r, std::string_view key) {
  const std::vector<std::string>* v = r.Form.Find(key);
  return v ? *v : std::vector<std::string>{};
}

// A series without a readable record allows nothing: accounts get an extension only after it has
// been opened to them explicitly.
std::set<std::string> phpAllowed(const state::Store& store, std::string_view series) {
  auto rec = state::Load<phpAllowedRec>(store, kPHPExtKind, series);
  if (!rec) return {};
  return {rec->Allowed.begin(), rec->Allowed.end()};
}

// The map keys are the names by which the template looks values up, so a key and its use in the
// template have to change together. Nested rows are built first and moved into the outer map at
// the end.
tmpl::Value ToValue(const PHPView& v) {
  tmpl::List versions;
  for (const auto& r : v.Versions) {
    versions.emplace_back(tmpl::Map{{"Series", r.Series},
                                    {"Variant", r.Variant},
                                    {"Version", r.Version},
                                    {"Package", r.Package},
                                    {"InstalledVersion", r.InstalledVersion},
                                    {"Installed", r.Installed},
                                    {"Upgradable", r.Upgradable},
                                    {"HasLog", r.HasLog},
                                    {"Running", r.Running},
                                    {"RunningJob", r.RunningJob}});
  }
  tmpl::List exts;
  for (const auto& s : v.ExtSeries) {
    tmpl::List rows;
    for (const auto& e : s.Exts) {
      rows.emplace_back(
          tmpl::Map{{"Name", e.Name}, {"ServerOn", e.ServerOn}, {"Allowed", e.Allowed}});
    }
    exts.emplace_back(tmpl::Map{{"Series", s.Series}, {"Exts", std::move(rows)}});
  }
  tmpl::List defaults;
  for (const auto& d : v.Defaults)
    defaults.emplace_back(tmpl::Map{{"Series", d.Series}, {"Ini", d.Ini}});
  return tmpl::Map{{"Connected", v.Connected},
                   {"ConnectState", v.ConnectState},
                   {"ConnectErr", v.ConnectErr},
                   {"RepoBase", v.RepoBase},
                   {"RepoOwner", v.RepoOwner},
                   {"RepoDist", v.RepoDist},
                   {"RepoComp", v.RepoComp},
                   {"Error", v.Error},
                   {"Versions", std::move(versions)},
                   {"ActiveTab", v.ActiveTab},
                   {"ExtSeries", std::move(exts)},
                   {"Defaults", std::move(defaults)},
                   {"DefVersion", v.DefVersion},
                   {"InstalledSeries", strings(v.InstalledSeries)},
                   {"DefUpload", v.DefUpload},
                   {"DefPost", v.DefPost},
                   {"DefMemory", v.DefMemory},
                   {"DefMaxInputTime", v.DefMaxInputTime},
                   {"DefOpcache", v.DefOpcache},
                   {"DefMaxChildren", v.DefMaxChildren},
                   {"DefErrorReporting", v.DefErrorReporting},
                   {"DefCharset", v.DefCharset},
                   {"DefTimezone", v.DefTimezone},
                   {"DefDisplayErrors", v.DefDisplayErrors},
                   {"ShowHandlers", v.ShowHandlers},
                   {"PHPCGIEnabled", v.PHPCGIEnabled},
                   {"PHPITKEnabled", v.PHPITKEnabled},
                   {"ModPHPVersion", v.ModPHPVersion},
                   {"ModPHPVersions", strings(v.ModPHPVersions)},
                   {"CurrentMPM", v.CurrentMPM},
                   {"JobID", v.JobID},
                   {"JobTitle", v.JobTitle},
                   {"ExtActive", v.ExtActive},
                   {"DefActive", v.DefActive}};
}

// The configuration and registry are captured by reference, and jobs keep copies of the returned
// object, so both must outlive every such copy. The two callbacks are moved in and owned by the
// result.
PHPOps PHPOps::Host(config::Store& cfg, php::Manager& registry,
                    std::function<base::Result<void>(base::Writer&)> applyWeb,
                    std::function<void(base::Writer&)> refreshCages) {
  PHPOps o;
  o.connected = [&registry] { return registry.Connected(); };
  o.connect = [&registry](base::Writer& log) { return registry.Connect(log); };
  o.available = [&registry] { return registry.Available(); };
  o.install = [&registry](const std::string& pkg, base::Writer& log) {
    return registry.Install(pkg, log);
  };
  o.uninstall = [&registry](const std::string& pkg, base::Writer& log) {
    return registry.Uninstall(pkg, log);
  };
  o.applyWeb = std::move(applyWeb);
  o.wrappers = [&cfg](base::Writer& log) { installPHPCLIWrappers(cfg, log); };
  o.refreshCages = std::move(refreshCages);
  return o;
}

// Makes the posted choice the complete new state of the series. One extension that cannot be
// switched is logged and the others still go ahead; only an uninstalled series fails the call.
base::Result<void> applyPHPServerExts(state::Store& store, const std::string& series,
                                      const std::set<std::string>& ticked,
                                      const std::vector<std::string>& allowed, base::Writer& log) {
  auto b = php::ResolveBuild(series);
  if (!b) return base::Err("PHP {} not installed", series);
  std::vector<std::string> shipped = php::AvailableExtensions(*b);
  // Walks the shipped extensions rather than the ticks, so that unticked ones are switched off.
  // With a, b and c shipped and only b ticked, a and c go off and b on; a ticked name that the
  // build does not ship never reaches EnableServer.
  for (const std::string& ext : shipped) {
    if (auto r = php::EnableServer(*b, ext, ticked.contains(ext)); !r) {
      say(log, fmt::format("!! {}: {}\n", ext, r.error().message()));
    }
  }
  // Keeps the posted order but drops unknown and repeated names: with a and b shipped, the input
  // b, x, b, a is stored as b, a.
  phpAllowedRec rec;
  for (const std::string& name : allowed) {
    bool ships = std::find(shipped.begin(), shipped.end(), name) != shipped.end();
    bool twice = std::find(rec.Allowed.begin(), rec.Allowed.end(), name) != rec.Allowed.end();
    if (ships && !twice) rec.Allowed.push_back(name);
  }
  base::Ignore(state::Save(store, kPHPExtKind, series, rec));
  say(log, fmt::format("==> PHP {}: {} extension(s) enabled server-wide\n", series, ticked.size()));
  // The restart comes after the extension changes, since PHP reads its extension settings when a
  // master starts.
  phpfpm::Manager().RestartSeries(series, log);
  say(log, "==> done\n");
  return {};
}

// If the text cannot be written, TRY returns the error before the restart, so the running masters
// are left alone.
base::Result<void> applyPHPDefaultsIni(const std::string& series, const std::string& text,
                                       base::Writer& log) {
  auto b = php::ResolveBuild(series);
  if (!b) return base::Err("PHP {} not installed", series);
  TRY(php::WriteServerIni(*b, text));
  say(log, fmt::format("==> PHP {} default directives saved\n", series));
  phpfpm::Manager().RestartSeries(series, log);
  say(log, "==> done\n");
  return {};
}

// Works from the builds installed at the moment of the call, which is why the install and
// uninstall jobs run it again after changing them. A failure is only logged, so the caller's
// remaining steps still run.
void installPHPCLIWrappers(const config::Store& cfg, base::Writer& log) {
  std::vector<php::CLIVersion> versions;
  for (const php::Build& b : installedBuilds()) versions.push_back({b.Series, b.Dir, b.CLI});
  if (auto r = php::InstallCLIWrappers(versions, cfg.Get()->Web.PHP.DefaultVersion, log); !r) {
    say(log, fmt::format("!! php CLI wrappers: {}\n", r.error().message()));
  }
}

// A failed query, empty output and the "no path found" message all count as not owned.
bool pkgOwnsPath(const std::string& path) {
  auto out = system::RunOutput("dpkg-query", {"-S", path});
  return out && !base::TrimSpace(*out).empty() && out->find("no path found") == std::string::npos;
}

// Removes a build directory that no package owns, but only if an owned build of the same series
// remains. With two builds of 8.2 of which one is owned, the other goes; if neither is owned, both
// stay. Root and ownership test are parameters, so the rule can run on any directory; unmount may
// be empty.
void pruneOrphanPHPIn(const std::string& root, const std::function<bool(const std::string&)>& owns,
                      base::Writer& log,
                      const std::function<void(const std::string& build, base::Writer&)>& unmount) {
  std::vector<std::string> builds;
  std::error_code ec;
  // With the error code overloads a missing root does not throw. It gives no entries and ends in
  // the same message as an empty directory.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) builds.push_back(it->path().filename().string());
  }
  // Directory iteration has no defined order; sorting keeps the log and the order of removal
  // stable.
  std::sort(builds.begin(), builds.end());
  if (builds.empty()) {
    say(log, "no PHP builds present\n");
    return;
  }
  // Ownership is settled for all builds before anything is removed, because an orphan can sort
  // ahead of the owned build that makes its removal possible.
  std::set<std::string> owned, ownedSeries;
  for (const std::string& b : builds) {
    if (owns(root + "/" + b)) {
      owned.insert(b);
      ownedSeries.insert(php::SeriesOfBuildDir(b));
    }
  }
  int removed = 0, kept = 0;
  for (const std::string& b : builds) {
    if (owned.contains(b)) continue;
    std::string series = php::SeriesOfBuildDir(b);
    // A directory name that yields no series is kept as well, since nothing shows that another
    // build replaces it.
    if (series.empty() || !ownedSeries.contains(series)) {
      say(log, fmt::format("!! keeping {} — no package-owned build for series {} (removing could "
                           "break its sites)\n",
                           b, series));
      ++kept;
      continue;
    }
    say(log, fmt::format("==> pruning superseded PHP build {} (series {} still served by an owned "
                         "build)\n",
                         b, series));
    // A cage still bound to the build would keep its files busy and its PHP pointing at it.
    if (unmount) unmount(b, log);
    // A fresh error code for each build: a failed removal is logged and the loop goes on. Such a
    // build is counted neither as removed nor as kept, and owned builds are not in the totals
    // either.
    std::error_code rm;
    fs::remove_all(fs::path(root) / b, rm);
    if (rm) {
      say(log, fmt::format("!! remove {}: {}\n", b, rm.message()));
      continue;
    }
    ++removed;
  }
  say(log, fmt::format("==> PHP prune complete: removed {}, kept {}\n", removed, kept));
}

// Applies the pruning rule to the real build root, with dpkg as the judge of ownership and the
// jail's unmount run before each removal.
void pruneOrphanPHP(base::Writer& log) {
  pruneOrphanPHPIn(
      std::string(php::kBuildRoot), pkgOwnsPath, log,
      [](const std::string& build, base::Writer& w) { jail::UnmountPHPVersion(build, w); });
}

// Switches the extensions on for each installed build that ships them and skips those it lacks. No
// master is restarted here, so one that is already running does not pick up the change from this
// call.
void enablePHPPostgres(base::Writer& log) {
  for (const php::Build& b : installedBuilds()) {
    std::vector<std::string> shipped = php::AvailableExtensions(b);
    for (const char* ext : {"pdo_pgsql", "pgsql"}) {
      if (std::find(shipped.begin(), shipped.end(), ext) == shipped.end()) continue;
      base::Ignore(php::EnableServer(b, ext, true));
      say(log, fmt::format("==> enabled {} in PHP {}\n", ext, b.Series));
    }
  }
}

// Does nothing when the repository is already connected or when its address or owner is not set.
// Otherwise it makes a single attempt whose result and log are discarded.
void phpAutoConnect(config::Store& cfg, php::Manager& registry) {
  auto c = cfg.Get()->PHPRepo;
  if (c.Connected || c.BaseURL.empty() || c.Owner.empty()) return;
  base::StringWriter discard;
  base::Ignore(registry.Connect(discard));
}

// The wrappers are written on the calling thread, while the connection attempt runs on its own so
// that startup does not wait for it. Nothing joins the detached thread, so cfg and registry must
// stay alive for as long as it may run.
void startPHPServices(config::Store& cfg, php::Manager& registry) {
  base::StringWriter discard;
  installPHPCLIWrappers(cfg, discard);
  std::thread([&cfg, &registry] { phpAutoConnect(cfg, registry); }).detach();
}

// Lists each installed build with its shipped extensions. The builds are put in order of their
// series text, replacing the order of the FPM list, and the first one becomes the tab opened by
// default.
std::vector<PHPExtSeries> PHPPage::buildPHPExt() {
  std::vector<php::Build> builds = installedBuilds();
  std::sort(builds.begin(), builds.end(),
            [](const php::Build& a, const php::Build& b) { return a.Series < b.Series; });
  std::vector<PHPExtSeries> out;
  for (const php::Build& b : builds) {
    PHPExtSeries s{.Series = b.Series, .Exts = {}};
    std::set<std::string> on = php::ServerEnabled(b);
    std::set<std::string> allowed = phpAllowed(deps.store, b.Series);
    // The two flags are independent: an extension can be open to accounts while it is off
    // server-wide, and the other way round.
    for (const std::string& ext : php::AvailableExtensions(b)) {
      s.Exts.push_back({ext, on.contains(ext), allowed.contains(ext)});
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Uses the same builds and the same order as buildPHPExt, because handlePHP checks the open tab of
// both sections against one list taken from the extension series.
std::vector<PHPDefaults> PHPPage::buildPHPDefaults() {
  std::vector<php::Build> builds = installedBuilds();
  std::sort(builds.begin(), builds.end(),
            [](const php::Build& a, const php::Build& b) { return a.Series < b.Series; });
  std::vector<PHPDefaults> out;
  for (const php::Build& b : builds) out.push_back({b.Series, php::ReadServerIni(b)});
  return out;
}

// Fills the version table from the registry's offer. If that cannot be read, the error goes into
// the view and the table stays empty, so the rest of the page still renders.
void PHPPage::fillPHPVersions(PHPView& v) {
  auto offer = deps.ops.available();
  if (!offer) {
    v.Error = "Could not read the registry index: " + offer.error().message();
    return;
  }
  for (const php::Version& p : *offer) {
    PHPVersionRow row{.Series = p.Series,
                      .Variant = p.Variant,
                      .Version = p.Version,
                      .Package = p.Package,
                      .InstalledVersion = p.InstalledVersion,
                      .Installed = p.Installed,
                      .Upgradable = p.Upgradable,
                      .HasLog = deps.jobs.HasRefLog(p.Package),
                      .Running = false,
                      .RunningJob = ""};
    // Jobs are found by package name, the reference under which both installs and removals are
    // started, so either kind marks the row as running.
    if (auto running = deps.jobs.RunningRef(p.Package)) {
      row.Running = true;
      row.RunningJob = *running;
    }
    v.Versions.push_back(std::move(row));
  }
}

void PHPPage::handlePHP(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  if (r.Method == "POST") {
    if (!r.ParseForm()) return httpd::Error(w, "bad form", 400);
    std::string action = r.FormValue("action");
    // Whichever call returns true has already written the response, so nothing may be rendered
    // after it. An unknown action falls through and gets the ordinary page.
    if (phpRepoAction(w, r, action) || phpJobAction(w, r, action)) return;
  }
  auto cfg = deps.cfg.Get();
  PHPView v;
  v.Connected = deps.ops.connected();
  if (!v.Connected) {
    // The newest attempt tells whether one is under way or why the last one failed.
    for (const job::Info& j : deps.jobs.AllJobs()) {
      // The loop stops at the first title that matches, so it relies on AllJobs listing the newest
      // job first. An attempt that finished without an error leaves the state empty.
      if (j.Title != kConnectTitle) continue;
      if (j.Finished.IsZero()) {
        v.ConnectState = "connecting";
      } else if (j.Result == "error") {
        v.ConnectState = "failed";
        v.ConnectErr = j.Err;
      }
      break;
    }
  }
  v.RepoBase = cfg->PHPRepo.BaseURL;
  v.RepoOwner = cfg->PHPRepo.Owner;
  v.RepoDist = cfg->PHPRepo.Distribution;
  v.RepoComp = cfg->PHPRepo.Component;
  std::string jobID(base::TrimSpace(r.URL.Query().Get("job")));
  // An empty or unknown job ID is not an error; the page just shows no job.
  if (auto j = jobID.empty() ? nullptr : deps.jobs.Get(jobID)) {
    v.JobID = j->ID;
    v.JobTitle = j->Title;
  }
  // The registry is asked only when connected; otherwise the version table stays empty.
  if (v.Connected) fillPHPVersions(v);
  std::string tab = r.URL.Query().Get("tab");
  // Only known tab names pass; anything else in the query opens the versions tab.
  v.ActiveTab = tab == "extensions" || tab == "defaults" || tab == "handlers" ? tab : "versions";
  v.ExtSeries = buildPHPExt();
  v.Defaults = buildPHPDefaults();
  // Comes straight from the FPM list, so it can hold a series whose build does not resolve. The
  // tab list below is limited to those that do.
  v.InstalledSeries = phpfpm::InstalledSeries();
  std::vector<std::string> listed;
  for (const auto& s : v.ExtSeries) listed.push_back(s.Series);
  v.ExtActive = firstOr(r.URL.Query().Get("ext"), listed);
  v.DefActive = firstOr(r.URL.Query().Get("def"), listed);
  const config::PHPHandlers& h = cfg->Web.PHP;
  v.DefVersion = h.DefaultVersion;
  v.DefUpload = num(h.Defaults.UploadMaxMB);
  v.DefPost = num(h.Defaults.PostMaxMB);
  v.DefMemory = num(h.Defaults.MemoryLimitMB);
  v.DefMaxInputTime = num(h.Defaults.MaxInputTime);
  v.DefOpcache = num(h.Defaults.OpcacheRevalidate);
  v.DefMaxChildren = num(h.Defaults.FPMMaxChildren);
  v.DefErrorReporting = h.Defaults.ErrorReporting;
  v.DefCharset = h.Defaults.DefaultCharset;
  v.DefTimezone = h.Defaults.DateTimezone;
  v.DefDisplayErrors = h.Defaults.DisplayErrors;
  v.ShowHandlers = deps.webServers.ApacheInstalled();
  v.PHPCGIEnabled = h.CGIEnabled;
  v.PHPITKEnabled = h.ITKEnabled;
  v.ModPHPVersion = h.ModPHPVersion;
  // These lookups run only when their tab is open and Apache is installed. Both callbacks are
  // optional, and an unset one leaves its field empty.
  if (v.ShowHandlers && v.ActiveTab == "handlers") {
    if (deps.modPHPVersions) v.ModPHPVersions = deps.modPHPVersions();
    if (deps.currentMPM) v.CurrentMPM = deps.currentMPM();
  }
  page.Title = "PHP";
  page.Body = ToValue(v);
  deps.kit.render(w, "php", page);
}

// Returns the ID of the job that is already running for the package, if there is one, so a second
// click follows the first install. Removals use the same reference, so a running removal is
// returned too.
std::string PHPPage::startPHPInstallJob(const std::string& pkg) {
  if (auto running = deps.jobs.RunningRef(pkg)) return *running;
  PHPOps ops = deps.ops;
  auto j =
      deps.jobs.StartRef("Install " + pkg, pkg, [ops, pkg](job::Job& log) -> base::Result<void> {
        // A failed install ends the job here. The build can be resolved only afterwards, when its
        // files are present; default extensions, cages and command line wrappers follow, and the
        // web configuration comes last and decides the job's result.
        TRY(ops.install(pkg, log));
        if (auto b = php::ResolveBuild(php::SeriesOfPackage(pkg))) php::EnableDefaults(*b, &log);
        if (ops.refreshCages) ops.refreshCages(log);
        ops.wrappers(log);
        return ops.applyWeb(log);
      });
  return j->ID;
}

// Returns true once it has written a response, and false without touching w if the action is not
// one of its own.
bool PHPPage::phpRepoAction(httpd::ResponseWriter& w, httpd::Request& r,
                            const std::string& action) {
  std::string pkg(base::TrimSpace(r.FormValue("package")));
  if (action == "connect") {
    std::string base(base::TrimSpace(r.FormValue("base_url"))),
        owner(base::TrimSpace(r.FormValue("owner"))),
        dist(base::TrimSpace(r.FormValue("distribution"))),
        comp(base::TrimSpace(r.FormValue("component")));
    // All fields change in one update, and the token is emptied with them, so no earlier token
    // stays beside a new address. A field missing from the form is stored as empty.
    base::Ignore(deps.cfg.Update([&](config::Config& c) {
      c.PHPRepo.BaseURL = base;
      c.PHPRepo.Owner = owner;
      c.PHPRepo.Distribution = dist;
      c.PHPRepo.Component = comp;
      c.PHPRepo.Token.clear();
    }));
    PHPOps ops = deps.ops;
    auto j =
        deps.jobs.StartRef(kConnectTitle, kLane, [ops](job::Job& log) { return ops.connect(log); });
    jobResponse(w, r, j->ID, "/app/php?job=" + j->ID);
    return true;
  }
  if (action == "install") {
    std::string id = startPHPInstallJob(pkg);
    jobResponse(w, r, id, "/app/php?job=" + id);
    return true;
  }
  if (action == "uninstall") {
    std::string id;
    // A series that sites run on stays: without it their pools are gone and the web server
    // answers them with bare gateway errors.
    std::string series = php::SeriesOfPackage(pkg);
    std::vector<std::string> used = sitesOnPHPSeries(deps.store, series);
    // A job already running for the package takes precedence over the check for sites, so the
    // answer then follows that job.
    if (auto running = deps.jobs.RunningRef(pkg)) {
      id = *running;
    } else if (!used.empty()) {
      std::string refused =
          fmt::format("PHP {} is used by {} site(s): {} — move them to another PHP version first",
                      series, used.size(), fmt::join(used, ", "));
      // The refusal is delivered as a job that fails at once, so the page shows it the same way as
      // the outcome of a real removal. It is started without the package reference and so does not
      // pass for a running job of that package.
      id = deps.jobs
               .Start(
                   "Remove " + pkg,
                   [refused](job::Job&) -> base::Result<void> { return base::Err("{}", refused); })
               ->ID;
    } else {
      PHPOps ops = deps.ops;
      id = deps.jobs
               .StartRef("Remove " + pkg, pkg,
                         [ops, pkg](job::Job& log) -> base::Result<void> {
                           // The wrappers are rewritten only after a successful removal, so they
                           // no longer cover the removed build.
                           TRY(ops.uninstall(pkg, log));
                           ops.wrappers(log);
                           return {};
                         })
               ->ID;
    }
    jobResponse(w, r, id, "/app/php?job=" + id);
    return true;
  }
  return false;
}

// Handles the actions that save settings, under the same contract as phpRepoAction: true means the
// response has been written.
bool PHPPage::phpJobAction(httpd::ResponseWriter& w, httpd::Request& r, const std::string& action) {
  std::string series(base::TrimSpace(r.FormValue("series")));
  if (action == "ext-save") {
    std::vector<std::string> enabled = formValues(r, "enabled");
    std::set<std::string> ticked(enabled.begin(), enabled.end());
    std::vector<std::string> allowed = formValues(r, "allowed");
    // The job captures this pointer by value instead of the page itself, so the store must outlive
    // the job.
    state::Store* store = &deps.store;
    auto j = deps.jobs.StartRef("Apply PHP " + series + " extensions", kLane,
                                [store, series, ticked, allowed](job::Job& log) {
                                  return applyPHPServerExts(*store, series, ticked, allowed, log);
                                });
    jobResponse(w, r, j->ID,
                "/app/php?tab=extensions&ext=" + httpd::QueryEscape(series) + "&job=" + j->ID);
    return true;
  }
  if (action == "defaults-save") {
    // The text is copied into the job, which writes it later, when the request may be gone.
    std::string text = r.FormValue("ini");
    auto j = deps.jobs.StartRef(
        "Apply PHP " + series + " default directives", kLane,
        [series, text](job::Job& log) { return applyPHPDefaultsIni(series, text, log); });
    jobResponse(w, r, j->ID,
                "/app/php?tab=defaults&def=" + httpd::QueryEscape(series) + "&job=" + j->ID);
    return true;
  }
  if (action == "site-defaults-save") {
    // Repacks the request into the form type that ParsePHP takes, with repeated values kept, so
    // the server-wide defaults go through the site form's own parser.
    site::Form form;
    for (const auto& [k, vals] : r.Form.Map()) {
      for (const auto& val : vals) form.Add(k, val);
    }
    model::PHPSettings defaults = site::ParsePHP(form);
    std::string version(base::TrimSpace(r.FormValue("default_version")));
    // Saved during the request, not in the job: if it fails, the answer is a 500 and no job
    // starts. True is still returned then, because the response has been written.
    auto saved = deps.cfg.Update([&](config::Config& c) {
      c.Web.PHP.DefaultVersion = version;
      c.Web.PHP.Defaults = defaults;
    });
    if (!saved) {
      httpd::Error(w, "could not save defaults", 500);
      return true;
    }
    PHPOps ops = deps.ops;
    // The new defaults are already stored at this point; the job only carries them into the web
    // configuration.
    auto j = deps.jobs.StartRef("Apply PHP defaults", kLane, [ops](job::Job& log) {
      say(log, "==> saved server-wide PHP defaults\n");
      return ops.applyWeb(log);
    });
    jobResponse(w, r, j->ID, "/app/php?tab=defaults&job=" + j->ID);
    return true;
  }
  return false;
}

}  // namespace panel::server
