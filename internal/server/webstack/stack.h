#pragma once
// The web stack pages of the administrator: the server profile (section "stack"), where one of
// the web-server arrangements is installed, switched or removed and the whole web configuration
// rebuilt; the front-server settings of nginx, Traefik and HAProxy with Apache's backend ports
// (frontserver.cpp); and the default site with the system pages and their preview
// (defvhosts.cpp). "/app/stack" is the one POST endpoint of all of them: handleStack hands
// each posted `action` to its handler. Every change runs as a job in the lane "web".
//
//   StackPage stack({.cfg = cfg, .jobs = jobs, .kit = kit, .engine = engine, ...});
//   stack.handleStack(w, r, kit.appPageFor(&r, s, "stack", "Server profile"));

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/auth/pam.h"
#include "internal/auth/session.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"
#include "internal/webstack/engine.h"

namespace panel::server {

class PageKit;

struct StackTraitRow {
  std::string Label, Value;
};

struct StackVariant {
  std::string Key, Title, Desc;
  std::string Packages;  // joined with ", "
  std::vector<StackTraitRow> Traits;
  bool Active = false;
};

struct StackModule {
  std::string Key, Title, Desc;
  bool Installed = false;
  std::string Current;
  std::vector<StackVariant> Variants;
  std::vector<std::string> Impact;  // sites that stop answering on uninstall
  int64_t ImpactMore = 0;
};

struct ErrorPageView {
  int64_t Code = 0;
  std::string Title;
  std::string HTML;
};

struct StackView {
  std::vector<StackModule> Modules;
  std::string JobID, JobTitle;
  std::string Err;
  bool Installed = false;
  bool HasApache = false, HasNginx = false;
  std::string MPM;
  std::vector<std::string> MPMs;
  std::string IndexHTML, NotFoundHTML, SuspendedHTML;
  std::vector<ErrorPageView> ErrorPages;
  std::string ActiveTab;
  int64_t ActiveCode = 404;
  bool Saved = false;
  std::string DefaultMode;
  config::NginxSettings Nginx;  // WorkerProcesses "auto" and WorkerConnections 4096 when unset
  bool IsBackend = false;
  std::string BackendRole, RealIPHow;
  bool ShowTLSPort = false;
  int64_t BackendPort = 0, BackendTLSPort = 0;
  config::TraefikSettings Traefik;  // LogLevel "ERROR" when unset; the hash stays here
  bool TraefikPassSet = false;
  int64_t TraefikDashPort = 0;
  config::HAProxySettings HAProxy;  // StatsPass never leaves the server: only HAProxyPassSet
  bool HAProxyPassSet = false;
  bool DefaultIP = false, DefaultHost = false, DefaultNS = false;
  std::string Hostname;
  std::vector<std::string> ServerIPs;
  std::vector<std::string> NSHosts;
};
tmpl::Value ToValue(const StackView& v);

struct DefVhostsView {
  bool Installed = false;
  std::string ActiveTab;
  std::string DefaultMode;
  bool DefaultIP = false, DefaultHost = false, DefaultNS = false, ForceHTTPS = false;
  std::string Hostname;
  std::vector<std::string> NSHosts;
  std::vector<std::string> ServerIPs;
  StackView Pages;
};
tmpl::Value ToValue(const DefVhostsView& v);

// The four facts of an arrangement, for the variant cards.
std::vector<StackTraitRow> webStackTraits(std::string_view variant, const web::Translate& T);
// The first port from 8080 up that is neither backend port nor 80, 443 or 8443.
int64_t traefikDashPort(int64_t backendPort, int64_t backendTLSPort);
// The first 12 of the domains in text order and how many are left out.
std::pair<std::vector<std::string>, int64_t> impactOf(std::vector<std::string> domains);

// The default-site tab of a requested value: "default" opens "stub"; unknown ones "targets".
std::string defSiteTab(std::string_view tab);
// Whether code is one of the error codes that have a page.
bool errorPageCode(std::string_view text, int64_t* code);

// The nginx, Traefik and HAProxy forms read into complete settings records; the HAProxy
// password stays the stored one when the field is empty.
config::NginxSettings readNginxForm(httpd::Request& r);
config::TraefikSettings readTraefikForm(httpd::Request& r);
config::HAProxySettings readHAProxyForm(httpd::Request& r, const config::HAProxySettings& stored);

struct StackDeps {
  config::Store& cfg;
  job::Manager& jobs;
  PageKit& kit;
  webstack::Engine& engine;
  // The whole-host web apply, into the job's log.
  std::function<base::Result<void>(base::Writer&)> applyWeb{};
  // The domains of every site; empty when they cannot be listed.
  std::function<std::vector<std::string>()> siteDomains{};
  // The re-check of the acting administrator's password, counted with the panel's other password
  // guesses of that login from the request's client address.
  std::function<auth::PasswordVerdict(const httpd::Request&, std::string_view user,
                                      std::string_view password)>
      checkPassword{};
  std::function<std::vector<std::string>()> nsHosts{};
  std::function<std::vector<std::string>()> serverIPs{};
  // The web-server toolkit.
  std::function<bool()> apacheInstalled{}, nginxInstalled{}, haproxyInstalled{}, traefikInstalled{};
  std::function<std::string()> currentMPM{};
  std::function<base::Result<void>(std::string_view mpm, base::Writer&)> setMPM{};
  std::function<base::Result<void>(base::Writer&, const config::NginxSettings&)> applyNginxTuning{};
  std::function<base::Result<void>(const std::vector<std::string>& pkgs, bool on, base::Writer&)>
      nginxSetModule{};
  // The module catalog; null is the engine's own.
  const std::vector<webstack::Module>* modules = nullptr;
  // The HAProxy checker's command; tests point it at a wrapper.
  std::string haproxyCommand = "haproxy";
  // Where the default pages are published.
  std::string docRoot = "/var/www/panel-default";
};

class StackPage {
 public:
  explicit StackPage(StackDeps deps) : deps(std::move(deps)) {}

