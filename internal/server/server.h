#pragma once
// The application object: one Server per process owns the configuration store, the state store,
// the managers, the page renderer and the route multiplexer. New builds it in a fixed order,
// builds the page classes over what each of them uses, registers the routes and starts the
// background tasks; the program entry then serves HTTPS with Handler().
//
//   auto srv = TRY(server::New(std::move(cfg)));
//   httpd::Server https({.Addr = listen, .Handler = srv->Handler(), .GetCertificate = cert});
//
// Server declares no page handlers: each feature area is a page class in its own file (the
// profile page in access/profile.h, the sites pages in sites/, ...), built by its area's wiring
// (wire/<area>.cpp, one step of New) with a small struct of references to exactly what it uses,
// and the helpers all pages share come as one PageKit (page_kit.h). The route table (routes.cpp)
// and the section dispatcher (dispatch.cpp) bind paths and section keys to those objects.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/auth/session.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/events/bus.h"
#include "internal/httpd/http.h"
#include "internal/httpd/mux.h"
#include "internal/job/manager.h"
#include "internal/jobstore/store.h"
#include "internal/plan/plan.h"
#include "internal/server/respond.h"
#include "internal/server/routing.h"
#include "internal/server/version.h"
#include "internal/state/state.h"
#include "internal/web/render.h"

namespace panel::account {
class Manager;
}  // namespace panel::account

namespace panel::acme {
class Client;
}  // namespace panel::acme

namespace panel::appruntime {
class Catalogs;
}  // namespace panel::appruntime

namespace panel::appsvc {
class Governance;
}  // namespace panel::appsvc

namespace panel::certs {
class Challenges;
class MailDomainCerts;
class Pool;
class Renewal;
class SiteCerts;
class Sources;
class WebmailHostCerts;
}  // namespace panel::certs

namespace panel::backup {
class HomeArchives;
class Stager;
}  // namespace panel::backup

namespace panel::cron {
class AccountHook;
class Manager;
}  // namespace panel::cron

namespace panel::migrate {
class Progress;
struct Step;
}  // namespace panel::migrate
namespace panel::db {
class KeptInventory;
class Manager;
}  // namespace panel::db
namespace panel::pg {
class Manager;
}  // namespace panel::pg
namespace panel::updates {
class Manager;
}  // namespace panel::updates
namespace panel::logview {
class Catalog;
}  // namespace panel::logview
namespace panel::reboot {
class Manager;
}  // namespace panel::reboot
namespace panel::mail {
class Manager;
class Webmail;
class WebmailHosts;
class MailHealth;
}  // namespace panel::mail
namespace panel::ftp {
class Manager;
}  // namespace panel::ftp
namespace panel::antivirus {
class Manager;
class Schedules;
}  // namespace panel::antivirus

namespace panel::notify {
class Notifier;
}  // namespace panel::notify

namespace panel::backup {
class BackupTasks;
class BackupScheduler;
class ServerArchives;
}  // namespace panel::backup
namespace panel::restore {
class Engine;
}  // namespace panel::restore
namespace panel::migration {
class InstallQueue;
struct Installers;
class MigrationEngine;
class MigrationRuns;
class PanelConns;
class Verifier;
}  // namespace panel::migration
namespace panel::backupdest {
class CloudConns;
class OAuthStates;
class RemoteConns;
}  // namespace panel::backupdest
namespace panel::restore {
class SystemRestorer;
}  // namespace panel::restore

namespace panel::php {
class Manager;
}  // namespace panel::php

namespace panel::usage {
class Collector;
struct Hooks;
}  // namespace panel::usage

namespace panel::webstack {
class Engine;
}  // namespace panel::webstack

namespace panel::metrics {
class Collector;
class AppCollector;
class DBCollector;
class DBSizeCollector;
}  // namespace panel::metrics

