#pragma once
// The administrators' PHP page (section "php", "/app/php"): the package registry and the
// panel's PHP versions (connect, install, upgrade, remove, each package in a job lane of its
// own), the server-wide extensions of each installed series with the list of extensions account
// users may manage, the server-wide directives, and the PHP defaults every site inherits. Also
// the operations other parts call: the registry connect at start, the command wrappers, the
// install job, the pruning of superseded builds and the PostgreSQL extensions.
//
//   PHPPage page({.cfg = cfg, .store = store, .jobs = jobs, .kit = kit, .ops = PHPOps::Host(...)});
//   section("php", page(phpPage, &PHPPage::handlePHP));

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/php/build.h"
#include "internal/php/registry.h"
#include "internal/state/state.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;
class WebServerFacts;

// The extensions account users may manage in one series (state kind "php-ext", named after
// the series).
struct phpAllowedRec {
  std::vector<std::string> Allowed;

  template <class V>
  void fields(V& v) {
    v("Allowed", Allowed, "allowed");
  }
};
inline constexpr std::string_view kPHPExtKind = "php-ext";
// The series' allowed extensions; none when the record is missing or unreadable.
std::set<std::string> phpAllowed(const state::Store& store, std::string_view series);

// Every value the parsed form holds under key (a repeated checkbox).
std::vector<std::string> formValues(const httpd::Request& r, std::string_view key);

struct PHPVersionRow {
  std::string Series, Variant, Version, Package, InstalledVersion;
  bool Installed = false, Upgradable = false, HasLog = false, Running = false;
  std::string RunningJob;
};
struct PHPExtRow {
  std::string Name;
  bool ServerOn = false, Allowed = false;
};
struct PHPExtSeries {
  std::string Series;
  std::vector<PHPExtRow> Exts;
};
struct PHPDefaults {
  std::string Series, Ini;
};

// The body of the template "php".
struct PHPView {
  bool Connected = false;
  // While not connected: whether a connection is being made ("connecting"), the last attempt
  // failed ("failed", with ConnectErr) or none was made ("").
  std::string ConnectState, ConnectErr;
  std::string RepoBase, RepoOwner, RepoDist, RepoComp;
  std::string Error;
  std::vector<PHPVersionRow> Versions;
  std::string ActiveTab;
  std::vector<PHPExtSeries> ExtSeries;
  std::vector<PHPDefaults> Defaults;
  std::string DefVersion;
  std::vector<std::string> InstalledSeries;
  std::string DefUpload, DefPost, DefMemory, DefMaxInputTime, DefOpcache, DefMaxChildren,
      DefErrorReporting, DefCharset, DefTimezone;
  bool DefDisplayErrors = false, ShowHandlers = false, PHPCGIEnabled = false, PHPITKEnabled = false;
  std::string ModPHPVersion;
  std::vector<std::string> ModPHPVersions;
  std::string CurrentMPM, JobID, JobTitle;
  // The open series sub-tabs of the extensions tab and of the raw php.ini window.
  std::string ExtActive, DefActive;
};
tmpl::Value ToValue(const PHPView& v);

// The host side of the page: the registry and the web apply. Host() is the real thing; tests
// replace single entries.
struct PHPOps {
  std::function<bool()> connected;
  std::function<base::Result<void>(base::Writer&)> connect;
  std::function<base::Result<std::vector<php::Version>>()> available;
  std::function<base::Result<void>(const std::string&pkg, base::Writer&)> install, uninstall;
  std::function<base::Result<void>(base::Writer&)> applyWeb;
  // Writes the command wrappers of every installed series.
  std::function<void(base::Writer&)> wrappers;
  // Binds the installed builds into the cages of the jailed accounts again.
  std::function<void(base::Writer&)> refreshCages;

  static PHPOps Host(config::Store& cfg, php::Manager& registry,
                     std::function<base::Result<void>(base::Writer&)> applyWeb,
                     std::function<void(base::Writer&)> refreshCages);
};

// Switches every extension the build ships on or off by ticked, stores the allowed list (names
// the build ships, in the order sent) and restarts the series' masters.
base::Result<void> applyPHPServerExts(state::Store& store, const std::string& series,
                                      const std::set<std::string>& ticked,
                                      const std::vector<std::string>& allowed, base::Writer& log);
// Saves the series' server-wide directives and restarts its masters.
base::Result<void> applyPHPDefaultsIni(const std::string& series, const std::string& text,
                                       base::Writer& log);
// Rewrites the command wrappers of all installed series; a failure is a "!! " line only.
void installPHPCLIWrappers(const config::Store& cfg, base::Writer& log);
// Removes build directories under root that no package owns while an owned build serves the
// same series; the rest is kept with a warning. owns tells whether a package owns a path;
// unmount takes a build's binds out of every cage before its directory goes.
void pruneOrphanPHPIn(
    const std::string& root, const std::function<bool(const std::string&)>& owns, base::Writer& log,
    const std::function<void(const std::string& build, base::Writer&)>& unmount = {});
void pruneOrphanPHP(base::Writer& log);
// Whether dpkg knows a package that owns path.
bool pkgOwnsPath(const std::string& path);
// Switches pdo_pgsql and pgsql on server-wide in every installed build that ships them.
void enablePHPPostgres(base::Writer& log);
// Connects the registry once at start when it is configured and not connected; errors dropped.
void phpAutoConnect(config::Store& cfg, php::Manager& registry);

// What the running panel does for PHP before it serves: the command wrappers, then the
// registry connect as a task of its own.
void startPHPServices(config::Store& cfg, php::Manager& registry);

struct PHPPageDeps {
  config::Store& cfg;
  state::Store& store;
  job::Manager& jobs;
  PageKit& kit;
  WebServerFacts& webServers;
  PHPOps ops;
  // Apache's multi-processing module and the versions with a mod_php, for the handlers tab.
  std::function<std::string()> currentMPM;
  std::function<std::vector<std::string>()> modPHPVersions;
};

class PHPPage {
 public:
  explicit PHPPage(PHPPageDeps deps) : deps(std::move(deps)) {}

  void handlePHP(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // Starts, or answers the unfinished job of the package's lane; the job's identifier.
  std::string startPHPInstallJob(const std::string& pkg);

  PHPOps& ops() { return deps.ops; }

 private:
  bool phpRepoAction(httpd::ResponseWriter& w, httpd::Request& r, const std::string& action);
  bool phpJobAction(httpd::ResponseWriter& w, httpd::Request& r, const std::string& action);
  void fillPHPVersions(PHPView& v);
  std::vector<PHPExtSeries> buildPHPExt();
  std::vector<PHPDefaults> buildPHPDefaults();

  PHPPageDeps deps;
};

}  // namespace panel::server
