// The composition root: New runs the design's steps in order, each one call into the wiring
// of wire/ (catalogues, stores, the shared managers, each area's managers and page classes, the
// route table, the loops); this file keeps only New and the application object's own methods.

#include "internal/server/server.h"

#include <utility>

// Every object the application owns is complete here, where it is destroyed.
#include "internal/account/account.h"
#include "internal/acme/acme.h"
#include "internal/analytics/collector.h"
#include "internal/antivirus/antivirus.h"
#include "internal/antivirus/schedule.h"
#include "internal/appruntime/runtime.h"
#include "internal/appsvc/governance.h"
#include "internal/backup/account.h"
#include "internal/backup/homearchives.h"
#include "internal/backup/schedule.h"
#include "internal/backup/system.h"
#include "internal/backup/task.h"
#include "internal/backupdest/cloud.h"
#include "internal/backupdest/conns.h"
#include "internal/backupdest/oauth.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/certs/challenge.h"
#include "internal/certs/mailcert.h"
#include "internal/certs/pool.h"
#include "internal/certs/renewal.h"
#include "internal/certs/sitecerts.h"
#include "internal/certs/sources.h"
#include "internal/certs/webmailhost.h"
#include "internal/cron/cron.h"
#include "internal/db/dbadmin.h"
#include "internal/db/manager.h"
#include "internal/firewall/apply.h"
#include "internal/ftp/ftp.h"
#include "internal/health/services.h"
#include "internal/job/logview.h"
#include "internal/logview/logview.h"
#include "internal/mail/health.h"
#include "internal/mail/manager.h"
#include "internal/mail/webmail.h"
#include "internal/mail/webmailhosts.h"
#include "internal/mailstats/collector.h"
#include "internal/metrics/app.h"
#include "internal/metrics/collector.h"
#include "internal/metrics/dbcounters.h"
#include "internal/metrics/dbsizes.h"
#include "internal/migrate/migrate.h"
#include "internal/migration/engine.h"
#include "internal/migration/installs.h"
#include "internal/notify/notify.h"
#include "internal/pg/manager.h"
#include "internal/php/registry.h"
#include "internal/restore/system.h"
#include "internal/server/access/api.h"
#include "internal/server/access/api_page.h"
#include "internal/server/access/apikey.h"
#include "internal/server/access/login.h"
#include "internal/server/access/loginprotect.h"
#include "internal/server/access/profile.h"
#include "internal/server/access/profile_twofa.h"
#include "internal/server/access/signin_throttle.h"
#include "internal/server/access/twofa_store.h"
#include "internal/server/accounts/account.h"
#include "internal/server/accounts/account_facts.h"
#include "internal/server/accounts/account_pick.h"
#include "internal/server/accounts/account_work.h"
#include "internal/server/accounts/cron.h"
#include "internal/server/accounts/jails.h"
#include "internal/server/accounts/plans.h"
#include "internal/server/accounts/users.h"
#include "internal/server/apps/applications.h"
#include "internal/server/backups/backups.h"
#include "internal/server/backups/batchrestore.h"
#include "internal/server/backups/connbrowse.h"
#include "internal/server/backups/mybackups.h"
#include "internal/server/backups/oauthpages.h"
#include "internal/server/backups/restore_tab.h"
#include "internal/server/backups/serverfiles.h"
#include "internal/server/backups/systemtab.h"
#include "internal/server/certs/acme_callbacks.h"
#include "internal/server/certs/ssl.h"
#include "internal/server/certs/svcssl.h"
#include "internal/server/databases/databases.h"
#include "internal/server/databases/dbserver.h"
#include "internal/server/dns/dnssys.h"
#include "internal/server/dns/domains.h"
#include "internal/server/facts.h"
#include "internal/server/firewall/firewall_page.h"
#include "internal/server/ftp/files.h"
#include "internal/server/ftp/ftp.h"
#include "internal/server/jobs/dashboard.h"
#include "internal/server/jobs/events.h"
#include "internal/server/jobs/jobs.h"
#include "internal/server/mail/autoconfig.h"
#include "internal/server/mail/forwarders.h"
#include "internal/server/mail/mail_auth.h"
#include "internal/server/mail/mail_cert.h"
#include "internal/server/mail/mail_domains.h"
#include "internal/server/mail/mail_health.h"
#include "internal/server/mail/mailboxes.h"
#include "internal/server/mail/mailserver.h"
#include "internal/server/mail/observability.h"
#include "internal/server/mail/queue.h"
#include "internal/server/mail/scope.h"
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
#include "internal/server/sites/mods.h"
#include "internal/server/sites/php.h"
#include "internal/server/sites/site_facts.h"
#include "internal/server/sites/sites.h"
#include "internal/server/sqlstudio/pgsql_api.h"
#include "internal/server/sqlstudio/sql.h"
#include "internal/server/sqlstudio/sql_api.h"
#include "internal/server/stats/statistics.h"
#include "internal/server/sysbar.h"
#include "internal/server/system/healthcheck.h"
#include "internal/server/system/mail_settings.h"
#include "internal/server/system/selfupdate.h"
#include "internal/server/system/settings.h"
#include "internal/server/system/settings_host.h"
#include "internal/server/system/setup.h"
#include "internal/server/system/setup_installers.h"
#include "internal/server/system/svccontrol.h"
#include "internal/server/system/sysreboot.h"
#include "internal/server/system/syssettings.h"
#include "internal/server/system/updates_page.h"
#include "internal/server/watchers.h"
#include "internal/server/webstack/apache.h"
#include "internal/server/webstack/memcached.h"
#include "internal/server/webstack/stack.h"
#include "internal/server/webstack/webservers.h"
#include "internal/server/wire/wire.h"
#include "internal/setup/runner.h"
#include "internal/sshd/guard.h"
#include "internal/updates/upgrade.h"
#include "internal/usage/usage.h"
#include "internal/webshell/webshell.h"
#include "internal/webstack/engine.h"

