#pragma once
// The Apache administration page (section "apache") and the web firewall page (section "waf",
// waf.cpp), which share one handler, one view and one POST endpoint, "/app/apache". Every
// form stores its settings in the configuration file first and then starts a job without lane
// or owner whose body calls the matching operation of the Apache toolkit (package webstack);
// each operation tests the whole Apache configuration, reloads, and restores its own files when
// the test or the reload fails. The PHP page's two handler forms post here as well.
//
//   ApachePage apache({.cfg = cfg, .jobs = jobs, .kit = kit, .engine = engine,
//                      .tk = realApacheToolkit()});
//   apache.handleApache(w, r, kit.appPageFor(&r, s, "apache", "Apache"));

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/web/page.h"
#include "internal/webstack/apache.h"
#include "internal/webstack/engine.h"
#include "internal/webstack/modsecurity.h"

namespace panel::i18n {
class Catalog;
}  // namespace panel::i18n

namespace panel::server {

class PageKit;

struct ApacheInfoRow {
  std::string Title, Desc, Status;
  template <class V>
  void fields(V& v) {
    v("Title", Title, "");
    v("Desc", Desc, "");
    v("Status", Status, "");
  }
};

struct ApacheToggleRow {
  std::string Key, Title, Desc;
  bool Enabled = false, NeedsInstall = false;
  template <class V>
  void fields(V& v) {
    v("Key", Key, "");
    v("Title", Title, "");
    v("Desc", Desc, "");
    v("Enabled", Enabled, "");
    v("NeedsInstall", NeedsInstall, "");
  }
};

struct ApacheConfigRow {
  std::string Tab, Title, Desc;
  bool Enabled = false;
  template <class V>
  void fields(V& v) {
    v("Tab", Tab, "");
    v("Title", Title, "");
    v("Desc", Desc, "");
    v("Enabled", Enabled, "");
  }
};

struct CRSFileView {
  std::string File, Name, Desc;
  bool Core = false, Locked = false, Present = false, On = false, Edited = false;
  template <class V>
  void fields(V& v) {
    v("File", File, "");
    v("Name", Name, "");
    v("Desc", Desc, "");
    v("Core", Core, "");
    v("Locked", Locked, "");
    v("Present", Present, "");
    v("On", On, "");
    v("Edited", Edited, "");
  }
};

struct PanelFileView {
  std::string Name, Kind;
  int64_t Size = 0;
  bool Disabled = false;
  std::string Content;
  template <class V>
  void fields(V& v) {
    v("Name", Name, "");
    v("Kind", Kind, "");
    v("Size", Size, "");
    v("Disabled", Disabled, "");
    v("Content", Content, "");
  }
};

// The view of both pages.
struct ApacheModulesView {
  bool Installed = false;
  std::string JobID, JobTitle;
  bool Running = false;
  std::string Version;
  std::string MPM;
  std::vector<std::string> MPMs;
  std::string Role;
  std::string ActiveTab;
  config::ApacheSettings S;
  bool IsBackend = false;
  std::string BackendRole;
  int64_t BackendPort = 0, BackendTLSPort = 0;
  bool ShowTLSPort = false;
  std::string PortNote;
  std::vector<ApacheInfoRow> Required, Managed;
  std::vector<ApacheToggleRow> Optional;
  // Why the module form was refused; the switches then show what was posted.
  std::string ModulesErr;
  std::vector<ApacheConfigRow> Configurable;
  bool ShowSSL = false, ShowRemoteIP = false;
  std::string RealIPHow;
  bool PHPCGIEnabled = false, PHPITKEnabled = false;
  std::string ModPHPVersion;
  std::vector<std::string> ModPHPVersions;
  std::string CurrentMPM;
  bool SecEnabled = false, SecAvailable = false, CRSAvailable = false;
  std::vector<CRSFileView> CRSFiles;
  std::vector<PanelFileView> PanelFiles;
  std::string ApacheExtra;

