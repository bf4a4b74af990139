#pragma once
// The Applications page (section "applications", administrators only): the master switch of
// application hosting and the switch of each runtime, the installable and installed series of
// Python and Node.js with their update state, and the jobs that install, update and remove a
// series. Turning a switch off while applications run, and removing a series that sites use,
// ask for the administrator's own password first; the governance jobs then disable or
// re-enable the applications concerned.
//
//   ApplicationsPage apps({.cfg = cfg, .kit = kit, .jobs = jobs, .catalogs = catalogs, ...});
//   apps.handleApplications(w, r, kit.appPageFor(&r, s, "applications", "Applications"));

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/appruntime/runtime.h"
#include "internal/appsvc/governance.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/model/site.h"
#include "internal/server/page_kit.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;

// One row of a runtime's version table.
struct CatalogSeries {
  std::string Series{};
  std::string Label{};
  std::string LatestPatch{};
  std::string InstalledPatch{};  // empty when not installed
  bool UpdateAvail = false;
};

// The catalogue rows, newest first, then the recorded series the catalogue lacks.
std::vector<CatalogSeries> mergeCatalog(std::string_view key,
                                        const std::vector<appruntime::Series>& catalog,
                                        const std::vector<config::InstalledSeries>& recorded);

struct RuntimeView {
  std::string Name{};
  std::string Key{};
  bool Enabled = false;
  std::vector<config::InstalledSeries> Installed{};
  std::vector<CatalogSeries> Catalog{};
  std::string CatalogErr{};
  std::vector<std::string> Affected{};
  std::map<std::string, std::vector<std::string>> SeriesInUse{};
};

struct ApplicationsView {
  bool Enabled = false;
  std::string ActiveTab{};
  RuntimeView Python{};
  RuntimeView Node{};
  std::vector<std::string> AffectedAll{};
  std::string Error{};
  std::string JobID{};
  std::string JobTitle{};
};
tmpl::Value ToValue(const ApplicationsView& v);

struct ApplicationsPageDeps {
  config::Store& cfg;
  PageKit& kit;
  job::Manager& jobs;
  appruntime::Catalogs& catalogs;
  const appsvc::Governance& governance;
  // Whether the site's application may run now (appAllowedFor of its owner and runtime).
  std::function<bool(const model::Site&)> allowed{};
  std::function<base::Result<void>(base::Writer& log)> applyWeb{};
  AdminPasswordCheck checkPassword{};
};

class ApplicationsPage {
 public:
  explicit ApplicationsPage(ApplicationsPageDeps deps) : deps(std::move(deps)) {}

  void handleApplications(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  ApplicationsView applicationsView(std::string_view tab, std::string notice);
  // Starts the install of the posted series of runtime rt and answers with the job, returning
  // to address when it ends (the Updates page takes it too).
  void jobInstallSeries(httpd::ResponseWriter& w, httpd::Request& r, const std::string& rt,
                        const std::string& address);

 private:
  // The address to redirect to, or empty when the reply is written.
  std::string applicationsAction(httpd::ResponseWriter& w, httpd::Request& r,
                                 const web::Page& page);
  void renderApplications(httpd::ResponseWriter& w, std::string_view tab, std::string notice,
                          web::Page page);
  RuntimeView runtimeView(const std::string& key, const std::string& name, bool on,
                          const std::vector<config::InstalledSeries>& recorded);
  bool toggleMasterAction(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  bool toggleRuntimeAction(httpd::ResponseWriter& w, httpd::Request& r, const std::string& rt,
                           const web::Page& page);
  void jobRemoveSeries(httpd::ResponseWriter& w, httpd::Request& r, const std::string& rt,
                       const std::string& address, const web::Page& page);
  void restartAppsOnSeries(const std::string& rt, const std::string& series,
                           base::Writer& log) const;

  ApplicationsPageDeps deps;
};

}  // namespace panel::server