namespace panel::mailstats {
class Collector;
}
namespace panel::analytics {
class Collector;
}
namespace panel::firewall {
class Manager;
}
namespace panel::setup {
class Runner;
class SteadyClock;
class Visibility;
}  // namespace panel::setup
namespace panel::sshd {
class Guard;
}
namespace panel::webshell {
class shellManager;
}
namespace panel::server {

// 32 lower-case hexadecimal characters from 16 random bytes; a failing random source ends the
// process.
std::string randToken();

class ACMECallbacks;
class SSLPages;
class SvcSSLPage;
class BackupsPage;
class CloudOAuth;
class ConnBrowse;
class SystemBackupTab;
class ServerFilesPage;
class BatchRestore;
class AccountFacts;
class AccountPage;
class AccountWork;
class ApplicationsPage;
class CronPages;
class ApachePage;
class APIGuard;
class APIKeyStore;
class APIPage;
class DashboardPage;
class DatabasesPage;
class DBServerPage;
class DBTrendPage;
class LiveViewsPage;
class DBObsPage;
class LogsPage;
class SelfUpdatePage;
class ObservabilityPage;
class UpdatesPage;
class DomainsPages;
class DNSSysPage;
class SQLAPI;
class PgSQLAPI;
class SQLStudioPage;
class DatabaseFacts;
class EventsPage;
class HostProtectionFacts;
class JailsPage;
class JobsPage;
class LoginFlow;
class LoginProtectPage;
class ForwardersPage;
class MailboxesPage;
class MailQueuePage;
class MailObsPage;
class MailDomainsPage;
class MailAuthPage;
class MailCerts;
class MailServerPage;
class MailAutoconfig;
class MailScope;
class WebmailHostRecords;
class WebmailPages;
class MailHealthPage;
class MailSettings;
class PGDatabasesPage;
class PGServerPage;
class MemcachedPage;
class MigrationAPI;
class MigratePage;
class MigrateTab;
class MyBackupsPage;
class RestoreTab;
class FTPPages;
class NetworkPage;
class AntivirusPage;
class HealthCheckPage;
class FilesPage;
class FirewallPage;
class ModsPage;
class PageKit;
class PHPPage;
class PlansPage;
class ProfilePage;
class SetupInstallers;
class SetupPage;
class HostSettings;
class SettingsPage;
class ServiceControlPage;
class CoreSettingsPage;
class RebootPage;
class SignInThrottle;
class SiteFacts;
class SitePages;
class SSHPage;
class ShellPage;
class StackPage;
class StatsPage;
class StatusBar;
class TwoFA;
class UsageLoop;
class UsersPage;
class AccountPicker;
class ImportableCache;
class WebServerFacts;

class Server {
 public:
  Server();
  // Ends the jobs first: their finish hook reports through the notifier and the event bus.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The route multiplexer as the HTTPS server's handler; the Server must outlive it. While
  // the start-up data migrations run, it answers with the page saying so (system/upgrading.h).
  httpd::Handler Handler() const;

  // The start-up data migrations (migrate.h) and how far they are. New runs them unless its
  // options defer them to FinishUpgrade, which the program runs once it listens; until then
  // every request is answered with the upgrade page.
  std::unique_ptr<migrate::Progress> upgrade;
  // Runs the steps after the stored level: the panel's own, or the given ones.
  void FinishUpgrade();
  void FinishUpgrade(const std::vector<migrate::Step>& steps);

  // Fields, in the order the design gives them. After New returns none is reassigned (tests
  // may swap a page object for one with other deps).
  config::Store cfg;
  std::unique_ptr<auth::Generations> sessionGenerations;  // makes sessions revocable
  std::unique_ptr<auth::Manager> sessions;
  std::unique_ptr<web::Renderer> render;
  std::unique_ptr<state::Store> store;
  std::unique_ptr<plan::Manager> plans;
  std::unique_ptr<cron::AccountHook> cronHook;  // the account manager's way to the cron files
  std::unique_ptr<account::Manager> accountMgr;
  std::unique_ptr<cron::Manager> crons;
  // The mail records, configuration apply and reload.
  std::unique_ptr<mail::Manager> mail;
  // The FTP logins and the ProFTPD service.
  std::unique_ptr<ftp::Manager> ftp;
  std::unique_ptr<usage::Collector> usage;
  std::unique_ptr<jobstore::Store> jobLogs;
  std::unique_ptr<job::Manager> jobs;
  std::unique_ptr<events::Bus> events;
  httpd::ServeMux mux;
  std::string acmeDNSToken;
  std::string apiKeyPepper;
  std::string sessionSecret;  // the bytes of etc/session.key

