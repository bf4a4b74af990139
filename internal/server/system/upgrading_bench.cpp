// The start-up migrations of the first start after an upgrade, over the panel's own sites, log
// placement and site provisioning, on a host of 250 or 1,000 sites of 100 accounts whose logs
// (each with two rotated copies and its error log) lie in one old folder; the web apply is left
// out (it is any apply's). Inside a private mount namespace like the tests; the wall time is the
// benchmark's, and the time per site shows whether the work grows with the sites alone.
// Then the panel program itself started on such a root of 10,000 sites, its migrations not yet
// run: the time from its start to the first sign-in page it answers over HTTPS, and to the end
// of the upgrade, inside private mount and network namespaces.
//
//   build/internal/server/server_bench --benchmark_filter='StartupMigrations|StartToSignInPage'

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/httpd/test_server.h"
#include "internal/migrate/migrate.h"
#include "internal/model/site.h"
#include "internal/server/facts.h"
#include "internal/server/page_bench_testing.h"
#include "internal/site/manager.h"
#include "internal/state/state.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server {
namespace {

constexpr int kUpgradeAccounts = 100;

// Adds the system users acct20000 … of kUpgradeAccounts accounts with their homes, inside the
// caller's sandbox.
void seedUpgradeUsers() {
  std::string passwd = system::testing::ReadText("/etc/passwd");
  std::string group = system::testing::ReadText("/etc/group");
  for (int i = 0; i < kUpgradeAccounts; ++i) {
    std::string n = std::to_string(20000 + i);
    passwd += "acct" + n + ":x:" + n + ":" + n + "::/home/acct" + n + ":/bin/bash\n";
    group += "acct" + n + ":x:" + n + ":\n";
    std::string home = "/home/acct" + n;
    if (::mkdir(home.c_str(), 0755) != 0 || ::chown(home.c_str(), 20000 + i, 20000 + i) != 0)
      std::abort();
  }
  system::testing::WriteFile("/etc/passwd", passwd);
  system::testing::WriteFile("/etc/group", group);
}

// Seeds sites sites spread over the accounts of seedUpgradeUsers into store (its directory
// stateDir), each with its logs (two rotated copies and the error log beside the access log) in
// one old folder, as the version before kept them.
void seedUpgradeSites(state::Store& store, const std::string& stateDir, int sites) {
  const std::string old = "/srv/old-logs";
  benchtest::SeedRecords(store, stateDir, site::kKind, sites, [&](int i) {
    model::Site s;
    s.ID = s.Domain = "site" + std::to_string(i) + ".example";
    s.Owner = "acct" + std::to_string(20000 + i % kUpgradeAccounts);
    s.Root = "/home/" + s.Owner + "/www/" + s.Domain;
    s.Logs.Access = old + "/" + s.Domain + "-access.log";
    s.Logs.Error = old + "/" + s.Domain + "-error.log";
    for (const std::string& p :
         {s.Logs.Access, s.Logs.Access + ".1", s.Logs.Access + ".2.gz", s.Logs.Error})
      system::testing::WriteFile(p, "line\n");
    return std::pair{s.ID, s};
  });
}

void BM_StartupMigrations(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  base::TempDir out("upgrade-bench");
  const std::string seconds = out.path() + "/seconds";
  for (auto _ : state) {
    system::testing::InSandbox([&] {
      seedUpgradeUsers();
      benchtest::BenchPanel panel("upgrade-bench");
      Server& srv = *panel.srv;
      seedUpgradeSites(*srv.store, srv.cfg.Root() + "/state", sites);
      // As the store of the version before: no step done.
      if (!state::Save(*srv.store, "meta", "migrations", migrate::migrationState{0})) std::abort();
      migrate::Hooks hooks = srv.sites->migrationHooks();
      hooks.applyWeb = [](base::Writer&) -> base::Result<void> { return {}; };
      benchtest::BenchPanel::Settle();
      auto start = std::chrono::steady_clock::now();
      migrate::runMigrations(*srv.store, migrate::Steps(hooks));
      std::ofstream(seconds)
          << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (migrate::migrationLevel(*srv.store) != 2) std::abort();
    });
    std::ifstream in(seconds);
    double took = 0;
    in >> took;
    state.SetIterationTime(took);
    state.counters["us_per_site"] = took * 1e6 / sites;
  }
}
BENCHMARK(BM_StartupMigrations)
    ->Arg(250)
    ->Arg(1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Whether a GET of url by curl answers the sign-in form (not the upgrade's page, nor nothing).
bool answersSignIn(const std::string& url) {
  return httpd::httptest::RunCommand("curl -sk --max-time 5 " + url)
             .out.find("name=\"password\"") != std::string::npos;
}

void BM_StartToSignInPage(benchmark::State& state) {
  const int sites = static_cast<int>(state.range(0));
  base::TempDir out("start-bench");
  const std::string figures = out.path() + "/figures";
  for (auto _ : state) {
    system::testing::InSandbox(
        [&] {
          if (std::system("ip link set lo up") != 0) std::abort();
          seedUpgradeUsers();
          base::TempDir root("start-bench-root");
          const int port = httpd::httptest::FreePort();
          std::filesystem::create_directories(root.path() + "/etc");
          system::testing::WriteFile(root.path() + "/etc/config.toml",
                                     "[panel]\nlisten = \"127.0.0.1:" + std::to_string(port) +
                                         "\"\n[auth]\npam_service = \"\"\n[setup]\n"
                                         "complete = true\n");
          {
            auto store = state::Store::Open(root.path());
            if (!store) std::abort();
            const std::string stateDir = root.path() + "/state";
            benchtest::SeedRecords(**store, stateDir, "accounts", kUpgradeAccounts, [](int i) {
              model::Account a;
              a.Username = "acct" + std::to_string(20000 + i);
              a.UID = a.GID = 20000 + i;
              a.Home = "/home/" + a.Username;
              a.Plan = "Default";
              return std::pair{a.Username, a};
            });
            seedUpgradeSites(**store, stateDir, sites);
            // As the store of the version before: no step done.
            if (!state::Save(**store, "meta", "migrations", migrate::migrationState{0}))
              std::abort();
          }
          const std::string log = root.path() + "/program.log";
          const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/login";
          auto start = std::chrono::steady_clock::now();
          pid_t pid = ::fork();
          if (pid == 0) {
            std::freopen(log.c_str(), "w", stderr);
            std::freopen("/dev/null", "w", stdout);
            ::execl(PANEL_BINARY, PANEL_BINARY, "-root", root.path().c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
          }
          auto seconds = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          };
          // Bounded waits: a program that never answers (or never finishes) shows as -1.
          double signIn = -1, upgraded = -1;
          while (seconds() < 600 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            if (answersSignIn(url)) {
              signIn = seconds();
              break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          while (signIn >= 0 && seconds() < 1800 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            if (system::testing::ReadText(log).find("panel listening") != std::string::npos) {
              upgraded = seconds();
              break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          ::kill(pid, SIGTERM);
          ::waitpid(pid, nullptr, 0);
          if (signIn < 0) std::fputs(system::testing::ReadText(log).c_str(), stderr);
          std::ofstream(figures) << signIn << " " << upgraded;
        },
        true);
    std::ifstream in(figures);
    double signIn = -1, upgraded = -1;
    in >> signIn >> upgraded;
    if (signIn < 0) {
      state.SkipWithError("the sign-in page never answered");
      break;
    }
    state.SetIterationTime(signIn);
    state.counters["sign_in_s"] = signIn;
    state.counters["upgrade_done_s"] = upgraded;
  }
}
BENCHMARK(BM_StartToSignInPage)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::server
