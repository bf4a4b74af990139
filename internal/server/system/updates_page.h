#pragma once
// The administrators' Updates page (section "updates", "/app/updates"): the operating system's
// upgradable packages with the automatic-update settings, the panel's own packages (the panel
// with its webmail, language packs, service-stack builds), the PHP builds and application
// runtimes, the release notes and the stack migrations. Every view asks the host afresh and
// lists the upgradable packages once; a full view whose package lists are older than an hour
// starts the check for updates by itself. Every change runs as a job (lanes "updates", "lang",
// "runtimes", a PHP package's name, the stack lanes), except the self-update, which runs outside
// the panel and answers JSON.
//
//   UpdatesPage page({.cfg = cfg, .jobs = jobs, .kit = kit, .ops = std::move(ops)});
//   section("updates", page(updatesPage, &UpdatesPage::handleUpdates));

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appruntime/runtime.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/php/registry.h"
#include "internal/server/sites/php.h"
#include "internal/system/process.h"
#include "internal/tmpl/tmpl.h"
#include "internal/updates/changelog.h"
#include "internal/updates/stacks.h"
#include "internal/updates/upgrade.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;

// One installed runtime series of the applications feature.
struct RuntimeUpdRow {
  std::string Lang;   // "python" or "node"
  std::string Label;  // "Python 3.12"
  std::string Series, Installed, Latest;
  bool Upgradable = false;
  bool Running = false;  // a job runs in the lane "runtimes"
  std::string RunningJob;
};

// The body of the templates "updates" and "updates_card".
struct UpdatesView {
  bool Auto = false, SecurityOnly = false, AutoReboot = false;
  std::string Time, RebootTime;
  bool Configured = false;
  bool UnattendedInstalled = false;
  std::vector<updates::UpdatePkg> Packages;
  int SecurityCount = 0, TotalCount = 0;
  std::string LastChecked;
  std::string PanelVersion, PanelInstalled, PanelCandidate;
  bool PanelUpgradable = false;
  bool PHPConnected = false;
  std::vector<PHPVersionRow> PHPVersions;
  std::vector<updates::UpdatePkg> PanelComponents;
  std::vector<updates::LangUpdRow> LangUpdates;
  bool LangUpdatable = false;
  std::vector<updates::UpdatePkg> BrelvaneStack;
  bool StackUpdatable = false;
  bool PythonOn = false, NodeOn = false;
  std::vector<RuntimeUpdRow> PythonRows, NodeRows;
  int CompUpdates = 0, RuntimeUpdates = 0;
  std::string CheckingJob;
  std::vector<updates::ChangelogEntry> History;
  std::vector<updates::MigrationRow> Migrations;
  std::string JobID, JobTitle;

  // The page's own: the open tab, and a refused settings form's reason (its input kept above).
  std::string Tab;
  std::string SaveError;
};
tmpl::Value ToValue(const UpdatesView& v);

// The display text of the package lists' age ("just now", "5 min ago", "3 h ago", "1 d ago",
// "unknown" without one); each number truncated.
std::string aptListsMtime(std::optional<std::chrono::seconds> age);

// What the page asks and does on the host; the wiring gives the real ones, tests replace single
// entries.
struct UpdatesOps {
  using Names = std::vector<std::string>;
  using Candidates = std::map<std::string, std::string>;

  // The package manager (updates::Manager).
  std::function<std::vector<updates::UpdatePkg>()> listUpgradable;
  std::function<base::Result<void>(const Names&, base::Writer&)> runSystemUpgrade;
  std::function<base::Result<void>(const Names& args, base::Writer&)> runApt;
  std::function<base::Result<void>(const config::UpdatesConfig&, base::Writer&)> applyUpdatesConfig;
  std::function<bool()> unattendedInstalled;
  // The modification time of the package lists; nothing when it cannot be examined.
  std::function<std::optional<std::chrono::system_clock::time_point>()> listsModTime;
  std::function<std::chrono::system_clock::time_point()> now;

