// Stand-ins for the handlers, managers and facts of subsystems that are not built yet. Section
// pages show the scaffold page, other routes answer 501, and the facts give what a fresh host
// without that subsystem shows. The issue that builds a subsystem deletes its lines here and
// defines the same methods in its own file; nothing else of the shell changes.

#include "internal/server/pending.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/migrate/migrate.h"
#include "internal/server/respond.h"
#include "internal/server/server.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

void notBuilt(httpd::ResponseWriter& w) { httpd::Error(w, "not implemented", 501); }

httpd::Handler notBuiltHandler() {
  return [](httpd::ResponseWriter& w, httpd::Request&) { notBuilt(w); };
}

bool anyExists(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    struct stat st {};
    if (::stat(p, &st) == 0) return true;
  }
  return false;
}

}  // namespace

// Package webstack.
bool ApacheInstalled() { return anyExists({"/usr/sbin/apache2", "/etc/apache2/apache2.conf"}); }
bool NginxInstalled() { return anyExists({"/usr/sbin/nginx", "/usr/bin/nginx"}); }
bool HAProxyInstalled() { return anyExists({"/usr/sbin/haproxy"}); }
bool TraefikInstalled() { return anyExists({"/usr/local/bin/traefik", "/usr/bin/traefik"}); }

// The setup wizard's subsystem, over the web-server detection stand-ins above.
void migrateSetupComplete(config::Config& cfg, const state::Store& store) {
  if (cfg.Setup.Complete) return;
  auto accounts = store.List("accounts");
  bool inUse = (accounts && !accounts->empty()) || cfg.Mail.Installed || cfg.FTP.Installed ||
               cfg.Antivirus.Installed || cfg.Memcached.Installed || store.Exists("db", "server") ||
               store.Exists("dns", "server") || NginxInstalled() || ApacheInstalled() ||
               HAProxyInstalled() || TraefikInstalled();
  if (!inUse) return;
  cfg.Setup.Complete = true;
  (void)cfg.Save();
}

// Host protection: fail2ban counts as on when its client is installed and systemd reports its
// service active; the SSH server's settings are what "sshd -T" prints.
bool f2bActive() { return fileExists("/usr/bin/fail2ban-client") && unitActive("fail2ban"); }

base::Result<std::map<std::string, std::string, std::less<>>> sshEffective() {
  std::string out = TRY(system::RunOutput("sshd", {"-T"}));
  std::map<std::string, std::string, std::less<>> settings;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string_view line = base::TrimSpace(std::string_view(out).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    size_t gap = line.find_first_of(" \t");
    std::string key(line.substr(0, gap));
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    settings[key] =
        gap == std::string_view::npos ? "" : std::string(base::TrimSpace(line.substr(gap)));
  }
  return settings;
}

// The account manager: records of kind "accounts" named by the user.
base::Result<model::Account> Server::loadAccount(std::string_view user) {
  return state::Load<model::Account>(*store, "accounts", user);
}

// The account manager's list: the account records by name.
base::Result<std::vector<std::string>> Server::accountNames() { return store->List("accounts"); }

// The usage collector: no disk use is known until it collects.
int64_t Server::usageDiskBytes(std::string_view) { return 0; }

// The sites and web-server code: no site exists, so the log relocation has nothing to move, and
// there is no web configuration to apply.
migrate::Hooks Server::migrationHooks() {
  migrate::Hooks h;
  h.listSites = [] { return base::Result<std::vector<model::Site>>(); };
  h.siteLogDir = [](const std::string& owner) { return "/var/log/panel/accounts/" + owner; };
  h.ensureLogDir = [](const std::string&, const std::string&) {};
  h.groupOf = [](const std::string& owner) -> base::Result<gid_t> {
    return base::Err("no account {}", owner);
  };
  h.syncSiteLogPaths = [] {};
  h.applyWeb = [](base::Writer&) { return base::Result<void>(); };
  return h;
}

// The account manager's effective plan; a user without an account, or an account whose plan is
// gone, gets the built-in Default plan.
model::Plan Server::userPlan(std::string_view user) {
  model::Plan builtin;
  builtin.Name = "Default";
  builtin.Language = "en";
  builtin.MaxForwardDests = 10;
  auto acct = loadAccount(user);
  if (!acct) return builtin;
  auto base = plans->Get(acct->Plan);
  return model::EffectivePlan(base ? *base : builtin, acct->Overrides, acct->Overridden);
}

// The PostgreSQL manager: no server is recorded as installed.
bool Server::pgInstalled() { return false; }

// The dashboard page belongs to the statistics subsystem; until it exists the section scaffold
// stands in, so that the page every administrator lands on after signing in is not blank.
void Server::renderDashboard(httpd::ResponseWriter& w, web::Page page, const Session&) {
  renderSection(w, std::move(page));
}

// Public routes.
void Server::handleLogo(httpd::ResponseWriter& w, httpd::Request&) { notBuilt(w); }
void Server::handleAutoconfigTB(httpd::ResponseWriter& w, httpd::Request&) { notBuilt(w); }
void Server::handleAutodiscoverMS(httpd::ResponseWriter& w, httpd::Request&) { notBuilt(w); }
void Server::handleACMEDNS(httpd::ResponseWriter& w, httpd::Request&) { notBuilt(w); }
void Server::handleACMEDeploy(httpd::ResponseWriter& w, httpd::Request&) { notBuilt(w); }
httpd::Handler Server::sqlstudioAssets() { return notBuiltHandler(); }

