/*
 * Serves the applications page, where runtimes are switched on or off and their series installed,
 * updated or removed. A GET gathers the config, the catalog and the sites in use into an
 * ApplicationsView, which ToValue turns into template data. A POST goes to applicationsAction,
 * whose helpers either write the response themselves or leave an address for handleApplications to
 * answer with. The switches save the config and then start a governance job, while installs and
 * removals run as jobs that change the runtime on disk before the config.
 */
#include "internal/server/apps/applications.h"

#include <fmt/format.h>

#include <utility>

#include "internal/appsvc/unit.h"
#include "internal/base/go_format.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"

namespace panel::server {

namespace {

constexpr std::string_view kApplications = "/app/applications";
constexpr std::string_view kCatalogErr =
    "Couldn't reach the version catalog — check outbound network, then Refresh.";

tmpl::List textList(const std::vector<std::string>& v) { return tmpl::List(v.begin(), v.end()); }

// A catalog row whose series no site uses still gets an InUse key, with an empty list. InUseApps
// counts Affected, which is narrowed by deps.allowed, so the rows' InUse lists together may name
// more sites.
tmpl::Value runtimeValue(const RuntimeView& v) {
  tmpl::List installed, rows;
  for (const auto& s : v.Installed)
    installed.push_back(tmpl::Map{{"Series", s.Series}, {"Patch", s.Patch}});
  for (const auto& c : v.Catalog) {
    auto used = v.SeriesInUse.find(c.Series);
    rows.push_back(
        tmpl::Map{{"Series", c.Series},
                  {"Label", c.Label},
                  {"LatestPatch", c.LatestPatch},
                  {"InstalledPatch", c.InstalledPatch},
                  {"UpdateAvail", c.UpdateAvail},
                  {"InUse", used == v.SeriesInUse.end() ? tmpl::List{} : textList(used->second)}});
  }
  return tmpl::Map{{"Name", v.Name},
                   {"Key", v.Key},
                   {"Enabled", v.Enabled},
                   {"Installed", std::move(installed)},
                   {"Catalog", std::move(rows)},
                   {"CatalogErr", v.CatalogErr},
                   {"InUseApps", int64_t(v.Affected.size())},
                   {"Affected", textList(v.Affected)}};
}

std::vector<std::string> domains(const std::vector<model::Site>& sites) {
  std::vector<std::string> out;
  for (const auto& s : sites) out.push_back(s.Domain);
  return out;
}

}  // namespace

tmpl::Value ToValue(const ApplicationsView& v) {
  return tmpl::Map{{"Enabled", v.Enabled},
                   {"ActiveTab", v.ActiveTab},
                   {"Python", runtimeValue(v.Python)},
                   {"Node", runtimeValue(v.Node)},
                   {"InUseTotal", int64_t(v.AffectedAll.size())},
                   {"AffectedAll", textList(v.AffectedAll)},
                   {"Error", v.Error},
                   {"JobID", v.JobID},
                   {"JobTitle", v.JobTitle}};
}

// Gives one row per catalog entry in catalog order, followed by the recorded series the catalog
// lacks. With catalog 3.13, 3.12 and records 3.12, 3.9 the rows are 3.13, 3.12, 3.9.
std::vector<CatalogSeries> mergeCatalog(std::string_view key,
                                        const std::vector<appruntime::Series>& catalog,
                                        const std::vector<config::InstalledSeries>& recorded) {
  std::vector<CatalogSeries> out;
  auto recordOf = [&](const std::string& series) -> const config::InstalledSeries* {
    for (const auto& r : recorded) {
      if (r.Series == series) return &r;
    }
    return nullptr;
  };
  for (const auto& s : catalog) {
    CatalogSeries row{.Series = s.Series, .Label = s.Series, .LatestPatch = s.LatestPatch};
    if (key == "node" && !s.LTS.empty()) row.Label = s.Series + " · LTS " + s.LTS;
    if (const auto* r = recordOf(s.Series)) {
      row.InstalledPatch = r->Patch;
      // A record without a patch offers no update, as there is nothing to compare. Recorded 3.12.4
      // against a latest 3.12.7 offers one.
      row.UpdateAvail = !r->Patch.empty() && appruntime::less(r->Patch, s.LatestPatch);
    }
    out.push_back(std::move(row));
  }
  // Keeps an installed series on the page when the catalog has dropped it or is empty, so it can
  // still be removed. Its own patch stands in as the latest, so no update is offered.
  for (const auto& r : recorded) {
    bool listed = false;
    for (const auto& s : catalog) listed = listed || s.Series == r.Series;
    if (listed) continue;
    out.push_back(CatalogSeries{.Series = r.Series,
                                .Label = r.Series,
                                .LatestPatch = r.Patch,
                                .InstalledPatch = r.Patch,
                                .UpdateAvail = false});
  }
  return out;
}

// Affected holds the sites of this runtime that deps.allowed accepts, while SeriesInUse groups the
// runtime's sites by series without that filter. The catalog is read without a refresh and only
// for an enabled runtime; a disabled one has no catalog rows.
RuntimeView ApplicationsPage::runtimeView(const std::string& key, const std::string& name, bool on,
                                          const std::vector<config::InstalledSeries>& recorded) {
  RuntimeView v{.Name = name, .Key = key, .Enabled = on, .Installed = recorded};
  v.Affected = domains(deps.governance.affectedApps(
      [&](const model::Site& s) { return s.App.Runtime == key && deps.allowed(s); }));
  for (const auto& s :
       deps.governance.affectedApps([&](const model::Site& s) { return s.App.Runtime == key; })) {
    v.SeriesInUse[s.App.Series].push_back(s.Domain);
  }
  if (on) {
    auto cat = deps.catalogs.Catalog(key, false);
    if (!cat.err && cat.list.empty()) v.CatalogErr = std::string(kCatalogErr);
    v.Catalog = mergeCatalog(key, cat.list, recorded);
  }
  return v;
}

// A tab other than node, including an empty one, opens the Python tab. cfg stays in a local
// because apps refers into it, and both runtimes are read from that same config.
ApplicationsView ApplicationsPage::applicationsView(std::string_view tab, std::string notice) {
  auto cfg = deps.cfg.Get();
  const auto& apps = cfg->Applications;
  ApplicationsView v;
  v.Enabled = apps.Enabled;
  v.ActiveTab = tab == "node" ? "node" : "python";
  v.Python = runtimeView("python", "Python", apps.Python.Enabled, apps.Python.Series);
  v.Node = runtimeView("node", "Node.js", apps.Node.Enabled, apps.Node.Series);
  v.Error = std::move(notice);
  v.AffectedAll = domains(deps.governance.affectedApps(deps.allowed));
  return v;
}

void ApplicationsPage::renderApplications(httpd::ResponseWriter& w, std::string_view tab,
                                          std::string notice, web::Page page) {
  page.Body = ToValue(applicationsView(tab, std::move(notice)));
  deps.kit.render(w, "applications", page);
}

void ApplicationsPage::handleApplications(httpd::ResponseWriter& w, httpd::Request& r,
                                          web::Page page) {
  if (r.Method == "POST") {
    // An empty return means the action has already written its response, so nothing more may be
    // written here.
    std::string to = applicationsAction(w, r, page);
    if (!to.empty()) jobResponseURL(w, r, "", to);
    return;
  }
  ApplicationsView v = applicationsView(r.URL.Query().Get("tab"), "");
  if (std::string id = r.URL.Query().Get("job"); !id.empty()) {
    if (auto j = deps.jobs.Get(id)) {
      v.JobID = id;
      v.JobTitle = j->Info().Title;
    }
  }
  page.Body = ToValue(v);
  deps.kit.render(w, "applications", page);
}

std::string ApplicationsPage::applicationsAction(httpd::ResponseWriter& w, httpd::Request& r,
                                                 const web::Page& page) {
  std::string rt = r.PostFormValue("rt");
  // Another value becomes empty, which the branches below take as no runtime: a posted php gives
  // the address without a tab, the runtime switch and the refresh do nothing, and install and
  // remove start a job that fails with a message.
  if (!rt.empty() && rt != "node" && rt != "python") rt.clear();
  std::string address = std::string(kApplications) + (rt.empty() ? "" : "?tab=" + rt);
  std::string action = r.PostFormValue("action");
  if (action == "install-series" || action == "update-series") {
    jobInstallSeries(w, r, rt, address);
    return "";
  }
  if (action == "remove-series") {
    jobRemoveSeries(w, r, rt, address, page);
    return "";
  }
  if (action == "toggle-master") return toggleMasterAction(w, r, page) ? "" : address;
  if (action == "toggle-runtime") return toggleRuntimeAction(w, r, rt, page) ? "" : address;
  if (action == "refresh-catalog" && !rt.empty()) (void)deps.catalogs.Catalog(rt, true);
  return address;
}

// Flips the switch away from its stored value; the form does not say which way. Returns true once
// it has rendered the page with a message, false when the caller should go on to the address.
// Turning off asks for the password only if an allowed site is affected.
bool ApplicationsPage::toggleMasterAction(httpd::ResponseWriter& w, httpd::Request& r,
                                          const web::Page& page) {
  if (deps.cfg.Get()->Applications.Enabled) {
    auto affected = deps.governance.affectedApps(deps.allowed);
    if (!affected.empty()) {
      if (std::string msg = confirmAdminPassword(r, page, deps.checkPassword); !msg.empty()) {
        renderApplications(w, "", msg, page);
        return true;
      }
    }
    // Saved before the job starts, so a failed save leaves the applications untouched and starts
    // no job.
    if (auto saved = deps.cfg.Update([](config::Config& c) { c.Applications.Enabled = false; });
        !saved) {
      renderApplications(w, "", saved.error().message(), page);
      return true;
    }
    deps.governance.startGovernJob("Disable applications", std::move(affected), true);
    return false;
  }
  if (auto saved = deps.cfg.Update([](config::Config& c) { c.Applications.Enabled = true; });
      !saved) {
    renderApplications(w, "", saved.error().message(), page);
    return true;
  }
  deps.governance.startGovernJob(
      "Re-enable applications",
      deps.governance.affectedApps(deps.governance.reenableCandidates("")), false);
  return false;
}

// Works like toggleMasterAction for a single runtime, with the same meaning of the return value.
// Without a runtime it changes nothing and the caller goes on to the address.
bool ApplicationsPage::toggleRuntimeAction(httpd::ResponseWriter& w, httpd::Request& r,
                                           const std::string& rt, const web::Page& page) {
  if (rt.empty()) return false;
  std::string name = appruntime::DisplayName(rt);
  auto cfg = deps.cfg.Get();
  bool on = rt == "node" ? cfg->Applications.Node.Enabled : cfg->Applications.Python.Enabled;
  auto set = [&](bool value) {
    return deps.cfg.Update(
        [&](config::Config& c) { appruntime::runtimePtrOf(c, rt).Enabled = value; });
  };
  if (on) {
    auto affected = deps.governance.affectedApps(
        [&](const model::Site& s) { return s.App.Runtime == rt && deps.allowed(s); });
    if (!affected.empty()) {
      if (std::string msg = confirmAdminPassword(r, page, deps.checkPassword); !msg.empty()) {
        renderApplications(w, rt, msg, page);
        return true;
      }
    }
    if (auto saved = set(false); !saved) {
      renderApplications(w, rt, saved.error().message(), page);
      return true;
    }
    deps.governance.startGovernJob("Disable " + name + " applications", std::move(affected), true);
    return false;
  }
  if (auto saved = set(true); !saved) {
    renderApplications(w, rt, saved.error().message(), page);
    return true;
  }
  deps.governance.startGovernJob(
      "Re-enable " + name + " applications",
      deps.governance.affectedApps(deps.governance.reenableCandidates(rt)), false);
  return false;
}

// Called by the install job once the new patch is recorded. A failed restart is written to the log
// and the loop goes on, so it does not fail the install.
void ApplicationsPage::restartAppsOnSeries(const std::string& rt, const std::string& series,
                                           base::Writer& log) const {
  std::string name = appruntime::DisplayName(rt);
  for (const auto& s : deps.governance.affectedApps([&](const model::Site& s) {
         return s.App.Runtime == rt && s.App.Series == series && s.AppReady() && deps.allowed(s);
       })) {
    base::Ignore(
        log.Write(fmt::format("==> restarting {} to pick up {} {}\n", s.Domain, name, series)));
    if (auto r = appsvc::Control(s.Owner, s.ID, "restart", log); !r)
      base::Ignore(log.Write(fmt::format("!! {}: {}\n", s.Domain, r.error().message())));
  }
}

void ApplicationsPage::jobInstallSeries(httpd::ResponseWriter& w, httpd::Request& r,
                                        const std::string& rt, const std::string& address) {
  std::string series = r.PostFormValue("series");
  std::string name = appruntime::DisplayName(rt);
  std::optional<appruntime::Series> found;
  if (!rt.empty()) {
    // The first pass takes the catalog without a refresh, and the second asks for one only if the
    // series was not found. found keeps its own copy of the entry for the job.
    for (bool refresh : {false, true}) {
      for (const auto& s : deps.catalogs.Catalog(rt, refresh).list) {
        if (s.Series == series) found = s;
      }
      if (found) break;
    }
  }
  std::shared_ptr<job::Job> j;
  // A series that was not found still gets a job, one that fails with the message, so the page
  // reports it like a failed install.
  if (!found) {
    std::string msg =
        fmt::format("{} series {} isn't in the catalog — click “Refresh catalog” and try again.",
                    name, base::Quote(series));
    j = deps.jobs.Start("Install " + name + " " + series,
                        [msg](job::Job&) -> base::Result<void> { return base::Err("{}", msg); });
  } else {
    std::string root = deps.cfg.Get()->Path("runtimes");
    j = deps.jobs.StartRef(
        fmt::format("Install {} {}", name, found->LatestPatch), "runtimes",
        [this, root, rt, s = *found](job::Job& log) -> base::Result<void> {
          // The patch is recorded only after the install succeeded, and the restarts come last so
          // that applications start with the new patch in place. The job uses this, so the page
          // object must outlive it.
          TRY(appruntime::Install(root, rt, log, s.Series, s.LatestPatch, s.URL, s.SumsURL));
          TRY(deps.cfg.Update([&](config::Config& c) {
            appruntime::recordSeries(c, rt, s.Series, s.LatestPatch);
          }));
          restartAppsOnSeries(rt, s.Series, log);
          return {};
        });
  }
  // The address may already carry a query: after ?tab=node the job is added as &job=, without a
  // tab as ?job=.
  std::string sep = address.find('?') == std::string::npos ? "?" : "&";
  jobResponse(w, r, j->ID, address + sep + "job=" + j->ID);
}

void ApplicationsPage::jobRemoveSeries(httpd::ResponseWriter& w, httpd::Request& r,
                                       const std::string& rt, const std::string& address,
                                       const web::Page& page) {
  std::string series = r.PostFormValue("series");
  std::string name = appruntime::DisplayName(rt);
  std::string title = fmt::format("Remove {} {}", name, series);
  std::string sep = address.find('?') == std::string::npos ? "?" : "&";
  // Unlike the lists of the switches, this one is not narrowed by deps.allowed, because the
  // removal takes the runtime from every site on the series.
  auto affected = deps.governance.affectedApps(
      [&](const model::Site& s) { return s.App.Runtime == rt && s.App.Series == series; });
  std::string refused;
  // The series is validated before the password is asked for and before it reaches
  // appruntime::Remove. A series no site uses needs no password.
  if (rt.empty() || !appruntime::validVersion(series)) {
    refused = fmt::format("invalid series {}", base::Quote(series));
  } else if (!affected.empty()) {
    refused = confirmAdminPassword(r, page, deps.checkPassword);
  }
  if (!refused.empty()) {
    auto j = deps.jobs.Start(
        title, [refused](job::Job&) -> base::Result<void> { return base::Err("{}", refused); });
    return jobResponse(w, r, j->ID, address + sep + "job=" + j->ID);
  }
  // Stays empty when the config has no record of the series; the removal is attempted all the
  // same.
  std::string patch;
  auto cfg = deps.cfg.Get();
  const auto& list = rt == "node" ? cfg->Applications.Node.Series : cfg->Applications.Python.Series;
  for (const auto& s : list) {
    if (s.Series == series) patch = s.Patch;
  }
  std::string root = cfg->Path("runtimes");
  auto j = deps.jobs.StartRef(
      title, "runtimes",
      [this, root, rt, series, patch, affected](job::Job& log) -> base::Result<void> {
        // Applications are disabled before their runtime is deleted. One that cannot be disabled
        // is logged and does not stop the removal.
        for (const auto& s : affected) {
          if (auto d = deps.governance.appGovernDisable(s, log); !d)
            base::Ignore(log.Write(fmt::format("!! {}: {}\n", s.Domain, d.error().message())));
        }
        // If the removal fails, the job ends here and the record stays, so the page still lists
        // the series. applyWeb runs last, after the record is gone, and its result becomes the
        // job's.
        TRY(appruntime::Remove(root, rt, series, patch, log));
        TRY(deps.cfg.Update([&](config::Config& c) { appruntime::forgetSeries(c, rt, series); }));
        return deps.applyWeb(log);
      });
  jobResponse(w, r, j->ID, address + sep + "job=" + j->ID);
}

}  // namespace panel::server
