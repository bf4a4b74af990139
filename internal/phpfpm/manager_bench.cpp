// Provisioning many sites at once: the records, directories and pool files of 1,000 sites for
// 100 accounts, without the php-fpm check and the service manager (whose cost is the build's
// and systemd's). Runs as root inside a private mount namespace over copies of /etc, /home,
// /var/log and /run, like the tests.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "internal/phpfpm/manager.h"
#include "internal/reconcile/reconcile.h"
#include "internal/site/dirs.h"
#include "internal/site/manager.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::phpfpm {
namespace {

constexpr int kAccounts = 100;
constexpr int kSitesPerAccount = 10;

void BM_ProvisionThousandSites(benchmark::State& state) {
  for (auto _ : state) {
    system::testing::InSandbox([&] {
      system::testing::MountTmpfs("/run");
      for (int a = 0; a < kAccounts; ++a) {
        std::string u = "acct" + std::to_string(a);
        if (!system::CreateUser(u, "/bin/sh", "/home/" + u)) std::abort();
      }
      system::testing::TempDir dir("phpfpm-bench");
      auto store = *state::Store::Open(dir.path());
      site::Manager sites(*store);
      sites.SetSeriesFunc([] { return std::vector<std::string>{"8.2"}; });
      base::StringWriter log;

      auto start = std::chrono::steady_clock::now();
      std::map<Master, std::vector<Pool>> want;
      for (int a = 0; a < kAccounts; ++a) {
        std::string u = "acct" + std::to_string(a);
        for (int i = 0; i < kSitesPerAccount; ++i) {
          model::Site s;
          s.Owner = u;
          s.Domain = "s" + std::to_string(i) + "." + u + ".example";
          s.Backend.PHPVersion = "8.2";
          if (!sites.Create(s)) std::abort();
          if (!site::ProvisionSiteDir(s, log, {})) std::abort();
          want[{u, "8.2"}].push_back(PoolFor(s, {}, ""));
        }
      }
      for (const auto& [m, pools] : want) {
        std::string conf = ConfigPath(m.User, m.Series);
        auto home = system::Lookup(m.User)->Home;
        if (!reconcile::Artifact{conf, 0640, RenderConfig(m.User, m.Series, home, pools)}.Apply())
          std::abort();
        if (!reconcile::Artifact{
                UnitPath(m.User, m.Series), 0644,
                RenderUnit(m.User, m.Series, "/usr/sbin/php-fpm8.2",
                           "/etc/php/8.2/fpm/conf.d:" + IniDir(m.User, m.Series), conf)}
                 .Apply())
          std::abort();
      }
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("1000 sites for 100 accounts: records, directories and pools in %.3f s\n", secs);
      std::fflush(stdout);
    });
  }
}
BENCHMARK(BM_ProvisionThousandSites)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::phpfpm