// Guarded routes.
void Server::handleSetup(httpd::ResponseWriter& w, httpd::Request&, const Session&) { notBuilt(w); }
void Server::handleEvents(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleJobs(httpd::ResponseWriter& w, httpd::Request&, const Session&) { notBuilt(w); }
void Server::handleScansAPI(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleSelfUpdateStream(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleDashboardLive(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleObsLog(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleObsTop(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleObsSyslog(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleObsConns(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleObsMetrics(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleObsMail(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleObsMailQueue(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleObsMailAction(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleObsMailMsg(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleObsMailLearn(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleObsMailSpam(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleObsMailLog(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleObsMailTrace(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleObsMysql(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleObsPg(httpd::ResponseWriter& w, httpd::Request&, const Session&) { notBuilt(w); }
void Server::handleObsPgEnable(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleObsDBMetrics(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleObsPorts(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleIntegrityData(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleIntegrityRepair(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleFirewallStatus(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleWebmailSSO(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleBackupDownload(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleTestDest(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleBackupBrowse(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleCloudBrowse(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleConnBrowse(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleCronRuns(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleCronLog(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleLogStream(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleLogRotations(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleLogRead(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleLogSearch(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleSystemDownload(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleCloudOAuthStart(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleCloudOAuthCallback(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleWebPreview(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleSiteSub(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleFilesSub(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleShellSub(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleDomainSub(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleUserSub(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleSQLAPI(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handlePgSQLAPI(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleDBProcesslist(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleSSLDownload(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleSSLContent(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleSvcDownload(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleSvcContent(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleMigrateDetail(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleMigrateAPI(httpd::ResponseWriter& w, httpd::Request&, const Session&) {
  notBuilt(w);
}
void Server::handleFilesPage(httpd::ResponseWriter& w, httpd::Request& r, const Session& s) {
  renderSection(w, appPageFor(&r, s, "files", "Files"));
}
void Server::handleShellPage(httpd::ResponseWriter& w, httpd::Request& r, const Session& s) {
  renderSection(w, appPageFor(&r, s, "shell", "Shell"));
}
void Server::handleDomainsPage(httpd::ResponseWriter& w, httpd::Request& r, const Session& s) {
  renderSection(w, appPageFor(&r, s, "domains", "Domains"));
}
void Server::handleMigratePage(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}

// API routes.
void Server::apiMigrationAccounts(httpd::ResponseWriter& w, httpd::Request&, const apiSession&) {
  notBuilt(w);
}
void Server::apiMigrationManifest(httpd::ResponseWriter& w, httpd::Request&, const apiSession&) {
  notBuilt(w);
}
void Server::apiMigrationBackup(httpd::ResponseWriter& w, httpd::Request&, const apiSession&) {
  notBuilt(w);
}
void Server::apiMigrationServer(httpd::ResponseWriter& w, httpd::Request&, const apiSession&) {
  notBuilt(w);
}
void Server::apiMigrationState(httpd::ResponseWriter& w, httpd::Request&, const apiSession&) {
  notBuilt(w);
}
void Server::apiMigrationFiles(httpd::ResponseWriter& w, httpd::Request&, const apiSession&) {
  notBuilt(w);
}
void Server::apiMigrationFile(httpd::ResponseWriter& w, httpd::Request&, const apiSession&) {
  notBuilt(w);
}
void Server::apiMigrationDB(httpd::ResponseWriter& w, httpd::Request&, const apiSession&) {
  notBuilt(w);
}
void Server::apiMigrationSuspend(httpd::ResponseWriter& w, httpd::Request&, const apiSession&) {
  notBuilt(w);
}
void Server::apiMigrationSiteDNS(httpd::ResponseWriter& w, httpd::Request&, const apiSession&) {
  notBuilt(w);
}
void Server::apiMigrationAccess(httpd::ResponseWriter& w, httpd::Request&, const apiSession&) {
  notBuilt(w);
}

// Section pages: the scaffold page until their subsystem draws them.
void Server::handleSettings(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleMyBackups(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleCron(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleBackups(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleUsers(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleJails(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleStats(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleFTPUsers(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleFTPServer(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleMemcached(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleObservability(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleServiceControl(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleHealthCheck(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleCoreSettings(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleNetwork(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleFirewall(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleSSH(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleSysReboot(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleUpdates(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleApplications(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleMailSettings(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleMailboxes(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleForwarders(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleMailAuth(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleMailHealth(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleWebmailHostsPage(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleMailServer(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleAntivirus(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handlePlans(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleStack(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleDefaultVhosts(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleSSL(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleSvcSSL(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleJobsPage(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleNginx(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleTraefik(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleHAProxy(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleSites(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handlePHP(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleDBServer(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handlePgServer(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleDNSSys(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleDatabases(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handlePgDatabases(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handleSQL(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handlePgSQL(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::handlePHPMods(httpd::ResponseWriter& w, httpd::Request&, web::Page page) {
  renderSection(w, std::move(page));
}
void Server::apachePage(httpd::ResponseWriter& w, httpd::Request&, web::Page page,
                        std::string_view) {
  renderSection(w, std::move(page));
}

}  // namespace panel::server