namespace panel::server {

std::string randToken() { return base::HexEncode(base::RandomBytes(16)); }

Server::Server() : upgrade(std::make_unique<migrate::Progress>()) {}

Server::~Server() {
  // The DNS engine is read from this server's managers.
  health::SetDNSEngine({});
  // The Traefik release is read from this server's configuration.
  webstack::TraefikDownload() = {};
  // The collectors' passes read the account, site and database managers.
  for (std::jthread* loop : {&accountMetricsLoop, &appMetricsLoop, &dbMetricsLoop, &dbSizesLoop}) {
    if (!loop->joinable()) continue;
    loop->request_stop();
    loop->join();
  }
  // A backup schedule pass starts jobs.
  if (backupSchedLoop.joinable()) {
    backupSchedLoop.request_stop();
    backupSchedLoop.join();
  }
  // A schedule pass starts jobs and reads the schedule records.
  if (avSchedLoop.joinable()) {
    avSchedLoop.request_stop();
    avSchedLoop.join();
  }
  // A renewal pass reaches the pool, the health checks and the configuration.
  if (renewalLoop.joinable()) {
    renewalLoop.request_stop();
    renewalLoop.join();
  }
  if (mailStatsLoop.joinable()) {
    mailStatsLoop.request_stop();
    mailStatsLoop.join();
  }
  // An analytics pass reads the site records.
  if (analyticsLoop.joinable()) {
    analyticsLoop.request_stop();
    analyticsLoop.join();
  }
  // A rotation pass reads and writes the site records.
  if (logRotator.joinable()) {
    logRotator.request_stop();
    logRotator.join();
  }
  // The samplers read the page objects, and the health loops the job manager.
  watchers.reset();
  // The usage pass reaches the account manager and the notifier; it ends before either goes.
  if (usageLoop) usageLoop->stop();
  jobs.reset();
  // Its scan tasks end here; their completion hook reaches the schedules and the notifier.
  antivirus.reset();
  job::SetPlanJobLogView(nullptr);  // it reads this object's accounts
}

void Server::notifyUser(std::string_view user, std::string_view category, std::string_view level,
                        std::string_view title, std::string_view text) {
  notifier->notifyUser(user, category, level, title, text);
}

void Server::notifyAdmins(std::string_view category, std::string_view level, std::string_view title,
                          std::string_view text) {
  notifier->notifyAdmins(category, level, title, text);
}

void Server::endSessions(std::string_view user) {
  if (auto ended = sessionGenerations->Advance(user); !ended)
    base::Logf("sessions: saving the session generation of {}: {}", base::Quote(user),
               ended.error().message());
}

base::Result<std::unique_ptr<Server>> New(config::Config cfg, Options opts) {
  std::unique_ptr<web::Renderer> render = TRY(loadCatalogs(cfg));
  std::unique_ptr<Server> srv = TRY(openStores(std::move(cfg), std::move(render)));
  Server& s = *srv;
  wireManagers(s, opts);
  // The page classes, area by area. An area's wiring runs after the areas whose objects it
  // takes by reference; the rest reach other areas' objects only when called.
  wireShell(s);
  wireAccess(s, opts);
  wireSystem(s);
  wireWebstack(s);
  wireAccounts(s);
  wireApps(s);
  wireCerts(s);
  wireSites(s);
  wireDNS(s);
  wireDatabases(s);
  wireSQLStudio(s);
  wireMail(s);
  wireStats(s);
  wireFTP(s);
  wireFirewall(s);
  wireNetwork(s);
  wirePgSQL(s);
  wireJobs(s);
  wireSecurity(s);
  wireBackups(s);
  wireMigration(s, opts);
  wireAccountRemoval(s);
  wireMonitoring(s);
  wireHealthCheck(s);
  wireSetup(s);
  s.routes();
  startLoops(s);
  if (!opts.DeferMigrations)
    s.FinishUpgrade();
  else if (size_t left = migrate::pendingSteps(*s.store, startupMigrations(s)))
    s.upgrade->Expect(left);
  return srv;
}

}  // namespace panel::server
