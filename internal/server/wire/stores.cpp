// The first steps of New: the catalogues and the page renderer, then the stores and what start-up
// records in them before the application object is published.

#include <sys/stat.h>

#include <utility>

#include "internal/auth/secret.h"
#include "internal/auth/shadow.h"
#include "internal/i18n/i18n.h"
#include "internal/ledger/ledger.h"
#include "internal/migrate/ledger.h"
#include "internal/migrate/migrate.h"
#include "internal/server/server.h"
#include "internal/server/system/setup.h"
#include "internal/server/webstack/webservers.h"
#include "internal/server/wire/wire.h"
#include "internal/system/system.h"
#include "internal/webstack/engine.h"

namespace panel::server {
namespace {

// An empty panel.ips is seeded from the host's own IPv4 addresses (loopback and link-local left
// out, sorted as text), and an empty panel.main_ip with the first of them. A failed save is not
// reported: the values stay in use for this run and are tried again next.
void seedServerIPs(config::Config& cfg) {
  if (!cfg.Panel.IPs.empty()) return;
  std::vector<std::string> ips = system::ServerIPs();
  if (ips.empty()) return;
  cfg.Panel.IPs = ips;
  if (cfg.Panel.MainIP.empty()) cfg.Panel.MainIP = ips.front();
  (void)cfg.Save();
}

}  // namespace

base::Result<std::unique_ptr<web::Renderer>> loadCatalogs(const config::Config& cfg) {
  // The embedded English catalog is always there; a broken language pack is left out.
  (void)i18n::Load(cfg.Path("lang"));
  return web::NewRenderer();
}

base::Result<std::unique_ptr<Server>> openStores(config::Config cfg,
                                                 std::unique_ptr<web::Renderer> render) {
  std::unique_ptr<state::Store> store = TRY(state::Store::Open(cfg.Root()));
  std::unique_ptr<WebServerFacts> webServers = webstackServers();
  ledger::Init(*store);
  webstack::RecoverServiceStartDenial();  // an install that crashed may still deny service starts
  migrate::recordPanelBase();
  migrate::stashPriorHostname(cfg);
  seedServerIPs(cfg);
  migrateSetupComplete(cfg, *store, *webServers);
  auto plans = std::make_unique<plan::Manager>(*store);
  TRY(plans->EnsureDefault());
  (void)::chmod(cfg.Path("etc").c_str(), 0750);
  std::string sessionSecret = TRY(auth::LoadOrCreateSecret(cfg.Path("etc/session.key")));
  std::string jobsDir = cfg.Path("var/log/jobs");
  std::unique_ptr<jobstore::Store> jobLogs = TRY(jobstore::Store::New(jobsDir, sessionSecret, 90));
  jobLogs->Migrate(jobsDir);

  auto srv = std::make_unique<Server>();
  srv->cfg.Set(std::move(cfg));
  // A password changed outside the panel (chpasswd, passwd) ends the login's sessions too.
  srv->sessionGenerations = std::make_unique<auth::Generations>(
      *store, std::make_unique<auth::ShadowStamps>(sessionSecret));
  srv->sessions = std::make_unique<auth::Manager>(
      sessionSecret, /*secure=*/true, auth::Manager::Clock{}, srv->sessionGenerations.get());
  srv->render = std::move(render);
  srv->store = std::move(store);
  srv->plans = std::move(plans);
  srv->jobLogs = std::move(jobLogs);
  srv->jobs = std::make_unique<job::Manager>(srv->jobLogs.get());
  // Event IDs start above every ID of an earlier run, so that a browser resuming from one is
  // told it missed what happened in between.
  srv->events =
      std::make_unique<events::Bus>(static_cast<uint64_t>(base::Time::Now().UnixNano() / 1000));
  srv->sessionSecret = std::move(sessionSecret);
  srv->webServers = std::move(webServers);
  return srv;
}

}  // namespace panel::server
