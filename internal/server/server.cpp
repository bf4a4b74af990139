#include "internal/server/server.h"

#include <sys/stat.h>

#include <mutex>
#include <utility>

#include "internal/auth/secret.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/i18n/i18n.h"
#include "internal/ledger/ledger.h"
#include "internal/migrate/ledger.h"
#include "internal/migrate/migrate.h"
#include "internal/notify/notify.h"
#include "internal/server/api.h"
#include "internal/server/api_page.h"
#include "internal/server/apikey.h"
#include "internal/server/login.h"
#include "internal/server/pending.h"
#include "internal/server/profile.h"
#include "internal/server/profile_twofa.h"
#include "internal/server/twofa_store.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

std::mutex versionMu;  // guards buildVersion
std::string buildVersion = "dev";

// Step 6 of New: an empty panel.ips is seeded from the host's own IPv4 addresses (loopback and
// link-local left out, sorted as text), and an empty panel.main_ip with the first of them. A
// failed save is not reported: the values stay in use for this run and are tried again next.
void seedServerIPs(config::Config& cfg) {
  if (!cfg.Panel.IPs.empty()) return;
  std::vector<std::string> ips = system::ServerIPs();
  if (ips.empty()) return;
  cfg.Panel.IPs = ips;
  if (cfg.Panel.MainIP.empty()) cfg.Panel.MainIP = ips.front();
  (void)cfg.Save();
}

}  // namespace

const std::string& BuildVersion() {
  std::scoped_lock lock(versionMu);
  return buildVersion;
}

void SetBuildVersion(std::string version) {
  std::scoped_lock lock(versionMu);
  buildVersion = std::move(version);
}

std::string randToken() { return base::HexEncode(base::RandomBytes(16)); }

Server::Server() = default;

Server::~Server() { jobs.reset(); }

void Server::notifyUser(std::string_view user, std::string_view category, std::string_view level,
                        std::string_view title, std::string_view text) {
  notifier->notifyUser(user, category, level, title, text);
}

void Server::notifyAdmins(std::string_view category, std::string_view level, std::string_view title,
                          std::string_view text) {
  notifier->notifyAdmins(category, level, title, text);
}

// The routes of the pieces built over their own deps.
void Server::handleLogin(httpd::ResponseWriter& w, httpd::Request& r) { login->handleLogin(w, r); }
void Server::handleLogin2FA(httpd::ResponseWriter& w, httpd::Request& r) {
  login->handleLogin2FA(w, r);
}
void Server::handleCaptchaChallenge(httpd::ResponseWriter& w, httpd::Request& r) {
  login->handleCaptchaChallenge(w, r);
}
void Server::handleLogout(httpd::ResponseWriter& w, httpd::Request& r) {
  login->handleLogout(w, r);
}
httpd::Handler Server::apiRoute(APIHandler h, bool write) {
  return apiGuard->apiRoute(std::move(h), write);
}
void Server::apiWhoami(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a) {
  apiGuard->apiWhoami(w, r, a);
}
void Server::handleProfilePage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  profilePage->handleProfilePage(w, r, std::move(page));
}
void Server::handleAPIPage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  apiPage->handleAPIPage(w, r, std::move(page));
}
bool Server::twoFAActive(std::string_view user) { return twofa->twoFAActive(user); }

