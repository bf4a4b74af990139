// The database collectors' passes over 2,000 databases of 100 accounts (1,000 on a real MariaDB,
// 1,000 on a real PostgreSQL 15 cluster, inside a private mount and network namespace like the
// tests), as the panel runs them: the size collector's pass (every database sized), the counter
// collector's pass (the MySQL status and the two PostgreSQL statistics reads) and the account
// collector's storage source (both engines' sizes credited to their owners). Each is timed over
// ten passes, wall time and the panel's own CPU, and the psql processes a pass starts (through
// sudo, the only way the panel starts one) are counted. Prints the figures.
//
//   build/internal/server/server_bench --benchmark_filter=CollectorPasses

#include <benchmark/benchmark.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/metrics/dbcounters.h"
#include "internal/metrics/dbsizes.h"
#include "internal/pg/cluster_testing.h"
#include "internal/pg/manager.h"
#include "internal/server/page_bench_testing.h"
#include "internal/server/wire/wire.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;
using PassClock = std::chrono::steady_clock;

constexpr int kPassAccounts = 100;
constexpr int kPassDBsPerAccount = 10;  // per engine: 1,000 on each
constexpr int kPassRounds = 10;

void passMust(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s failed\n", what);
  std::abort();
}

std::string passAccount(int i) { return "user" + std::to_string(100 + i); }

size_t lineCount(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

void BM_CollectorPasses2000Databases(benchmark::State& state) {
  for (auto _ : state) {
    base::TempDir pgData("collectors-bench-pg");  // on disk: 1,000 databases outgrow a tmpfs
    base::TempDir svc("collectors-bench");
    pg::testing::InClusterSandbox(svc.path(), [&](system::testing::FakeTools& tools) {
      passMust(
          ::mount(pgData.path().c_str(), "/var/lib/postgresql", nullptr, MS_BIND, nullptr) == 0,
          "bind the cluster's directory");
      passMust(std::system("chown postgres:postgres /var/lib/postgresql") == 0, "chown");
      db::testing::MountServerDirs();
      passMust(db::testing::StartMariaDB(), "mariadbd");
      std::string pw = db::generateRootPassword();
      base::NullWriter quiet;
      passMust(bool(db::Manager::runSQLSocket(
                   quiet, "mariadb", "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + pw + "';")),
               "root password");
      system::testing::WriteFile(std::string(db::kRootMyCnf), db::rootMyCnf(pw), 0600);

      BenchPanel panel("collectors-bench");
      Server& srv = *panel.srv;
      db::Record rec{"mariadb", "mariadb", "", "mariadb", base::Time::Now()};
      passMust(bool(state::Save(*srv.store, "db", "server", rec)), "db record");
      pg::Repo none{"", "", ""};
      passMust(bool(state::Save(*srv.store, "pg", "repo", none)), "pg repo");
      std::vector<std::string> accounts;
      for (int i = 0; i < kPassAccounts; ++i) {
        model::Account a;
        a.Username = passAccount(i);
        a.Plan = "Default";
        passMust(bool(state::Save(*srv.store, "accounts", a.Username, a)), "account");
        accounts.push_back(a.Username);
      }
      pg::Manager& m = *srv.pgMgr;
      m.os.ID = "debian";
      m.os.Codename = "bookworm";
      base::StringWriter log;
      passMust(bool(m.Install("postgres-15", log)), "install PostgreSQL");

      std::string my, pgScript = "ALTER SYSTEM SET fsync = off;\nSELECT pg_reload_conf();\n";
      for (const std::string& a : accounts)
        for (int d = 0; d < kPassDBsPerAccount; ++d) {
          std::string name = a + "_db" + std::to_string(d);
          my += "CREATE DATABASE " + name + "; CREATE TABLE " + name +
                ".t (id INT PRIMARY KEY); INSERT INTO " + name + ".t VALUES (" + std::to_string(d) +
                ");\n";
          pgScript += "CREATE DATABASE " + name + " STRATEGY = FILE_COPY;\n";
        }
      pgScript += "ALTER SYSTEM RESET fsync;\nSELECT pg_reload_conf();\nCHECKPOINT;\n";
      passMust(bool(db::Manager::runSQLRoot("mariadb", my)), "MySQL databases");
      passMust(bool(pg::Manager::psqlSuper(log, pgScript)), "PostgreSQL databases");

      // Every psql the panel starts goes through sudo; the wrapper notes each run.
      tools.Add("sudo", "exec /usr/bin/sudo \"$@\"");
      auto measure = [&](const char* what, const std::function<void()>& pass) {
        pass();  // the first opens the connections
        std::vector<double> wall;
        const size_t runsBefore = lineCount(tools.calls());
        const double cpuBefore = benchtest::CPUSeconds();
        for (int i = 0; i < kPassRounds; ++i) {
          auto start = PassClock::now();
          pass();
          wall.push_back(
              std::chrono::duration<double, std::milli>(PassClock::now() - start).count());
        }
        const double cpu = (benchtest::CPUSeconds() - cpuBefore) * 1000 / kPassRounds;
        const double runs =
            static_cast<double>(lineCount(tools.calls()) - runsBefore) / kPassRounds;
        std::sort(wall.begin(), wall.end());
        std::printf("%s: median %.0f ms (max %.0f), panel CPU %.1f ms, psql runs %.1f a pass\n",
                    what, wall[wall.size() / 2], wall.back(), cpu, runs);
      };
      measure("size pass over 2,000 databases", [&] { srv.dbSizes->sample(); });
      measure("counter pass", [&] { srv.dbMetrics->sample(); });
      measure("storage per account over 2,000 databases",
              [&] { benchmark::DoNotOptimize(dbStorageByOwner(srv, accounts)); });
      std::fflush(stdout);
    });
  }
}
BENCHMARK(BM_CollectorPasses2000Databases)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::server