  // What the shell asks of the subsystems (facts.h).
  std::unique_ptr<AccountFacts> accounts;
  std::unique_ptr<WebServerFacts> webServers;
  std::unique_ptr<DatabaseFacts> databases;
  std::unique_ptr<pg::Manager> pgMgr;  // the PostgreSQL cluster, its accounts' roles and databases
  std::unique_ptr<HostProtectionFacts> hostProtection;
  std::unique_ptr<SiteFacts> sites;
  // Application governance: disables and re-enables applications as permissions change.
  std::unique_ptr<appsvc::Governance> governance;
  // Renders and applies the whole web layer; every page that changes it calls this one.
  std::function<base::Result<void>(base::Writer& log)> applyWeb;

  // The shell's services and its page classes.
  std::unique_ptr<notify::Notifier> notifier;
  std::unique_ptr<PageKit> kit;
  // The password guesses of the sign-in and of every password re-check, counted as one.
  std::unique_ptr<SignInThrottle> guesses;
  std::unique_ptr<TwoFA> twofa;
  std::unique_ptr<LoginFlow> login;
  std::unique_ptr<APIKeyStore> apiKeys;
  std::unique_ptr<APIGuard> apiGuard;
  std::unique_ptr<APIPage> apiPage;
  std::unique_ptr<ProfilePage> profilePage;
  std::unique_ptr<LoginProtectPage> loginProtect;
  std::unique_ptr<MailSettings> mailSettings;
  std::unique_ptr<StatusBar> statusBar;
  std::unique_ptr<JobsPage> jobsPage;
  std::unique_ptr<EventsPage> eventsPage;
  std::unique_ptr<DashboardPage> dashboardPage;
  // The live topics' samplers and the health loops; stopped first on shutdown.
  struct Watchers;
  std::unique_ptr<Watchers> watchers;
  std::unique_ptr<AccountWork> accountWork;
  std::unique_ptr<ImportableCache> importableUsers;
  std::unique_ptr<UsersPage> usersPage;
  std::unique_ptr<AccountPicker> accountPicker;
  std::unique_ptr<AccountPage> accountPage;
  std::unique_ptr<PlansPage> plansPage;
  std::unique_ptr<CronPages> cronPages;
  // The runtime catalogue (cached an hour) and the Applications page.
  std::unique_ptr<appruntime::Catalogs> runtimeCatalogs;
  std::unique_ptr<ApplicationsPage> applicationsPage;
  std::unique_ptr<JailsPage> jailsPage;
  // The usage collector's pass every 15 minutes; stopped first when the Server goes.
  std::unique_ptr<UsageLoop> usageLoop;
  std::unique_ptr<webstack::Engine> webEngine;
  std::unique_ptr<StackPage> stackPage;
  std::unique_ptr<ApachePage> apachePage;
  std::unique_ptr<SitePages> sitePages;
  std::unique_ptr<MemcachedPage> memcachedPage;
  std::unique_ptr<FTPPages> ftpPages;
  std::unique_ptr<NetworkPage> networkPage;
  std::unique_ptr<FilesPage> filesPage;
  std::unique_ptr<PGDatabasesPage> pgDatabasesPage;
  std::unique_ptr<PGServerPage> pgServerPage;
  // The PHP package registry of the PHP page and the start-up connect.
  std::unique_ptr<php::Manager> phpRegistry;
  std::unique_ptr<PHPPage> phpPage;
  std::unique_ptr<ModsPage> modsPage;
  std::unique_ptr<DomainsPages> domainsPages;
  // The MySQL-family server and its two pages.
  std::unique_ptr<db::Manager> mysql;
  // The server's databases, users and grants as the views share them between their readings.
  std::unique_ptr<db::KeptInventory> mysqlInventory;
  std::unique_ptr<DatabasesPage> databasesPage;
  std::unique_ptr<DBServerPage> dbServerPage;
  // The SQL studio: its pages and the JSON APIs of the two engines.
  std::unique_ptr<SQLStudioPage> sqlPage;
  std::unique_ptr<SQLAPI> sqlAPI;
  std::unique_ptr<PgSQLAPI> pgsqlAPI;
  std::unique_ptr<DNSSysPage> dnssysPage;
  // The mail pages share whose mail a request sees.
  std::unique_ptr<MailScope> mailScope;
  std::unique_ptr<MailboxesPage> mailboxesPage;
  std::unique_ptr<ForwardersPage> forwardersPage;
  // Webmail: the service, the accounts' webmail host records (also the web front's source),
  // their certificates and the pages; at start, the unit brought up to date.
  std::unique_ptr<mail::Webmail> webmail;
  std::jthread webmailRefresh;
  std::unique_ptr<mail::WebmailHosts> webmailHosts;
  std::unique_ptr<WebmailHostRecords> webmailHostRecords;
  std::unique_ptr<certs::WebmailHostCerts> webmailCerts;
  std::unique_ptr<WebmailPages> webmailPages;
  // The mail health checks and their page.
  std::unique_ptr<mail::MailHealth> mailHealth;
  std::unique_ptr<MailHealthPage> mailHealthPage;
  std::unique_ptr<MailQueuePage> mailQueuePage;
  std::unique_ptr<MailObsPage> mailObsPage;
  // The mail statistics collector and its loop (a pass every two minutes).
  std::unique_ptr<mailstats::Collector> mailStats;
  std::jthread mailStatsLoop;
  // The web analytics collector and its loop (a pass every five minutes).
  std::unique_ptr<analytics::Collector> analytics;
  std::jthread analyticsLoop;
  // The statistics section (its Mail tab).
  std::unique_ptr<StatsPage> statsPage;
  // The firewall: the ruleset with its confirmation window, the page, the start-up apply and
  // the XDP filter's loop (every 30 s).
  std::unique_ptr<firewall::Manager> firewall;
  std::unique_ptr<FirewallPage> firewallPage;
  std::jthread firewallBoot, xdpLoop;
  // The host's package upgrades and their holds; at start, the release of the holds an
  // interrupted upgrade left.
  std::unique_ptr<updates::Manager> updatesMgr;
  std::jthread staleHolds;
  // The self-update window's log stream.
  std::unique_ptr<SelfUpdatePage> selfUpdatePage;
  // The Updates page.
  std::unique_ptr<UpdatesPage> updatesPage;
  std::unique_ptr<MailCerts> mailCerts;
  std::unique_ptr<certs::MailDomainCerts> mailDomainCerts;
  std::unique_ptr<MailDomainsPage> mailDomainsPage;
  std::unique_ptr<MailAuthPage> mailAuthPage;
  std::unique_ptr<MailServerPage> mailServerPage;
  // Mail clients' self-configuration, public.
  std::unique_ptr<MailAutoconfig> mailAutoconfig;
  // Certificates: the acme.sh client, the names the DNS callback may write now, the service
  // certificate pool, the renewal pass and the callbacks.
  std::unique_ptr<acme::Client> acme;
  std::unique_ptr<certs::Challenges> acmeChallenges;
  std::unique_ptr<certs::Pool> svcPool;
  std::unique_ptr<certs::Renewal> renewal;
  std::unique_ptr<ACMECallbacks> acmeCallbacks;
  std::unique_ptr<certs::Sources> svcSources;
  std::unique_ptr<certs::SiteCerts> siteCerts;
  std::unique_ptr<SSLPages> sslPages;
  std::unique_ptr<SvcSSLPage> svcSSLPage;
  // The first-run wizard and the setup job's runner over the managers above.
  std::unique_ptr<setup::SteadyClock> setupClock;
  std::unique_ptr<setup::Visibility> setupVisibility;
  std::unique_ptr<SetupInstallers> setupInstallers;
  std::unique_ptr<setup::Runner> setupRunner;
  std::unique_ptr<SetupPage> setupPage;
  // The settings page's savers of the host name, time, root password and logo, and the logo.
  std::unique_ptr<HostSettings> hostSettings;
  // The settings page with its eight tabs.
  std::unique_ptr<SettingsPage> settingsPage;
  // Start, stop and restart of the catalogued services.
  std::unique_ptr<ServiceControlPage> serviceControlPage;
  // The kernel tuning page and the reboot page with its timers.
  std::unique_ptr<CoreSettingsPage> coreSettingsPage;
  std::unique_ptr<reboot::Manager> reboots;
  std::unique_ptr<RebootPage> rebootPage;
  // The one-shot reconciliation of the recurring reboot's unit files at start.
  std::jthread rebootReconcile;
  std::unique_ptr<HealthCheckPage> healthCheckPage;
  // The SSH server's guarded changes (a pending one rolls back after 120 seconds), the browser
  // shells of the panel users, and their pages.
  std::unique_ptr<sshd::Guard> sshGuard;
  std::unique_ptr<webshell::shellManager> shells;
  std::unique_ptr<SSHPage> sshPage;
  std::unique_ptr<ShellPage> shellPage;
  // The one-shot reconciliation of the cron files at start; joined first when the Server goes.
  std::jthread cronReconcile;
  // The one-shot refresh of the application units at start.
  std::jthread appUnitsReconcile;
  // The certificate renewal loop; stopped when the Server goes.
  std::jthread renewalLoop;
  // The per-site log rotation loop (site::RotateLoop); stopped when the Server goes.
  std::jthread logRotator;
  // The antivirus: the scan engine (ended after the jobs, whose scheduled scans reach it), its
  // scheduled scans with their loop (a pass every minute; stopped first), and its page.
  std::unique_ptr<antivirus::Manager> antivirus;
  std::unique_ptr<antivirus::Schedules> avScheds;
  std::unique_ptr<AntivirusPage> avPage;
  std::jthread avSchedLoop;
  // Account archives: the stage builder, the archives the accounts keep in their homes, the My
  // Backups page, and the sweep of interrupted runs' scratch leftovers (every 6 hours).
  std::unique_ptr<backup::Stager> backupStager;
  std::unique_ptr<backup::HomeArchives> homeArchives;
  // The account restore engine and the road to it from the restore pages; its jobs end with
  // the job manager, before either goes.
  std::unique_ptr<restore::Engine> restoreEngine;
  std::unique_ptr<RestoreTab> restoreTab;
  std::unique_ptr<MyBackupsPage> myBackupsPage;
  std::jthread stageSweep;
  // Backups: the saved connections, the backup tasks with their scheduler and its loop (a pass
  // every minute; stopped before the jobs go), and the Backups page.
  std::unique_ptr<backupdest::RemoteConns> remoteConns;
  // Cloud drives: the connections with the providers' OAuth apps, the pending connects, the
  // connect endpoints, and the browsing and downloads of connections for restore.
  std::unique_ptr<backupdest::CloudConns> cloudConns;
  std::unique_ptr<backupdest::OAuthStates> oauthStates;
  std::unique_ptr<CloudOAuth> cloudOAuth;
  std::unique_ptr<ConnBrowse> connBrowse;
  std::unique_ptr<backup::BackupTasks> backupTasks;
  std::unique_ptr<backup::BackupScheduler> backupSched;
  std::unique_ptr<BackupsPage> backupsPage;
  std::jthread backupSchedLoop;
  // The migration API other panels read this server's accounts through.
  std::unique_ptr<MigrationAPI> migrationAPI;
  // Server archives (system and full-server), their restore, the Backups page's System backup
  // tab, the server-file browser of its Restore tab and its batch restore of account archives.
  std::unique_ptr<backup::ServerArchives> serverArchives;
  std::unique_ptr<restore::SystemRestorer> systemRestorer;
  std::unique_ptr<SystemBackupTab> systemTab;
  std::unique_ptr<ServerFilesPage> serverFiles;
  std::unique_ptr<BatchRestore> batchRestore;
  // The destination side: the saved connections to source panels, the one queue of
  // prerequisite installs, the runs with their jobs (lane "migrun:<id>", ended with the job
  // manager, before the engine goes), the engine over the restore engine, and the
  // administrator's migration page. The database check of source accounts serves the
  // migration pages and the account owner's migrate tab alike.
  std::unique_ptr<migration::PanelConns> panelConns;
  std::unique_ptr<migration::InstallQueue> migInstalls;
  std::unique_ptr<migration::MigrationRuns> migrationRuns;
  std::unique_ptr<migration::MigrationEngine> migrationEngine;
  std::unique_ptr<migration::Verifier> migVerifier;
  std::unique_ptr<MigratePage> migratePage;
  std::unique_ptr<MigrateTab> migrateTab;
  // The metric collectors (accounts, applications, database counters, database sizes), their
  // loops (stopped first on shutdown) and the database trend of the monitoring views.
  std::unique_ptr<metrics::Collector> accountMetrics;
  std::unique_ptr<metrics::AppCollector> appMetrics;
  std::unique_ptr<metrics::DBCollector> dbMetrics;
  std::unique_ptr<metrics::DBSizeCollector> dbSizes;
  std::unique_ptr<DBTrendPage> dbTrendPage;
  // The Monitoring page's frame with its journal and listening-port endpoints.
  std::unique_ptr<ObservabilityPage> observabilityPage;
  // The host's log catalogue and the log viewer's routes.
  std::unique_ptr<logview::Catalog> logCatalog;
  std::unique_ptr<LogsPage> logsPage;
  std::unique_ptr<LiveViewsPage> liveViewsPage;
  std::unique_ptr<DBObsPage> dbObsPage;
  std::jthread accountMetricsLoop, appMetricsLoop, dbMetricsLoop, dbSizesLoop;