  template <class V>
  void fields(V& v) {
    v("Installed", Installed, "");
    v("JobID", JobID, "");
    v("JobTitle", JobTitle, "");
    v("Running", Running, "");
    v("Version", Version, "");
    v("MPM", MPM, "");
    v("MPMs", MPMs, "");
    v("Role", Role, "");
    v("ActiveTab", ActiveTab, "");
    v("S", S, "");
    v("IsBackend", IsBackend, "");
    v("BackendRole", BackendRole, "");
    v("BackendPort", BackendPort, "");
    v("BackendTLSPort", BackendTLSPort, "");
    v("ShowTLSPort", ShowTLSPort, "");
    v("PortNote", PortNote, "");
    v("Required", Required, "");
    v("Managed", Managed, "");
    v("Optional", Optional, "");
    v("ModulesErr", ModulesErr, "");
    v("Configurable", Configurable, "");
    v("ShowSSL", ShowSSL, "");
    v("ShowRemoteIP", ShowRemoteIP, "");
    v("RealIPHow", RealIPHow, "");
    v("PHPCGIEnabled", PHPCGIEnabled, "");
    v("PHPITKEnabled", PHPITKEnabled, "");
    v("ModPHPVersion", ModPHPVersion, "");
    v("ModPHPVersions", ModPHPVersions, "");
    v("CurrentMPM", CurrentMPM, "");
    v("SecEnabled", SecEnabled, "");
    v("SecAvailable", SecAvailable, "");
    v("CRSAvailable", CRSAvailable, "");
    v("CRSFiles", CRSFiles, "");
    v("PanelFiles", PanelFiles, "");
    v("ApacheExtra", ApacheExtra, "");
  }
};

// The Apache toolkit as the pages use it; realApacheToolkit() is the host's, tests swap parts.
struct ApacheToolkit {
  std::function<bool()> installed, running;
  std::function<std::string()> version, currentMPM;
  std::function<std::vector<webstack::ApacheModuleInfo>(std::string_view mpm,
                                                        const webstack::Role& role)>
      modulesFor;
  std::function<base::Result<void>(const std::vector<std::string>& selected, std::string_view mpm,
                                   const webstack::Role& role, const std::set<std::string>& allowed,
                                   base::Writer& log)>
      applyModules;
  // The refusal of a module choice that would switch off a module a site uses.
  std::function<base::Result<void>(const std::vector<std::string>& selected, std::string_view mpm,
                                   const webstack::Role& role)>
      checkModules;
  std::function<std::set<std::string>(bool cgi, bool itk, std::string_view modPHP)> handlerAllowed;
  // One drop-in family by its action ("headers" ... "evasive", "mpm-tune") over the settings.
  std::function<base::Result<void>(std::string_view action, const config::ApacheSettings& s,
                                   base::Writer& log)>
      applyDropin;
  std::function<base::Result<void>(std::string_view text, base::Writer& log)> applyExtra;
  std::function<base::Result<void>(bool on, base::Writer& log)> applyCGI;
  std::function<base::Result<void>(bool on, std::string_view version, base::Writer& log)> applyITK;
  std::function<std::vector<std::string>()> availableModPHP;
  std::function<bool()> secEnabled, secAvailable, crsAvailable;
  std::function<std::vector<std::string>()> crsAllFiles;
  std::function<std::vector<webstack::CRSFileState>(const std::vector<std::string>& disabled)>
      crsFiles;
  std::function<base::Result<std::string>(std::string_view name)> readCRSFile;
  std::function<std::vector<webstack::PanelFile>()> panelFiles;
  std::function<base::Result<std::string>(std::string_view kind, std::string_view name)>
      readPanelFile;
  std::function<base::Result<void>(bool on, base::Writer& log,
                                   const config::ModSecuritySettings& s)>
      applyModSecurity;
  std::function<base::Result<void>(std::string_view name, std::string_view content,
                                   base::Writer& log, const config::ModSecuritySettings& s)>
      saveCRSFile;
  std::function<base::Result<void>(std::string_view name, base::Writer& log,
                                   const config::ModSecuritySettings& s)>
      resetCRSFile;
  std::function<base::Result<void>(std::string_view kind, std::string_view name,
                                   std::string_view content, base::Writer& log)>
      savePanelFile;
  std::function<base::Result<void>(std::string_view text, base::Writer& log)> testRules;
  std::function<base::Result<void>(std::string_view url, std::string_view name, base::Writer& log)>
      fetchRules;
  std::function<base::Result<void>(std::string_view kind, std::string_view name, bool disable,
                                   base::Writer& log)>
      togglePanelFile;
  std::function<base::Result<void>(std::string_view kind, std::string_view name, base::Writer& log)>
      deletePanelFile;
};
ApacheToolkit realApacheToolkit();

struct ApachePageDeps {
  config::Store& cfg;
  job::Manager& jobs;
  PageKit& kit;
  webstack::Engine& engine;
  ApacheToolkit tk;
  // The whole-host web apply, into the job's log.
  std::function<base::Result<void>(base::Writer&)> applyWeb{};
};

// The page tab of a requested or form tab: a form tab ("compression") gives its page tab, a page
// tab stays, anything else is "overview".
std::string resolveApacheTab(std::string_view tab);
// The version in the output of "apache2 -v"; empty when none is there.
std::string apacheVersionOf(std::string_view output);
// "apache2 -v" through the host's runner.
std::string apacheVersion();

// The settings forms of the drop-ins, each read into a whole table (the `on` switch aside).
config::HeadersSettings parseHeaders(httpd::Request& r);
config::CompressionSettings parseCompression(httpd::Request& r);
config::CacheSettings parseCache(httpd::Request& r);
config::SSLSettings parseSSL(httpd::Request& r);
config::ReqTimeoutSettings parseTimeouts(httpd::Request& r);
config::RemoteIPSettings parseRemoteIP(httpd::Request& r);
config::StatusSettings parseStatus(httpd::Request& r);
config::MPMSettings parseMPM(httpd::Request& r);
config::EvasiveSettings parseEvasive(httpd::Request& r);
// The form switch rule of both pages: a field counts as on when it is present and not empty.
bool apacheFormSet(httpd::Request& r, std::string_view field);

class ApachePage {
 public:
  explicit ApachePage(ApachePageDeps deps) : deps(std::move(deps)) {}

