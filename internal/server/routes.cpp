// The route table: every path pattern the panel serves, in registration order, with the guard
// in front of its handler.

#include <string>
#include <utility>

#include "internal/islands/islands.h"
#include "internal/server/respond.h"
#include "internal/server/server.h"
#include "internal/web/devmode.h"
#include "internal/web/static.h"
#include "internal/web/uikit.h"

namespace panel::server {

void Server::routes() {
  auto pub = [this](void (Server::*h)(httpd::ResponseWriter&, httpd::Request&)) {
    return [this, h](httpd::ResponseWriter& w, httpd::Request& r) { (this->*h)(w, r); };
  };
  auto guarded =
      [this](void (Server::*h)(httpd::ResponseWriter&, httpd::Request&, const Session&)) {
        return requireAuth([this, h](httpd::ResponseWriter& w, httpd::Request& r,
                                     const Session& s) { (this->*h)(w, r, s); });
      };
  auto api = [this](void (Server::*h)(httpd::ResponseWriter&, httpd::Request&, const apiSession&),
                    bool write) {
    return apiRoute([this, h](httpd::ResponseWriter& w, httpd::Request& r,
                              const apiSession& a) { (this->*h)(w, r, a); },
                    write);
  };

  mux.Handle("/static/", web::StaticHandler());
  mux.Handle("/static/sqlstudio/", sqlstudioAssets());
  mux.Handle("/static/islands/", islands::Assets());
  mux.Handle("/branding/logo", pub(&Server::handleLogo));
  mux.Handle("/login", pub(&Server::handleLogin));
  mux.Handle("/login/2fa", pub(&Server::handleLogin2FA));
  mux.Handle("/login/captcha", pub(&Server::handleCaptchaChallenge));
  mux.Handle("/logout", pub(&Server::handleLogout));
  mux.Handle("/app/setup", guarded(&Server::handleSetup));
  mux.Handle("/app/jobs", guarded(&Server::handleApp));
  mux.Handle("/app/events", guarded(&Server::handleEvents));
  mux.Handle("/app/jobs/", guarded(&Server::handleJobs));
  mux.Handle("/app/scans", guarded(&Server::handleScansAPI));
  mux.Handle("/app/sys/stats", guarded(&Server::handleSysStats));
  mux.Handle("/app/version", guarded(&Server::handleVersion));
  mux.Handle("/app/updates/selfupdate-stream", guarded(&Server::handleSelfUpdateStream));
  mux.Handle("/app/dashboard/live", guarded(&Server::handleDashboardLive));
  mux.Handle("/app/observability-log", guarded(&Server::handleObsLog));
  mux.Handle("/app/observability-top", guarded(&Server::handleObsTop));
  mux.Handle("/app/observability-syslog", guarded(&Server::handleObsSyslog));
  mux.Handle("/app/observability-conns", guarded(&Server::handleObsConns));
  mux.Handle("/app/observability-metrics", guarded(&Server::handleObsMetrics));
  mux.Handle("/app/observability-mail", guarded(&Server::handleObsMail));
  mux.Handle("/app/observability-mail-queue", guarded(&Server::handleObsMailQueue));
  mux.Handle("/app/observability-mail-action", guarded(&Server::handleObsMailAction));
  mux.Handle("/app/observability-mail-msg", guarded(&Server::handleObsMailMsg));
  mux.Handle("/app/observability-mail-learn", guarded(&Server::handleObsMailLearn));
  mux.Handle("/app/observability-mail-spam", guarded(&Server::handleObsMailSpam));
  mux.Handle("/app/observability-mail-log", guarded(&Server::handleObsMailLog));
  mux.Handle("/app/observability-mail-trace", guarded(&Server::handleObsMailTrace));
  mux.Handle("/app/observability-mysql", guarded(&Server::handleObsMysql));
  mux.Handle("/app/observability-pg", guarded(&Server::handleObsPg));
  mux.Handle("/app/observability-pg-enable", guarded(&Server::handleObsPgEnable));
  mux.Handle("/app/observability-dbmetrics", guarded(&Server::handleObsDBMetrics));
  mux.Handle("/app/observability-ports", guarded(&Server::handleObsPorts));
  mux.Handle("/app/integrity-data", guarded(&Server::handleIntegrityData));
  mux.Handle("/app/integrity-repair", guarded(&Server::handleIntegrityRepair));
  mux.Handle("/app/firewall-status", guarded(&Server::handleFirewallStatus));
  mux.Handle("/app/webmail-sso", guarded(&Server::handleWebmailSSO));
  mux.Handle("/app/backups/download", guarded(&Server::handleBackupDownload));
  mux.Handle("/app/backups/test-dest", guarded(&Server::handleTestDest));
  mux.Handle("/app/backups/browse", guarded(&Server::handleBackupBrowse));
  mux.Handle("/app/backups/cloud-browse", guarded(&Server::handleCloudBrowse));
  mux.Handle("/app/backups/conn-browse", guarded(&Server::handleConnBrowse));
  mux.Handle("/app/cron/runs", guarded(&Server::handleCronRuns));
  mux.Handle("/app/cron/log", guarded(&Server::handleCronLog));
  mux.Handle("/app/logs/stream", guarded(&Server::handleLogStream));
  mux.Handle("/app/logs/rotations", guarded(&Server::handleLogRotations));
  mux.Handle("/app/logs/read", guarded(&Server::handleLogRead));
  mux.Handle("/app/logs/search", guarded(&Server::handleLogSearch));
  mux.Handle("/app/backups/sysdownload", guarded(&Server::handleSystemDownload));
  mux.Handle("/app/cloud/oauth/start", guarded(&Server::handleCloudOAuthStart));
  mux.Handle("/app/cloud/oauth/callback", guarded(&Server::handleCloudOAuthCallback));
  mux.Handle("/app/webstack/preview/", guarded(&Server::handleWebPreview));
  mux.Handle("/app/sites", guarded(&Server::handleSitesPage));
  mux.Handle("/app/sites/", guarded(&Server::handleSiteSub));
  mux.Handle("/app/files", guarded(&Server::handleFilesPage));
  mux.Handle("/app/files/", guarded(&Server::handleFilesSub));
  mux.Handle("/app/shell", guarded(&Server::handleShellPage));
  mux.Handle("/app/shell/", guarded(&Server::handleShellSub));
  mux.Handle("/app/domains", guarded(&Server::handleDomainsPage));
  mux.Handle("/app/domains/", guarded(&Server::handleDomainSub));
  mux.Handle("/app/users", guarded(&Server::handleUsersExact));
  mux.Handle("/app/users/", guarded(&Server::handleUserSub));
  mux.Handle("/app/sql", guarded(&Server::handleSQLPage));
  mux.Handle("/app/sql/", guarded(&Server::handleSQLAPI));
  mux.Handle("/app/pgsql", guarded(&Server::handlePgSQLPage));
  mux.Handle("/app/pgsql/", guarded(&Server::handlePgSQLAPI));
  mux.Handle("/app/databases/processlist", guarded(&Server::handleDBProcesslist));
  mux.Handle("/app/ssl/download", guarded(&Server::handleSSLDownload));
  mux.Handle("/app/ssl/content", guarded(&Server::handleSSLContent));
  mux.Handle("/app/svcssl/download", guarded(&Server::handleSvcDownload));
  mux.Handle("/app/svcssl/content", guarded(&Server::handleSvcContent));
  mux.Handle("/mail/config-v1.1.xml", pub(&Server::handleAutoconfigTB));
  mux.Handle("/.well-known/autoconfig/mail/config-v1.1.xml", pub(&Server::handleAutoconfigTB));
  mux.Handle("/autodiscover/autodiscover.xml", pub(&Server::handleAutodiscoverMS));
  mux.Handle("/Autodiscover/Autodiscover.xml", pub(&Server::handleAutodiscoverMS));
  mux.Handle("/internal/acme/dns", pub(&Server::handleACMEDNS));
  mux.Handle("/internal/acme/deploy", pub(&Server::handleACMEDeploy));
  mux.Handle("/api/v1/whoami", api(&Server::apiWhoami, false));
  mux.Handle("/api/v1/migration/accounts", api(&Server::apiMigrationAccounts, false));
  mux.Handle("/api/v1/migration/manifest", api(&Server::apiMigrationManifest, false));
  mux.Handle("/api/v1/migration/backup", api(&Server::apiMigrationBackup, false));
  mux.Handle("/api/v1/migration/server", api(&Server::apiMigrationServer, false));
  mux.Handle("/api/v1/migration/state", api(&Server::apiMigrationState, false));
  mux.Handle("/api/v1/migration/files", api(&Server::apiMigrationFiles, false));
  mux.Handle("/api/v1/migration/file", api(&Server::apiMigrationFile, false));
  mux.Handle("/api/v1/migration/db", api(&Server::apiMigrationDB, false));
  mux.Handle("/api/v1/migration/suspend", api(&Server::apiMigrationSuspend, true));
  mux.Handle("/api/v1/migration/dns/addip", api(&Server::apiMigrationSiteDNS, true));
  mux.Handle("/api/v1/migration/access", api(&Server::apiMigrationAccess, false));
  mux.Handle("/app/migrate",
             requireAuth([this](httpd::ResponseWriter& w, httpd::Request& r, const Session& s) {
               if (!s.IsAdmin()) {
                 httpd::Redirect(w, r, "/app/mybackups?tab=migrate", 303);
                 return;
               }
               handleMigratePage(w, r, appPageFor(&r, s, "migrate", "Migration"));
             }));
  mux.Handle("/app/migrate/detail", guarded(&Server::handleMigrateDetail));
  mux.Handle(
      "/app/migrate/api",
      requireAuth([this](httpd::ResponseWriter& w, httpd::Request& r, const Session& s) {
        if (!s.IsAdmin()) {
          writeJSONStatus(w, 403, std::map<std::string, std::string>{{"error", "admins only"}});
          return;
        }
        handleMigrateAPI(w, r, s);
      }));
  registerUIKit();
  mux.Handle("/app/", guarded(&Server::handleApp));
  mux.Handle("/", pub(&Server::handleRoot));
}

void Server::registerUIKit() {
  web::RegisterUIKit(
      mux, web::DevDir(),
      requireAuth([this](httpd::ResponseWriter& w, httpd::Request& r, const Session& s) {
        web::ServeUIKit(*render, w, appPageFor(&r, s, "ui-kit", "UI kit"));
      }));
}

}  // namespace panel::server