  // The panel's own packages (updates::StackJobs).
  std::function<std::vector<updates::UpdatePkg>(const Candidates&)> installedBrelvaneStack;
  std::function<std::vector<updates::LangUpdRow>(const Candidates&)> installedLangRows;
  std::function<std::vector<updates::MigrationRow>()> migrationRows;
  std::function<base::Result<void>(const std::string&key, base::Writer&)> migrate, unfreeze;
  std::function<base::Result<void>(const std::string& pkg, base::Writer&)> stackUpdate;

  // The PHP registry's packages and the PHP page's install job (its identifier).
  std::function<base::Result<std::vector<php::Version>>()> phpAvailable;
  std::function<std::string(const std::string& pkg)> startPHPInstall;
  // The runtime catalogue and the applications page's series install job, which answers the
  // request itself and returns to address.
  std::function<appruntime::CatalogResult(std::string_view rt, bool refresh)> catalog;
  std::function<void(httpd::ResponseWriter&, httpd::Request&, const std::string& rt,
                     const std::string& address)>
      installSeries;

  // The self-update's start (selfupdate::Updater).
  std::function<base::Result<void>()> startSelfUpdate;
  std::function<std::vector<updates::ChangelogEntry>()> changelog;

  // The language packs: commands (dpkg-query, the lists' refresh), the upgrade and the reload
  // of the translation catalogues after it.
  updates::Commands commands;
  std::function<base::Result<void>(base::Writer&, const Names&)> upgradePkgs;
  std::function<base::Result<void>()> reloadLanguages;
};

struct UpdatesPageDeps {
  config::Store& cfg;
  job::Manager& jobs;
  PageKit& kit;
  UpdatesOps ops;
};

class UpdatesPage {
 public:
  explicit UpdatesPage(UpdatesPageDeps deps) : deps(std::move(deps)) {}

  // GET renders the page ("list=1": the upgradable packages as JSON, "fragment=1": the card
  // alone); a POST goes to handleUpdatesPost first. Administrators only.
  void handleUpdates(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // The page's actions; whether the request was answered.
  bool handleUpdatesPost(httpd::ResponseWriter& w, httpd::Request& r, web::Page& page);

  UpdatesView buildUpdatesView();
  std::vector<RuntimeUpdRow> runtimeUpdRows(const std::string& rt);
  // The installed PHP builds, and whether the registry is connected.
  std::pair<std::vector<PHPVersionRow>, bool> updatesPHPRows();
  // The unfinished job of the lane "updates", else a new "Check for updates"; its identifier.
  std::string startCheckJob();
  // The names of the installed language packs, in dpkg's order.
  std::vector<std::string> installedLangPackages();
  // Upgrades the installed language packs and reloads the catalogues; the work of the
  // language-pack job, which the health check's repair runs too.
  base::Result<void> upgradeLanguagePacks(base::Writer& log);
  // The stacks with their providers, as the Migrations tab lists them.
  std::vector<updates::MigrationRow> migrationRows() { return deps.ops.migrationRows(); }
  // Starts the panel's self-update.
  base::Result<void> startSelfUpdate() { return deps.ops.startSelfUpdate(); }
  // Whether the package lists are older than an hour or of unknown age.
  bool aptListsStale();

  UpdatesOps& ops() { return deps.ops; }

 private:
  std::optional<std::chrono::seconds> listsAge();
  void startJob(httpd::ResponseWriter& w, httpd::Request& r, const std::string& title,
                const std::string& lane, const std::string& url, job::Work work);
  bool saveSettings(httpd::ResponseWriter& w, httpd::Request& r, web::Page& page);
  void render(httpd::ResponseWriter& w, httpd::Request& r, web::Page& page, UpdatesView v,
              int status);

  UpdatesPageDeps deps;
};

}  // namespace panel::server
