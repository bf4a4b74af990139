#pragma once
// The steps of New (server.cpp) and the wiring of each area, one file per area under wire/:
// each area's function builds that area's managers and page classes over the application
// object, with the deps blocks and the small adapters only that area uses. A wiring file
// includes its own area's headers and the subsystem packages, never another area's: what one
// area's wiring needs of another's comes through the few shared adapters declared here.
//
//   auto render = TRY(loadCatalogs(cfg));
//   auto srv = TRY(openStores(std::move(cfg), std::move(render)));
//   wireManagers(*srv, opts);
//   wireMail(*srv);  // ... each area in New's order
//   srv->routes();
//   startLoops(*srv);

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/account/holdings.h"
#include "internal/acme/acme.h"
#include "internal/backupdest/conns.h"
#include "internal/backupdest/transport.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/certs/sitecerts.h"
#include "internal/config/config.h"
#include "internal/files/files.h"
#include "internal/firewall/xdp.h"
#include "internal/httpd/http.h"
#include "internal/i18n/i18n.h"
#include "internal/migrate/migrate.h"
#include "internal/model/account.h"
#include "internal/model/backup.h"
#include "internal/netports/netports.h"
#include "internal/server/page_kit.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"
#include "internal/web/render.h"

namespace panel::analytics {
struct SiteInfo;
}  // namespace panel::analytics

namespace panel::health {
struct certTarget;
}  // namespace panel::health

namespace panel::dns {
class Manager;
}  // namespace panel::dns

namespace panel::setup {
struct MailIdentity;
}  // namespace panel::setup

namespace panel::site {
class Lifecycle;
class Manager;
class ManagerDNS;
}  // namespace panel::site

