// The route table: every path pattern the panel serves, in registration order, with the guard
// in front of its handler, and the section table of the dispatcher. Handlers are bound to the
// page object as it is when the request comes, so a test may swap one.

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/log.h"
#include "internal/islands/islands.h"
#include "internal/server/access/api.h"
#include "internal/server/access/api_page.h"
#include "internal/server/access/login.h"
#include "internal/server/access/loginprotect.h"
#include "internal/server/access/profile.h"
#include "internal/server/accounts/account.h"
#include "internal/server/accounts/account_pick.h"
#include "internal/server/accounts/cron.h"
#include "internal/server/accounts/jails.h"
#include "internal/server/accounts/plans.h"
#include "internal/server/accounts/users.h"
#include "internal/server/apps/applications.h"
#include "internal/server/backups/backups.h"
#include "internal/server/backups/connbrowse.h"
#include "internal/server/backups/mybackups.h"
#include "internal/server/backups/oauthpages.h"
#include "internal/server/backups/serverfiles.h"
#include "internal/server/backups/systemtab.h"
#include "internal/server/certs/acme_callbacks.h"
#include "internal/server/certs/ssl.h"
#include "internal/server/certs/svcssl.h"
#include "internal/server/databases/databases.h"
#include "internal/server/databases/dbserver.h"
#include "internal/server/dns/dnssys.h"
#include "internal/server/dns/domains.h"
#include "internal/server/firewall/firewall_page.h"
#include "internal/server/ftp/files.h"
#include "internal/server/ftp/ftp.h"
#include "internal/server/jobs/dashboard.h"
#include "internal/server/jobs/events.h"
#include "internal/server/jobs/jobs.h"
#include "internal/server/mail/autoconfig.h"
#include "internal/server/mail/forwarders.h"
#include "internal/server/mail/mail_auth.h"
#include "internal/server/mail/mail_domains.h"
#include "internal/server/mail/mail_health.h"
#include "internal/server/mail/mailboxes.h"
#include "internal/server/mail/mailserver.h"
#include "internal/server/mail/observability.h"
#include "internal/server/mail/queue.h"
#include "internal/server/mail/webmail.h"
#include "internal/server/migration/migrate.h"
#include "internal/server/migration/migration_api.h"
#include "internal/server/monitoring/dbobs.h"
#include "internal/server/monitoring/dbtrend.h"
#include "internal/server/monitoring/live.h"
#include "internal/server/monitoring/logs.h"
#include "internal/server/monitoring/panelsvc.h"
#include "internal/server/network/network_page.h"
#include "internal/server/page_kit.h"
#include "internal/server/pgsql/pgdatabases.h"
#include "internal/server/pgsql/pgserver.h"
#include "internal/server/security/antivirus_page.h"
#include "internal/server/security/shell_page.h"
#include "internal/server/security/ssh_page.h"
#include "internal/server/server.h"
#include "internal/server/sites/mods.h"
#include "internal/server/sites/php.h"
#include "internal/server/sites/sites.h"
#include "internal/server/sqlstudio/pgsql_api.h"
#include "internal/server/sqlstudio/sql.h"
#include "internal/server/sqlstudio/sql_api.h"
#include "internal/server/stats/statistics.h"
#include "internal/server/sysbar.h"
#include "internal/server/system/healthcheck.h"
#include "internal/server/system/selfupdate.h"
#include "internal/server/system/settings.h"
#include "internal/server/system/settings_host.h"
#include "internal/server/system/setup.h"
#include "internal/server/system/svccontrol.h"
#include "internal/server/system/sysreboot.h"
#include "internal/server/system/syssettings.h"
#include "internal/server/system/updates_page.h"
#include "internal/server/webstack/apache.h"
#include "internal/server/webstack/memcached.h"
#include "internal/server/webstack/stack.h"
#include "internal/sqlstudio/sqlstudio.h"
#include "internal/web/devmode.h"
#include "internal/web/static.h"
#include "internal/web/uikit.h"