  // Section "stack": GET renders the server profile; POST is the dispatcher of every web-stack
  // form.
  void handleStack(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // Sections "nginx", "traefik" and "haproxy".
  void handleNginx(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleTraefik(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleHAProxy(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // Section "defvhosts", and "/app/syspages", which only sends into it.
  void handleDefaultVhosts(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleSysPages(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // Every path under "/app/webstack/preview/": a system page as the server serves it.
  void handleWebPreview(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

  StackView buildStackView(httpd::Request& r, const web::Translate& T);
  std::vector<StackModule> buildStackModules(const web::Translate& T);

  // The trial check of HAProxy settings; an error holds the checker's output.
  base::Result<void> validateHAProxy(const config::HAProxySettings& candidate);
  base::Result<config::TraefikSettings> readTraefikSettings(httpd::Request& r);
  // The nginx job: modules added before the tuning, removed only after it was accepted.
  base::Result<void> applyNginxTuningRun(base::Writer& log, const config::NginxSettings& now,
                                         const config::NginxSettings& before);

  // A system page: the stored override, else builtin.
  std::string readPage(std::string_view name, const std::string& builtin) const;

 private:
  void renderStack(httpd::ResponseWriter& w, httpd::Request& r, std::string_view err,
                   web::Page page);
  bool stackModuleAction(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  std::string startStackJob(std::string_view action, std::string_view variant,
                            const webstack::Module& module);
  void stackRebuildWeb(httpd::ResponseWriter& w, httpd::Request& r);
  void stackSetMPM(httpd::ResponseWriter& w, httpd::Request& r);

  void stackNginxSettings(httpd::ResponseWriter& w, httpd::Request& r);
  void stackTraefikSettings(httpd::ResponseWriter& w, httpd::Request& r);
  void stackHAProxySettings(httpd::ResponseWriter& w, httpd::Request& r);
  void stackBackendPort(httpd::ResponseWriter& w, httpd::Request& r);
  void renderFront(httpd::ResponseWriter& w, httpd::Request& r, web::Page page,
                   std::string_view tmpl, bool flash);

  void stackDefaultMode(httpd::ResponseWriter& w, httpd::Request& r);
  void stackSaveDefault(httpd::ResponseWriter& w, httpd::Request& r, bool reset);
  void stackDocPage(httpd::ResponseWriter& w, httpd::Request& r, std::string_view action);
  void stackErrorPage(httpd::ResponseWriter& w, httpd::Request& r, bool reset);
  // Stores the override and publishes it; errors are not reported.
  void writePage(std::string_view name, std::string_view html) const;
  void deleteOverride(std::string_view name) const;
  void publishPage(std::string_view name, std::string_view html) const;

  const std::vector<webstack::Module>& modules() const;
  const webstack::Module* findModule(std::string_view key) const;
  // A job of the lane "web" without owner.
  std::shared_ptr<job::Job> startWebJob(std::string title, job::Work work);
  // A web job that only reports why the settings were refused (and not saved).
  std::shared_ptr<job::Job> startRefusedJob(std::string title, std::string why, std::string msg);
  job::Work applyWebWork();

  StackDeps deps;
};

}  // namespace panel::server