namespace {

// The sign-in road, the two-factor store, the API and the profile and API pages, each over
// its deps; the hooks capture the application object, which outlives them.
void buildShell(Server& s) {
  auto notifyUser = [&s](std::string_view user, std::string_view category, std::string_view level,
                         std::string_view title, std::string_view text) {
    s.notifyUser(user, category, level, title, text);
  };
  TwoFADeps twoFADeps = twoFADepsOf(s);
  twoFADeps.notifyUser = notifyUser;
  s.twofa = std::make_unique<TwoFA>(std::move(twoFADeps));
  s.login = std::make_unique<LoginFlow>(loginDepsOf(s));
  s.apiKeys = std::make_unique<APIKeyStore>(*s.store, s.apiKeyPepper);

  auto render = [&s](httpd::ResponseWriter& w, std::string_view name, const web::Page& page) {
    base::Ignore(s.render->Render(w, name, page));
  };
  APIDeps api;
  api.cfg = &s.cfg;
  api.keys = s.apiKeys.get();
  api.loadAccount = [&s](std::string_view user) { return s.loadAccount(user); };
  api.version = [] { return BuildVersion(); };
  s.apiGuard = std::make_unique<APIGuard>(std::move(api));
  APIPageDeps apiPage;
  apiPage.cfg = &s.cfg;
  apiPage.store = s.store.get();
  apiPage.keys = s.apiKeys.get();
  apiPage.render = render;
  apiPage.accountNames = [&s] { return s.accountNames(); };
  s.apiPage = std::make_unique<APIPage>(std::move(apiPage));

  ProfileDeps profile;
  profile.cfg = &s.cfg;
  profile.store = s.store.get();
  profile.keys = s.apiKeys.get();
  profile.render = render;
  profile.translator = [](std::string_view lang) -> web::Translate {
    return [catalog = i18n::For(lang)](std::string_view key) { return catalog->T(key); };
  };
  profile.handleProfileAction = [&s](httpd::Request& r, std::string_view user, bool isAdmin,
                                     const web::Translate& T) {
    if (auto done = twoFAProfileAction(*s.twofa, r, user, isAdmin, T)) return *done;
    return s.profilePage->profileAction(r, user, isAdmin, T);
  };
  profile.twoFAActive = [&s](std::string_view user) { return s.twoFAActive(user); };
  profile.twoFAAllowed = [&s](bool isAdmin) { return s.twofa->twoFAAllowed(isAdmin); };
  profile.twoFARequired = [&s](bool isAdmin) { return s.twofa->twoFARequired(isAdmin); };
  profile.notifyUser = notifyUser;
  s.profilePage = std::make_unique<ProfilePage>(std::move(profile));
}

}  // namespace

base::Result<std::unique_ptr<Server>> New(config::Config cfg) {
  // The embedded English catalog is always there; a broken language pack is left out.
  (void)i18n::Load(cfg.Path("lang"));
  std::unique_ptr<web::Renderer> render = TRY(web::NewRenderer());
  std::unique_ptr<state::Store> store = TRY(state::Store::Open(cfg.Root()));
  ledger::Init(*store);
  migrate::recordPanelBase();
  migrate::stashPriorHostname(cfg);
  seedServerIPs(cfg);
  migrateSetupComplete(cfg, *store);
  auto plans = std::make_unique<plan::Manager>(*store);
  TRY(plans->EnsureDefault());
  (void)::chmod(cfg.Path("etc").c_str(), 0750);
  std::string sessionSecret = TRY(auth::LoadOrCreateSecret(cfg.Path("etc/session.key")));
  std::string jobsDir = cfg.Path("var/log/jobs");
  std::unique_ptr<jobstore::Store> jobLogs = TRY(jobstore::Store::New(jobsDir, sessionSecret, 90));
  jobLogs->Migrate(jobsDir);

  auto srv = std::make_unique<Server>();
  srv->cfg.Set(std::move(cfg));
  srv->sessions = std::make_unique<auth::Manager>(sessionSecret, /*secure=*/true);
  srv->render = std::move(render);
  srv->store = std::move(store);
  srv->plans = std::move(plans);
  srv->jobLogs = std::move(jobLogs);
  srv->jobs = std::make_unique<job::Manager>(srv->jobLogs.get());
  srv->events = std::make_unique<events::Bus>();
  srv->sessionSecret = std::move(sessionSecret);
  srv->notifier = std::make_unique<notify::Notifier>(*srv->store, srv->cfg, *srv->events);
  // Set before any job can start, and never changed afterwards.
  srv->jobs->SetOnFinish(
      [n = srv->notifier.get()](const job::Job& j) { n->onJobFinish(j.Info()); });
  srv->acmeDNSToken = randToken();
  // Without a pepper, API keys cannot be checked; start-up goes on all the same.
  if (auto pepper = auth::LoadOrCreateSecret(srv->cfg.Path("etc/api.key")))
    srv->apiKeyPepper = *pepper;
  buildShell(*srv);

  srv->routes();
  srv->jobs->StartRetention();
  migrate::runMigrations(*srv->store, migrate::Steps(srv->migrationHooks()));
  return srv;
}

}  // namespace panel::server
