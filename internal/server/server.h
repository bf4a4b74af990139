#pragma once
// The application object: one Server per process owns the configuration store, the state store,
// the managers of every subsystem, the page renderer and the route multiplexer. New builds it in
// a fixed order, registers the routes and starts the background tasks; the program entry then
// serves HTTPS with Handler(). Every page, JSON and stream handler is a method of Server (one
// source file per feature area) or reaches what it needs through its fields.
//
//   auto srv = TRY(server::New(std::move(cfg)));
//   httpd::Server https({.Addr = listen, .Handler = srv->Handler(), .GetCertificate = cert});
//
// Handlers come in three shapes: public (writer, request), guarded (writer, request, Session)
// behind requireAuth, and section pages (writer, request, Page by value) behind the dispatcher.
// Handlers of subsystems that are not built yet are stand-ins, all in pending.cpp.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/session.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/events/bus.h"
#include "internal/httpd/http.h"
#include "internal/httpd/mux.h"
#include "internal/job/manager.h"
#include "internal/jobstore/store.h"
#include "internal/model/account.h"
#include "internal/plan/plan.h"
#include "internal/state/state.h"
#include "internal/web/page.h"
#include "internal/web/render.h"

namespace panel::migrate {
struct Hooks;
}  // namespace panel::migrate
namespace panel::notify {
class Notifier;
}  // namespace panel::notify

namespace panel::server {

using auth::Session;

// The build version shown by the frame and "/app/version": "dev" until the program entry
// stores its own.
const std::string& BuildVersion();
void SetBuildVersion(std::string version);

// 32 lower-case hexadecimal characters from 16 random bytes; a failing random source ends the
// process.
std::string randToken();

// The caller of an API request (key record, owner, administrator flag).
struct apiSession;

// The record behind the status bar (sysbar.h).
struct sysStats;

// The posted email settings form (mail_settings.h).
struct mailerForm;

class LoginFlow;
class TwoFA;
class APIKeyStore;
class APIGuard;
class APIPage;
class ProfilePage;
class Server;

using SessionHandler = std::function<void(httpd::ResponseWriter&, httpd::Request&, const Session&)>;
using SectionHandler =
    std::function<void(Server&, httpd::ResponseWriter&, httpd::Request&, web::Page)>;
using APIHandler = std::function<void(httpd::ResponseWriter&, httpd::Request&, const apiSession&)>;

class Server {
 public:
  Server();
  // Ends the jobs first: their finish hook reports through the notifier and the event bus.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The route multiplexer as the HTTPS server's handler; the Server must outlive it.
  httpd::Handler Handler() const { return mux.AsHandler(); }

  // Fields, in the order the design gives them. After New returns none is reassigned.
  config::Store cfg;
  std::unique_ptr<auth::Manager> sessions;
  std::unique_ptr<web::Renderer> render;
  std::unique_ptr<state::Store> store;
  std::unique_ptr<plan::Manager> plans;
  std::unique_ptr<jobstore::Store> jobLogs;
  std::unique_ptr<job::Manager> jobs;
  std::unique_ptr<events::Bus> events;
  httpd::ServeMux mux;
  std::string acmeDNSToken;
  std::string apiKeyPepper;
  std::string sessionSecret;  // the bytes of etc/session.key

  // The pieces of the shell, each reaching the rest of the panel through its own deps.
  std::unique_ptr<notify::Notifier> notifier;
  std::unique_ptr<TwoFA> twofa;
  std::unique_ptr<LoginFlow> login;
  std::unique_ptr<APIKeyStore> apiKeys;
  std::unique_ptr<APIGuard> apiGuard;
  std::unique_ptr<APIPage> apiPage;
  std::unique_ptr<ProfilePage> profilePage;

  // Notifications (the notifier): one user ("" is the first administrator), or every
  // administrator, each by their own profile switches.
  void notifyUser(std::string_view user, std::string_view category, std::string_view level,
                  std::string_view title, std::string_view text);
  void notifyAdmins(std::string_view category, std::string_view level, std::string_view title,
                    std::string_view text);