  // Notifications (the notifier): one user ("" is the first administrator), or every
  // administrator, each by their own profile switches.
  void notifyUser(std::string_view user, std::string_view category, std::string_view level,
                  std::string_view title, std::string_view text);
  void notifyAdmins(std::string_view category, std::string_view level, std::string_view title,
                    std::string_view text);
  // Ends every session of a login. The new generation holds in this process even when saving
  // it fails.
  void endSessions(std::string_view user);

  // Route table (routes.cpp) and request guards (guard.cpp).
  void routes();
  // Who may use a route behind the session guard: anyone signed in, administrators only, or
  // (the section dispatcher) administrators only where the section is theirs. The guard refuses
  // before anything reads the request's body, so that a body sent to a page its sender may not
  // use is never read.
  enum class RouteRole { any, admin, section };
  httpd::Handler requireAuth(SessionHandler h, RouteRole role = RouteRole::any);
  httpd::Handler apiRoute(APIHandler h, bool write);
  bool checkCSRF(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  // Every registered path pattern, in registration order.
  const std::vector<std::string>& routePatterns() const { return patterns; }

  // Section dispatcher (dispatch.cpp): "/app/<key>" to the page class of the section, the
  // scaffold page for a section without one; "/" to the dashboard or sign-in.
  void handleApp(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleRoot(httpd::ResponseWriter& w, httpd::Request& r);
  // Whether the dispatcher path "/app/<key>" is a section for administrators only.
  static bool adminSection(std::string_view path);

 private:
  void handle(std::string pattern, httpd::Handler h);
  void section(std::string key, SectionHandler h);
  void registerUIKit();

  std::vector<std::string> patterns;
  // The page handler of every section that has one; filled by routes(), read concurrently.
  std::map<std::string, SectionHandler, std::less<>> sections;
};

// What the usage loop's traffic enforcement and plan-limit notices reach of the application:
// the web apply, the slice kill, the owners' notifications and the counts of their sites.
usage::Hooks usageHooks(Server& s);

// What the one who builds the application object may choose beyond the configuration.
struct Options {
  // The program that the application sockets' permission service runs as
  // "<program> -fix-app-sockets <dir>"; empty: the running program (the panel's own binary).
  std::string SocketFixer{};
  // The clock the sign-in's brake on password guessing counts its waits by; empty: the system
  // clock.
  std::function<std::chrono::system_clock::time_point()> SignInClock{};
  // New leaves the start-up data migrations to FinishUpgrade instead of running them before it
  // returns; Handler answers with the upgrade page while any is left.
  bool DeferMigrations = false;
  // Changes the installers of a migration's prerequisites (the owning subsystems' own), for
  // tests that must not reach the package repositories.
  std::function<void(migration::Installers&)> MigrationInstallers{};
};

// Builds the application object from the loaded configuration (steps in server.cpp, their
// wiring in wire/). The configuration's panel.ips may be filled in and saved on the way.
base::Result<std::unique_ptr<Server>> New(config::Config cfg, Options opts = {});

}  // namespace panel::server