namespace panel::server {

class Server;
struct Options;

// Loads the translation catalogues (a broken language pack is left out) and builds the page
// renderer.
base::Result<std::unique_ptr<web::Renderer>> loadCatalogs(const config::Config& cfg);

// Opens the state store and the install ledger, records the panel's footprint and the setup
// migrations, seeds the server addresses, makes sure of the default plan, loads the session
// secret and opens the job-log store; then publishes the configuration in a new application
// object with its sessions, jobs and event bus.
base::Result<std::unique_ptr<Server>> openStores(config::Config cfg,
                                                 std::unique_ptr<web::Renderer> render);

// The managers several areas share: accounts, cron, mail, FTP, usage, the facts of facts.h,
// MySQL, PostgreSQL, certificates, sites with the web apply, the notifier, the renewal pass,
// application governance and the mail statistics.
void wireManagers(Server& s, const Options& opts);

// The page kit and the status bar, which every area's pages use.
void wireShell(Server& s);

// Each area's managers and page classes (wire/<area>.cpp).
void wireAccess(Server& s, const Options& opts);
void wireJobs(Server& s);
void wireAccounts(Server& s);
void wireWebstack(Server& s);
void wireApps(Server& s);
void wireCerts(Server& s);
void wireSites(Server& s);
void wireDNS(Server& s);
void wireDatabases(Server& s);
void wirePgSQL(Server& s);
void wireSQLStudio(Server& s);
void wireMail(Server& s);
void wireStats(Server& s);
void wireFTP(Server& s);
void wireFirewall(Server& s);
void wireNetwork(Server& s);
void wireSecurity(Server& s);
// The host protection facts the sign-in protection page shows: fail2ban's state (the firewall
// package) and the SSH server's effective settings (the sshd package). Answered in
// security.cpp; built with the shared managers.
std::unique_ptr<HostProtectionFacts> newHostProtectionFacts();
// The backups area: saved connections, backup tasks and their scheduler, the Backups page.
void wireBackups(Server& s);
// The source side of account migration: the API other panels read accounts through.
void wireMigration(Server& s, const Options& opts);
// Hands the account manager every kind of record that names an account, which its deletion
// removes and a new account's name must be free of; after every area is wired.
void wireAccountRemoval(Server& s);
void wireSystem(Server& s);
// The first-run wizard and the setup job's installers, which drive the managers of every area:
// wired after all of them (system.cpp).
void wireSetup(Server& s);
// The health check page with the integrity audit's facts and repairs (system.cpp), over the
// managers of the other areas.
void wireHealthCheck(Server& s);
// The monitoring area: the metric collectors and the database trend.
void wireMonitoring(Server& s);
// Starts the four collectors' loops (part of startLoops).
void startMonitoringLoops(Server& s);
// An application's resource series (site id, from, to, points) as JSON, for the sites' pages;
// empty before the monitoring area is wired.
std::string appSeriesOf(Server& s, const std::string& id, int64_t from, int64_t to, int points);

// Starts the background loops and the one-shot reconcilers.
void startLoops(Server& s);
// The start-up data migrations of the application, reporting into its upgrade progress; none
// over the stand-in of the sites.
std::vector<migrate::Step> startupMigrations(Server& s);

// The adapters more than one step uses.

// The sites subsystem's managers as the sites services hold them (managers.cpp; the areas that
// reach sites, zones or the site lifecycle): the site records, the DNS manager of the zones, the
// sites' view of it, the lifecycle's jobs, and an owner's default address.
// The hosting account an owner name stands for now, against which the stamps of API keys and
// saved connections are compared (accounts.cpp).
model::OwnerAccountOf ownerAccountsOf(Server& s);
// What the account deletion removes of each area's records, in the order they go: the API keys,
// the two-factor record and the sessions (access.cpp); the saved and cloud-drive connections and
// the account's backup tasks (backups.cpp); the panel connections (migration.cpp).
std::vector<account::OwnedKind> accessOwnedKinds(Server& s);
std::vector<account::OwnedKind> backupsOwnedKinds(Server& s);
std::vector<account::OwnedKind> migrationOwnedKinds(Server& s);
// Deletes the record kind/name of the store; one that is not there is no error (an owner's
// record kind the deletion finds nothing of). In accounts.cpp.
base::Result<void> deleteIfThere(state::Store& store, std::string_view kind, std::string_view name);

site::Manager& siteRecords(Server& s);
dns::Manager& siteZones(Server& s);
// The family of the DNS manager's engine record ("bind", "powerdns"); empty without one. It
// names the DNS engine everywhere, whatever DNS packages are installed.
std::string dnsEngineFamily(Server& s);
// The integrity repairs that other areas own: the PHP builds no package owns (sites.cpp) and
// the PostgreSQL majors the cluster's record does not name (pgsql.cpp).
base::Result<void> pruneOrphanPHPOf(base::Writer& log);
base::Result<void> removeOrphanPGMajorsOf(Server& s, std::string_view majors, base::Writer& log);
// The administrator's certificates with the host names they must cover (watchers.cpp).
std::vector<health::certTarget> certTargetsOf(Server& s);
site::ManagerDNS& siteDNSView(Server& s);
site::Lifecycle& siteLife(Server& s);
std::string ownerDefaultAddress(Server& s, const std::string& owner);
// Every site record with its id, access log and owner, in list order: what the web analytics
// collector reads (managers.cpp).
std::vector<analytics::SiteInfo> analyticsSiteInfos(Server& s);

// The DNS callback's local URL and the process's token, as acme.sh's runs get them (managers,
// certs, mail).
acme::Callback acmeCallback(Server& s);
// Whether a mail domain's own host named host has a Let's Encrypt certificate assigned; whether
// a webmail host record with a Let's Encrypt certificate is named host (managers, certs, mail).
bool mailDomainRelies(Server& s, std::string_view host);
bool webmailHostRelies(Server& s, std::string_view host);
// What the site certificates ask of mail, answered by the mail certificate pages (built later,
// so each call looks them up then); wired in mail.cpp, used by certs.cpp.
certs::SiteMail siteMailOf(Server& s);
// The re-check of the acting administrator's password, counted with the login's other guesses
// (access.cpp; the web stack, applications and SSH pages).
AdminPasswordCheck passwordRecheck(Server& s);
// The file managers' virus scan: a scan of the account's own files, with its ids (security.cpp;
// the sites' and the Files pages).
std::function<base::Result<std::string>(const std::string& target, const std::string& label,
                                        const std::string& owner)>
avScanHook(Server& s);
// The SSH server's ports as the firewall opens them: a port change awaiting confirmation too
// (firewall.cpp; the network page).
std::vector<std::string> sshPortsOf(Server& s);
// The XDP filter's reads (firewall.cpp; its loop).
firewall::XDPHost firewallXDPHost(Server& s);

// What one area's wiring asks of another area's objects, each answered in the wiring file of
// the area that owns them (named first) for the one that asks (named second).

// The uid, gid and mail home of an owner of mailboxes (mail.cpp; system).
base::Result<setup::MailIdentity> mailIdentityOf(Server& s, std::string_view owner);
// The shared addresses: the pool, every plan's allowed addresses and all server addresses for a
// plan open to all (network.cpp; system).
std::vector<std::string> sharedIPSetOf(Server& s);
// The welcome mail of a new account (system.cpp; accounts).
base::Result<void> sendWelcomeMail(Server& s, std::string_view name, std::string_view address);
// The certificate manager of a site's SSL tab (certs.cpp; sites).
bool handleCertManager(Server& s, httpd::ResponseWriter& w, httpd::Request& r,
                       const web::Page& page);
// Whether the acting administrator's own password is right, through PAM (access.cpp; mail).
bool adminPasswordRight(Server& s, httpd::Request& r, const std::string& user,
                        const std::string& password);
// The client's address of a request, through the configured front proxy (access.cpp; firewall).
std::string requestClientIP(Server& s, const httpd::Request& r);
// The service-binding rules the networking page derives; the page is built after the firewall,
// whose rules pass unchanged until then (network.cpp; firewall).
std::function<config::FirewallConfig(const config::FirewallConfig&)> firewallBindRules(Server& s);
// What the firewall keeps open, for the listening-port inventory (firewall.cpp; monitoring).
netports::FirewallOpen firewallOpenOf(Server& s);
// Publishes every mail domain's DNS records again (mail.cpp; network).
void reapplyAllMailDNS(Server& s, base::Writer& log);
// Whether the account's MySQL or PostgreSQL databases are over its plan, and its limit
// (databases.cpp, pgsql.cpp; the SQL studio).
std::pair<bool, int64_t> dbQuotaExceeded(Server& s, std::string_view account, bool isAdmin);
// Bytes of MySQL and PostgreSQL databases per owning account among accounts (the account
// metrics' storage source; the databases area answers it).
std::map<std::string, int64_t> dbStorageByOwner(Server& s,
                                                const std::vector<std::string>& accounts);
std::pair<bool, int64_t> pgQuotaExceeded(Server& s, std::string_view account, bool isAdmin);
// The jailed accounts' cages brought in line with PHP or PostgreSQL (accounts.cpp; sites,
// pgsql).
void refreshJailsPHP(Server& s, base::Writer& log);
void refreshJailsPostgres(Server& s, base::Writer& log);
void unmountJailsPostgres(Server& s, base::Writer& log);
// Switches pdo_pgsql and pgsql on server-wide in every installed PHP build that ships them
// (sites.cpp; pgsql).
void enablePHPForPostgres(base::Writer& log);
// The file manager's root of an account's files, where its virus scans stay (ftp.cpp; security).
std::optional<files::Root> accountFileRoot(const model::Account& a);
// The backup tasks and saved connections as the PostgreSQL snapshot tabs use them (backups.cpp;
// pgsql): the rows of the "pg-snapshot" tasks, the editor of a new schedule (empty id) or of a
// snapshot task (null for another kind), the save of a submitted editor (the refusal, or empty),
// the removal and the run of a task, a destination's transport for the administrators, a user's
// saved connections, the download of one file of a saved connection or cloud drive, and the
// local folders the snapshot tasks write to.
tmpl::Value pgSnapTaskRows(Server& s, const i18n::Catalog& cat);
tmpl::Value pgSnapTaskForm(Server& s, const std::string& id, const std::string& user);
std::string pgSnapTaskSave(Server& s, httpd::Request& r, const i18n::Catalog& cat);
void pgSnapTaskDelete(Server& s, const std::string& id);
base::Result<void> pgSnapTaskRun(Server& s, const std::string& id, base::Writer& log,
                                 const std::string& jobID);
base::Result<backupdest::Transport> adminDestTransport(Server& s, const model::BackupDest& d);
std::vector<backupdest::SavedConnOpt> savedConnOptsOf(Server& s, const std::string& user);
base::Result<void> connDownload(Server& s, const std::string& conn, const std::string& name,
                                const std::string& local, base::Writer& log);
std::vector<std::string> pgSnapshotDirs(Server& s);
// A "pg-snapshot" task's snapshot to its destination, and the restore preview's address of a
// snapshot file found elsewhere (pgsql.cpp; backups).
base::Result<void> pgSnapshotToDestOf(Server& s, const model::BackupTask& t,
                                      backupdest::backupTransport& dest, base::Writer& log);
std::string pgPreviewURLOf(std::string_view ref, std::string_view name);

}  // namespace panel::server