  // Sections "apache" and "waf".
  void handleApache(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleWAF(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);

  ApacheModulesView buildView(httpd::Request& r, const i18n::Catalog& T, const webstack::Role& role,
                              const std::string& mpm);

 private:
  void apachePage(httpd::ResponseWriter& w, httpd::Request& r, std::string_view key,
                  web::Page page);
  bool apachePreflight(httpd::ResponseWriter& w, httpd::Request& r, std::string_view key,
                       web::Page& page);
  bool handleApachePost(httpd::ResponseWriter& w, httpd::Request& r, const webstack::Role& role,
                        const std::string& mpm);
  bool handleApacheServerPost(httpd::ResponseWriter& w, httpd::Request& r,
                              const webstack::Role& role, const std::string& mpm);
  bool handleApacheConfigPost(httpd::ResponseWriter& w, httpd::Request& r);
  bool handleApachePHPPost(httpd::ResponseWriter& w, httpd::Request& r);
  bool handleApacheWAFPost(httpd::ResponseWriter& w, httpd::Request& r, std::string_view action,
                           bool enabled);
  void startApacheJob(httpd::ResponseWriter& w, httpd::Request& r, std::string title,
                      std::string_view formTab, job::Work work);
  // The PHP-handler jobs: the toolkit before the web apply when switching on, after it when off.
  base::Result<void> applyCGIHandlerJob(bool on, base::Writer& log);
  base::Result<void> applyITKHandlerJob(bool on, std::string version, base::Writer& log);
  std::string apacheModPHPVersion(httpd::Request& r);
  void renderApacheModules(const i18n::Catalog& T, const std::string& mpm,
                           const webstack::Role& role, ApacheModulesView& v);
  void fillWAFView(ApacheModulesView& v);
  webstack::Role currentRole();

  ApachePageDeps deps;
};

}  // namespace panel::server