  // Whether sign-in asks user for a second factor (the two-factor store).
  bool twoFAActive(std::string_view user);

  // System status bar (sysbar.cpp): the host record and an account's record.
  sysStats sysStatsSnapshot();
  sysStats userSysStats(std::string_view user);

  // Route table and request guards (routes.cpp, guard.cpp).
  void routes();
  httpd::Handler requireAuth(SessionHandler h);
  httpd::Handler apiRoute(APIHandler h, bool write);
  bool checkCSRF(httpd::ResponseWriter& w, httpd::Request& r);
  std::string csrfFor(const httpd::Request* r) const;
  void handleRoot(httpd::ResponseWriter& w, httpd::Request& r);
  void handleVersion(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleSitesPage(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void registerUIKit();

  // Section dispatcher (dispatch.cpp).
  void handleApp(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleUsersExact(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleSQLPage(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handlePgSQLPage(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  // The scaffold page of a section that has no page of its own yet.
  void renderSection(httpd::ResponseWriter& w, web::Page page);

  // Page frame (frame.cpp).
  web::Page appPageFor(const httpd::Request* r, const Session& s, std::string_view key,
                       std::string_view title);
  bool jobModalOn(const Session& s);
  bool hasShellAccess(const Session& s);
  std::string userLang(const Session* s);
  std::string reqLang(const httpd::Request& r);
  std::map<std::string, bool, std::less<>> navPerms(const Session& s);

  // Sign-in protection page (loginprotect.cpp): the posted "panel" and "webmail" forms, the
  // shell time-out of the panel form (0 to 1440 minutes), and how many logins have two-factor
  // authentication on.
  void loginProtectPost(httpd::ResponseWriter& w, httpd::Request& r, const web::Translate& T);
  base::Result<void> saveShellTimeout(httpd::Request& r);
  int64_t twoFAEnrolled();

  // The panel's own e-mail and the settings page's email and notification forms
  // (mail_settings.cpp). sendMail sends with the current mailer settings; mailerFromForm reads
  // the posted email form (the stored password when none was typed) with the message that
  // refuses it; the save functions return the sentence the settings page shows.
  base::Result<void> sendMail(std::string_view to, std::string_view subject, std::string_view body);
  base::Result<void> sendWelcomeEmail(std::string_view name, std::string_view address);
  std::string panelURL();
  mailerForm mailerFromForm(httpd::Request& r);
  std::string saveMailer(httpd::Request& r);
  // Starts the job "Send test email" (lane "mailtest") with the form's settings, nothing saved,
  // and answers with the job reply.
  void sendTestMailJob(httpd::ResponseWriter& w, httpd::Request& r);
  std::string saveNotifyThresholds(httpd::Request& r);

  // Response helpers (respond.cpp).
  void redirect(httpd::ResponseWriter& w, httpd::Request& r, std::string_view url,
                std::string_view tab, std::string_view flash, std::string_view err,
                std::string_view job);
  void respond(httpd::ResponseWriter& w, httpd::Request& r, std::string_view full,
               std::string_view fragment, const web::Page& page);
  void respondFragment(httpd::ResponseWriter& w, httpd::Request& r, std::string_view full,
                       std::string_view fragment, const web::Page& page, std::string_view target);
  void rejectForm(httpd::ResponseWriter& w, httpd::Request& r, std::string_view full,
                  std::string_view fragment, const web::Page& page);
  struct Home {
    std::string home;
    int64_t uid = 0;
    int64_t gid = 0;
  };
  base::Result<Home> homeOf(std::string_view user);

  // Facts and managers of subsystems that are not built yet (pending.cpp).
  base::Result<model::Account> loadAccount(std::string_view user);
  // The user names of the hosting accounts, in the account list's order.
  base::Result<std::vector<std::string>> accountNames();
  // What the start-up data migrations need from the sites and web-server code.
  migrate::Hooks migrationHooks();
  model::Plan userPlan(std::string_view user);
  // The usage collector's disk use of an account, in bytes; 0 when it has none.
  int64_t usageDiskBytes(std::string_view user);
  bool pgInstalled();
  void renderDashboard(httpd::ResponseWriter& w, web::Page page, const Session& s);

  // Public handlers of other subsystems.
  void handleLogo(httpd::ResponseWriter& w, httpd::Request& r);
  void handleLogin(httpd::ResponseWriter& w, httpd::Request& r);
  void handleLogin2FA(httpd::ResponseWriter& w, httpd::Request& r);
  void handleCaptchaChallenge(httpd::ResponseWriter& w, httpd::Request& r);
  void handleLogout(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAutoconfigTB(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAutodiscoverMS(httpd::ResponseWriter& w, httpd::Request& r);
  void handleACMEDNS(httpd::ResponseWriter& w, httpd::Request& r);
  void handleACMEDeploy(httpd::ResponseWriter& w, httpd::Request& r);
  httpd::Handler sqlstudioAssets();

  // Guarded handlers of other subsystems.
  void handleSetup(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleEvents(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleJobs(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleScansAPI(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleSysStats(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleSelfUpdateStream(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleDashboardLive(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleObsLog(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleObsTop(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleObsSyslog(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleObsConns(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleObsMetrics(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleObsMail(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleObsMailQueue(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleObsMailAction(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleObsMailMsg(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleObsMailLearn(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleObsMailSpam(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleObsMailLog(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleObsMailTrace(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleObsMysql(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleObsPg(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleObsPgEnable(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleObsDBMetrics(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleObsPorts(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleIntegrityData(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleIntegrityRepair(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleFirewallStatus(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleWebmailSSO(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleBackupDownload(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleTestDest(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleBackupBrowse(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleCloudBrowse(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleConnBrowse(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleCronRuns(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleCronLog(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleLogStream(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleLogRotations(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleLogRead(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleLogSearch(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleSystemDownload(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleCloudOAuthStart(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleCloudOAuthCallback(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleWebPreview(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleSiteSub(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleFilesSub(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleShellSub(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleDomainSub(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleUserSub(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleSQLAPI(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handlePgSQLAPI(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleDBProcesslist(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleSSLDownload(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleSSLContent(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleSvcDownload(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleSvcContent(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleMigrateDetail(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleMigrateAPI(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleFilesPage(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleShellPage(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleDomainsPage(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  void handleMigratePage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);

  // API handlers.
  void apiWhoami(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationAccounts(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationManifest(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationBackup(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationServer(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationState(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationFiles(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationFile(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationDB(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationSuspend(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationSiteDNS(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationAccess(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);

  // Section page handlers (the dispatcher's table, dispatch.cpp).
  void handleSettings(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleProfilePage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleMyBackups(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleCron(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleBackups(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleUsers(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleLoginProtect(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleJails(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleStats(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleFTPUsers(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleFTPServer(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleMemcached(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleObservability(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleServiceControl(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleHealthCheck(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleCoreSettings(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleNetwork(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleAPIPage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleFirewall(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleSSH(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleSysReboot(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleUpdates(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleApplications(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleMailSettings(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleMailboxes(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleForwarders(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleMailAuth(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleMailHealth(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleWebmailHostsPage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleMailServer(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleAntivirus(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handlePlans(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleStack(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleDefaultVhosts(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleSSL(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleSvcSSL(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleJobsPage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleNginx(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleTraefik(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleHAProxy(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleSites(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handlePHP(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleDBServer(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handlePgServer(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleDNSSys(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleDatabases(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handlePgDatabases(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleSQL(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handlePgSQL(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handlePHPMods(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void apachePage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page,
                  std::string_view variant);
};

// Builds the application object from the loaded configuration (steps in server.cpp). The
// configuration's panel.ips may be filled in and saved on the way.
base::Result<std::unique_ptr<Server>> New(config::Config cfg);

}  // namespace panel::server