namespace panel::server {
namespace {

using W = httpd::ResponseWriter;
using R = httpd::Request;

// Adapts a page method that takes no session, for routes served without requireAuth. The lambda
// holds a reference to the unique_ptr, not the pointer inside it, so the owner must stay at its
// address as long as the handler is registered. It may be filled or replaced after registration,
// but must not be null when a request arrives.
template <class P>
httpd::Handler pub(const std::unique_ptr<P>& obj, void (P::*h)(W&, R&)) {
  return [&obj, h](W& w, R& r) { ((*obj).*h)(w, r); };
}

// Adapts a method that takes a Session. Despite the name it checks nothing itself: requireAuth,
// wrapped around the result, is the guard and supplies the session. The reference to the owner
// follows the same lifetime rule as in pub.
template <class P>
SessionHandler guarded(const std::unique_ptr<P>& obj, void (P::*h)(W&, R&, const Session&)) {
  return [&obj, h](W& w, R& r, const Session& s) { ((*obj).*h)(w, r, s); };
}

// Adapts a method for the section table, whose handlers take a prepared web::Page in place of a
// Session. The page comes by value and is moved on, so the handler owns it and may change it
// freely.
template <class P>
SectionHandler page(const std::unique_ptr<P>& obj, void (P::*h)(W&, R&, web::Page)) {
  return [&obj, h](W& w, R& r, web::Page p) { ((*obj).*h)(w, r, std::move(p)); };
}

}  // namespace

// Registers one route and records its pattern. Patterns are compared as exact text, so "/app/jobs"
// and "/app/jobs/" are two routes and may both be present. The scan is linear, which matters
// little as it runs while the table is set up and not for requests.
void Server::handle(std::string pattern, httpd::Handler h) {
  // The mux would keep the first handler and drop the second without a word: a route that
  // moved to its page class while its stand-in row stayed would never be reached.
  for (const std::string& p : patterns) {
    if (p == pattern) {
      // Logged before the abort, since abort by itself would not tell which pattern was at fault.
      // The process stops while registering, not later at a request.
      base::Logf("route {} registered twice", pattern);
      std::abort();
    }
  }
  // Copied into the list first, because the next line moves pattern away.
  patterns.push_back(pattern);
  mux.Handle(std::move(pattern), std::move(h));
}

// Fills the mux and the section table. A pattern ending in "/" is meant for the whole tree below
// it, and short ones such as "/static/" stand before longer ones such as "/static/islands/", so
// the table counts on the more specific pattern winning and not on the earlier one. A guard
// belongs to its own row: a new path below a guarded one must name its guard and role again.
void Server::routes() {
  // The dispatcher as a session handler, copied into each row that uses it. Those rows, and no
  // others here, pass RouteRole::section. It captures this, so the Server must outlive the mux's
  // handlers.
  auto app = [this](W& w, R& r, const Session& s) { handleApp(w, r, s); };

  // The asset trees carry no session guard, so a page shown before login can load its styles and
  // scripts.
  handle("/static/", web::StaticHandler());
  handle("/static/islands/", islands::Assets());
  handle("/static/sqlstudio/", sqlstudio::Assets());
  // Asked for by browsers on their own, where a page names no icon (a JSON answer, a file).
  handle("/favicon.ico",
         [](W& w, R& r) { httpd::Redirect(w, r, "/static/brelvane-icon.svg", 301); });
  // The login steps cannot ask for a session, as they come before there is one. Logout is public
  // too, so handleLogout can be called by a request whose session has already ended.
  handle("/login", pub(login, &LoginFlow::handleLogin));
  handle("/login/2fa", pub(login, &LoginFlow::handleLogin2FA));
  handle("/login/captcha", pub(login, &LoginFlow::handleCaptchaChallenge));
  handle("/logout", pub(login, &LoginFlow::handleLogout));
  // The bare path goes to the dispatcher, and the form with a slash, further down, gives the paths
  // below it to JobsPage. Sites, domains and files are split the same way, so changing how the
  // list is reached does not touch the handler of the entries.
  handle("/app/jobs", requireAuth(app, RouteRole::section));
  handle("/app/setup", requireAuth(guarded(setupPage, &SetupPage::handleSetup), RouteRole::admin));
  // No role is named, so the default of requireAuth applies, and the handler gets the Session to
  // tell accounts apart. A row meant for administrators has to name RouteRole::admin.
  handle("/app/jobs/", requireAuth(guarded(jobsPage, &JobsPage::handleJobs)));
  handle("/app/events", requireAuth(guarded(eventsPage, &EventsPage::handleEvents)));
  handle("/app/dashboard/live",
         requireAuth(guarded(dashboardPage, &DashboardPage::handleDashboardLive)));
  handle("/app/webstack/preview/",
         requireAuth(guarded(stackPage, &StackPage::handleWebPreview), RouteRole::admin));
  handle("/app/syspages",
         requireAuth(guarded(stackPage, &StackPage::handleSysPages), RouteRole::admin));
  // Unlike jobs, the bare path has a handler of its own here and does not go through the
  // dispatcher, although "users" is also a section. Both forms name the admin role, since neither
  // row takes it from the other.
  handle("/app/users",
         requireAuth(guarded(usersPage, &UsersPage::handleUsersExact), RouteRole::admin));
  handle("/app/users/",
         requireAuth(guarded(accountPage, &AccountPage::handleUserSub), RouteRole::admin));
  handle("/app/accounts/suggest",
         requireAuth(guarded(accountPicker, &AccountPicker::handleSuggest)));
  handle("/app/sites", requireAuth(app, RouteRole::section));
  handle("/app/sites/", requireAuth(guarded(sitePages, &SitePages::handleSiteSub)));
  handle("/app/domains", requireAuth(app, RouteRole::section));
  handle("/app/domains/", requireAuth(guarded(domainsPages, &DomainsPages::handleDomainSub)));
  handle("/app/files", requireAuth(app, RouteRole::section));
  handle("/app/files/", requireAuth(guarded(filesPage, &FilesPage::handleFilesSub)));
  handle("/app/scans", requireAuth(guarded(avPage, &AntivirusPage::handleScansAPI)));
  handle("/app/integrity-data",
         requireAuth(guarded(healthCheckPage, &HealthCheckPage::handleIntegrityData),
                     RouteRole::admin));
  handle("/app/integrity-repair",
         requireAuth(guarded(healthCheckPage, &HealthCheckPage::handleIntegrityRepair),
                     RouteRole::admin));
  // The backup paths are single rows with no "/app/backups/" tree behind them. An address that
  // matches none of them, "/app/backups" included, falls to "/app/" and so to the dispatcher.
  handle("/app/backups/download",
         requireAuth(guarded(myBackupsPage, &MyBackupsPage::handleBackupDownload)));
  handle("/app/backups/test-dest", requireAuth(guarded(backupsPage, &BackupsPage::handleTestDest)));
  handle("/app/backups/conn-browse",
         requireAuth(guarded(connBrowse, &ConnBrowse::handleConnBrowse)));
  handle("/app/backups/cloud-browse",
         requireAuth(guarded(connBrowse, &ConnBrowse::handleCloudBrowse)));
  // Both ends of the sign-in use the same CloudOAuth object. The callback is behind requireAuth as
  // well, so the browser sent back by the provider must still be logged in to the panel.
  handle("/app/cloud/oauth/start",
         requireAuth(guarded(cloudOAuth, &CloudOAuth::handleCloudOAuthStart)));
  handle("/app/cloud/oauth/callback",
         requireAuth(guarded(cloudOAuth, &CloudOAuth::handleCloudOAuthCallback)));
  handle("/app/backups/sysdownload",
         requireAuth(guarded(systemTab, &SystemBackupTab::handleSystemDownload), RouteRole::admin));
  handle("/app/backups/browse",
         requireAuth(guarded(serverFiles, &ServerFilesPage::handleBackupBrowse), RouteRole::admin));
  handle("/app/cron/runs", requireAuth(guarded(cronPages, &CronPages::handleCronRuns)));
  handle("/app/cron/log", requireAuth(guarded(cronPages, &CronPages::handleCronLog)));
  handle("/app/databases/processlist",
         requireAuth(guarded(databasesPage, &DatabasesPage::handleDBProcesslist)));
  // The bare SQL paths have rows of their own, so they reach SQLStudioPage with a Session instead
  // of passing through the dispatcher. The sections "sql" and "pgsql" below call other methods of
  // the same object, handleSQL and handlePgSQL. The forms with a slash belong to the API objects.
  handle("/app/sql", requireAuth(guarded(sqlPage, &SQLStudioPage::handleSQLPage)));
  handle("/app/sql/", requireAuth(guarded(sqlAPI, &SQLAPI::handleSQLAPI)));
  handle("/app/pgsql", requireAuth(guarded(sqlPage, &SQLStudioPage::handlePgSQLPage)));
  handle("/app/pgsql/", requireAuth(guarded(pgsqlAPI, &PgSQLAPI::handlePgSQLAPI)));
  handle("/app/sys/stats", requireAuth(guarded(statusBar, &StatusBar::handleSysStats)));
  handle("/app/version", requireAuth(guarded(statusBar, &StatusBar::handleVersion)));
  // These two lie outside "/app/" and take callers that have no panel session, so the handlers are
  // given the bare request and no Session.
  handle("/internal/acme/dns", pub(acmeCallbacks, &ACMECallbacks::handleACMEDNS));
  handle("/internal/acme/deploy", pub(acmeCallbacks, &ACMECallbacks::handleACMEDeploy));
  handle("/app/ssl/content", requireAuth(guarded(sslPages, &SSLPages::handleSSLContent)));
  handle("/app/ssl/download", requireAuth(guarded(sslPages, &SSLPages::handleSSLDownload)));
  handle("/app/webmail-sso", requireAuth(guarded(webmailPages, &WebmailPages::handleWebmailSSO)));
  // Mail programs ask for these addresses while an account is being set up, with no panel login,
  // hence pub. One handler answers both places where such a program may look for the same file.
  handle("/mail/config-v1.1.xml", pub(mailAutoconfig, &MailAutoconfig::handleAutoconfigTB));
  handle("/.well-known/autoconfig/mail/config-v1.1.xml",
         pub(mailAutoconfig, &MailAutoconfig::handleAutoconfigTB));
  // URL paths are case-sensitive and clients use both spellings, so each has its row with the same
  // handler.
  handle("/autodiscover/autodiscover.xml",
         pub(mailAutoconfig, &MailAutoconfig::handleAutodiscoverMS));
  handle("/Autodiscover/Autodiscover.xml",
         pub(mailAutoconfig, &MailAutoconfig::handleAutodiscoverMS));
  handle("/app/svcssl/content", requireAuth(guarded(svcSSLPage, &SvcSSLPage::handleSvcContent)));
  handle("/app/svcssl/download", requireAuth(guarded(svcSSLPage, &SvcSSLPage::handleSvcDownload)));
  handle("/app/observability-dbmetrics",
         requireAuth(guarded(dbTrendPage, &DBTrendPage::handleObsDBMetrics), RouteRole::admin));
  handle("/app/updates/selfupdate-stream",
         requireAuth(guarded(selfUpdatePage, &SelfUpdatePage::handleSelfUpdateStream),
                     RouteRole::admin));
  // Public, so that a page shown without a session can display the logo.
  handle("/branding/logo", pub(hostSettings, &HostSettings::handleLogo));
  // The observability paths are joined with a hyphen, not a slash: each is a separate exact
  // pattern beside "/app/observability", which itself has no row and goes to the dispatcher. The
  // data behind them is spread over several page objects, so a new path needs the object that owns
  // its data, not necessarily observabilityPage.
  handle(
      "/app/observability-log",
      requireAuth(guarded(observabilityPage, &ObservabilityPage::handleObsLog), RouteRole::admin));
  handle("/app/observability-ports",
         requireAuth(guarded(observabilityPage, &ObservabilityPage::handleObsPorts),
                     RouteRole::admin));
  handle("/app/observability-top",
         requireAuth(guarded(liveViewsPage, &LiveViewsPage::handleObsTop), RouteRole::admin));
  handle("/app/observability-syslog",
         requireAuth(guarded(liveViewsPage, &LiveViewsPage::handleObsSyslog), RouteRole::admin));
  handle("/app/observability-conns",
         requireAuth(guarded(liveViewsPage, &LiveViewsPage::handleObsConns), RouteRole::admin));
  handle("/app/observability-metrics",
         requireAuth(guarded(liveViewsPage, &LiveViewsPage::handleObsMetrics), RouteRole::admin));
  handle("/app/observability-mysql",
         requireAuth(guarded(dbObsPage, &DBObsPage::handleObsMysql), RouteRole::admin));
  handle("/app/observability-pg",
         requireAuth(guarded(dbObsPage, &DBObsPage::handleObsPg), RouteRole::admin));
  handle("/app/observability-pg-enable",
         requireAuth(guarded(dbObsPage, &DBObsPage::handleObsPgEnable), RouteRole::admin));
  handle("/app/logs/stream",
         requireAuth(guarded(logsPage, &LogsPage::handleLogStream), RouteRole::admin));
  handle("/app/logs/rotations",
         requireAuth(guarded(logsPage, &LogsPage::handleLogRotations), RouteRole::admin));
  handle("/app/logs/read",
         requireAuth(guarded(logsPage, &LogsPage::handleLogRead), RouteRole::admin));
  handle("/app/logs/search",
         requireAuth(guarded(logsPage, &LogsPage::handleLogSearch), RouteRole::admin));
  handle("/app/observability-mail",
         requireAuth(guarded(mailObsPage, &MailObsPage::handleObsMail), RouteRole::admin));
  handle("/app/observability-mail-log",
         requireAuth(guarded(mailObsPage, &MailObsPage::handleObsMailLog), RouteRole::admin));
  handle("/app/observability-mail-spam",
         requireAuth(guarded(mailObsPage, &MailObsPage::handleObsMailSpam), RouteRole::admin));
  handle("/app/observability-mail-trace",
         requireAuth(guarded(mailObsPage, &MailObsPage::handleObsMailTrace), RouteRole::admin));
  handle("/app/observability-mail-queue",
         requireAuth(guarded(mailQueuePage, &MailQueuePage::handleObsMailQueue), RouteRole::admin));
  handle(
      "/app/observability-mail-action",
      requireAuth(guarded(mailQueuePage, &MailQueuePage::handleObsMailAction), RouteRole::admin));
  handle("/app/observability-mail-msg",
         requireAuth(guarded(mailQueuePage, &MailQueuePage::handleObsMailMsg), RouteRole::admin));
  handle("/app/observability-mail-learn",
         requireAuth(guarded(mailQueuePage, &MailQueuePage::handleObsMailLearn)));
  handle("/app/firewall-status",
         requireAuth(guarded(firewallPage, &FirewallPage::handleFirewallStatus), RouteRole::admin));
  // API routes pass through apiRoute in place of requireAuth and receive an apiSession, which
  // neither pub nor guarded can hand on; hence the lambda. It reads apiGuard through this at each
  // request, so replacing that object works here as it does for the pages.
  handle("/api/v1/whoami",
         apiRoute([this](W& w, R& r, const apiSession& a) { apiGuard->apiWhoami(w, r, a); },
                  /*write=*/false));
  // The migration API registers its own rows through two callbacks. The first leads back to
  // Server::handle, so its patterns join the duplicate check and the list; the second puts
  // apiRoute in front of a handler, with the write flag the caller chooses. This call uses
  // migrationAPI at once, so it must exist before routes runs, while the page objects are only
  // bound here.
  migrationAPI->routes(
      [this](std::string p, httpd::Handler h) { handle(std::move(p), std::move(h)); },
      [this](APIHandler h, bool write) { return apiRoute(std::move(h), write); });

  handle("/app/migrate", requireAuth(guarded(migratePage, &MigratePage::handleMigrate)));
  handle("/app/migrate/detail",
         requireAuth(guarded(migratePage, &MigratePage::handleMigrateDetail)));
  handle("/app/migrate/api", requireAuth(guarded(migratePage, &MigratePage::handleMigrateAPI)));
  registerUIKit();
  // Takes what no longer "/app/" pattern claims. "/app/plans", for example, has no row above, so
  // it arrives here and the dispatcher finds its handler among the sections below.
  handle("/app/", requireAuth(app, RouteRole::section));
  // The last resort for paths outside the other patterns. It has no guard in front, so handleRoot
  // also sees requests without a session.
  handle("/", [this](W& w, R& r) { handleRoot(w, r); });

  // Sections get no guard of their own in this table: they are reached through the dispatcher,
  // whose rows stand behind requireAuth with RouteRole::section. A page that needs a Session
  // rather than a web::Page belongs among the rows above.
  section("profile", page(profilePage, &ProfilePage::handleProfilePage));
  section("loginprotect", page(loginProtect, &LoginProtectPage::handleLoginProtect));
  section("api", page(apiPage, &APIPage::handleAPIPage));
  section("jobs", page(jobsPage, &JobsPage::handleJobsPage));
  section("dashboard", page(dashboardPage, &DashboardPage::handleDashboard));
  section("users", page(usersPage, &UsersPage::handleUsers));
  section("plans", page(plansPage, &PlansPage::handlePlans));
  section("cron", page(cronPages, &CronPages::handleCron));
  section("applications", page(applicationsPage, &ApplicationsPage::handleApplications));
  section("databases", page(databasesPage, &DatabasesPage::handleDatabases));
  section("dbserver", page(dbServerPage, &DBServerPage::handleDBServer));
  section("sql", page(sqlPage, &SQLStudioPage::handleSQL));
  section("pgsql", page(sqlPage, &SQLStudioPage::handlePgSQL));
  section("domains", page(domainsPages, &DomainsPages::handleDomainsPage));
  section("dnssys", page(dnssysPage, &DNSSysPage::handleDNSSys));
  section("mailboxes", page(mailboxesPage, &MailboxesPage::handleMailboxes));
  section("forwarders", page(forwardersPage, &ForwardersPage::handleForwarders));
  section("webmailhosts", page(webmailPages, &WebmailPages::handleWebmailHostsPage));
  section("mail-health", page(mailHealthPage, &MailHealthPage::handleMailHealth));
  section("mailsettings", page(mailDomainsPage, &MailDomainsPage::handleMailSettings));
  section("mail-auth", page(mailAuthPage, &MailAuthPage::handleMailAuth));
  section("mailserver", page(mailServerPage, &MailServerPage::handleMailServer));
  // Five sections share one StackPage with the preview and syspages routes above, so anything kept
  // in that object is common to them and may be used by several requests at once.
  section("stack", page(stackPage, &StackPage::handleStack));
  section("nginx", page(stackPage, &StackPage::handleNginx));
  section("traefik", page(stackPage, &StackPage::handleTraefik));
  section("haproxy", page(stackPage, &StackPage::handleHAProxy));
  section("defvhosts", page(stackPage, &StackPage::handleDefaultVhosts));
  section("apache", page(apachePage, &ApachePage::handleApache));
  section("waf", page(apachePage, &ApachePage::handleWAF));
  section("sites", page(sitePages, &SitePages::handleSites));
  section("jails", page(jailsPage, &JailsPage::handleJails));
  section("memcached", page(memcachedPage, &MemcachedPage::handleMemcached));
  section("ftpserver", page(ftpPages, &FTPPages::handleFTPServer));
  section("ftp", page(ftpPages, &FTPPages::handleFTPUsers));
  section("ssh", page(sshPage, &SSHPage::handleSSH));
  // The shell has no section: both forms go straight to ShellPage with the Session. They are
  // registered after "/app/" and "/", so they are reached because their patterns are longer, not
  // because they come first.
  handle("/app/shell", requireAuth(guarded(shellPage, &ShellPage::handleShellPage)));
  handle("/app/shell/", requireAuth(guarded(shellPage, &ShellPage::handleShellSub)));
  section("network", page(networkPage, &NetworkPage::handleNetwork));
  section("files", page(filesPage, &FilesPage::handleFilesPage));
  section("firewall", page(firewallPage, &FirewallPage::handleFirewall));
  section("mailav", page(avPage, &AntivirusPage::handleAntivirus));
  section("healthcheck", page(healthCheckPage, &HealthCheckPage::handleHealthCheck));
  section("mybackups", page(myBackupsPage, &MyBackupsPage::handleMyBackups));
  section("backups", page(backupsPage, &BackupsPage::handleBackups));
  section("pgdatabases", page(pgDatabasesPage, &PGDatabasesPage::handlePgDatabases));
  section("pgserver", page(pgServerPage, &PGServerPage::handlePgServer));
  section("php", page(phpPage, &PHPPage::handlePHP));
  section("mods", page(modsPage, &ModsPage::handlePHPMods));
  section("ssl", page(sslPages, &SSLPages::handleSSL));
  section("svcssl", page(svcSSLPage, &SvcSSLPage::handleSvcSSL));
  section("statistics", page(statsPage, &StatsPage::handleStats));
  section("observability", page(observabilityPage, &ObservabilityPage::handleObservability));
  section("svccontrol", page(serviceControlPage, &ServiceControlPage::handleServiceControl));
  section("settings", page(settingsPage, &SettingsPage::handleSettings));
  section("syssettings", page(coreSettingsPage, &CoreSettingsPage::handleCoreSettings));
  section("sysreboot", page(rebootPage, &RebootPage::handleSysReboot));
  // This page and the stream at "/app/updates/selfupdate-stream" belong to different objects,
  // updatesPage and selfUpdatePage, so neither can rely on members of the other.
  section("updates", page(updatesPage, &UpdatesPage::handleUpdates));
}

// Hands the mux itself to web::RegisterUIKit, so this route passes by Server::handle and its
// duplicate check. The list of patterns therefore has to be kept up by hand at the end.
void Server::registerUIKit() {
  // Read once, during registration; changing the setting later does not add or remove the route in
  // a running panel.
  std::string devDir = web::DevDir();
  // The lambda runs for each request and builds the page afresh for that request and session,
  // under the section name "ui-kit". requireAuth is applied here because RegisterUIKit is given a
  // finished handler.
  web::RegisterUIKit(mux, devDir, requireAuth([this](W& w, R& r, const Session& s) {
                       web::ServeUIKit(*render, w, kit->appPageFor(&r, s, "ui-kit", "UI kit"));
                     }));
  // Recorded only when a development directory is set, so that the list does not name the page
  // otherwise. Once it is recorded, a later handle call with the same pattern stops the program; a
  // row registered before this point would not be noticed.
  if (!devDir.empty()) patterns.push_back("/app/ui-kit");
}

}  // namespace panel::server
