#include "internal/server/server.h"

#include <sys/stat.h>

#include <mutex>
#include <utility>

#include "internal/auth/secret.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/i18n/i18n.h"
#include "internal/ledger/ledger.h"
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

base::Result<std::unique_ptr<Server>> New(config::Config cfg) {
  // The embedded English catalog is always there; a broken language pack is left out.
  (void)i18n::Load(cfg.Path("lang"));
  std::unique_ptr<web::Renderer> render = TRY(web::NewRenderer());
  std::unique_ptr<state::Store> store = TRY(state::Store::Open(cfg.Root()));
  ledger::Init(*store);
  seedServerIPs(cfg);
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
  srv->jobs = std::make_unique<job::Manager>(jobLogs->MaxSeq());
  srv->jobLogs = std::move(jobLogs);
  srv->events = std::make_unique<events::Bus>();
  srv->sessionSecret = std::move(sessionSecret);
  srv->acmeDNSToken = randToken();
  // Without a pepper, API keys cannot be checked; start-up goes on all the same.
  if (auto pepper = auth::LoadOrCreateSecret(srv->cfg.Path("etc/api.key")))
    srv->apiKeyPepper = *pepper;

  srv->routes();
  srv->jobs->StartRetention();
  return srv;
}

}  // namespace panel::server
