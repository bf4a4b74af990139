#pragma once
// Benchmark support: a set-up panel over a real MariaDB and a real PostgreSQL 15 cluster, inside
// a private mount and network namespace like the tests, holding many databases of many
// accounts on both engines. The cluster's data directory is on disk (a temporary directory), as
// a thousand databases of about 7.5 MB each do not fit a tmpfs here; fsync is off while the
// databases are made.
//
//   benchtest::WithBenchEngines("my-bench", 100, 10, [](benchtest::EngineHost& h) { ... });

#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/pg/cluster_testing.h"
#include "internal/pg/manager.h"
#include "internal/server/page_bench_testing.h"
#include "internal/state/state.h"

namespace panel::server::benchtest {

// Ends the benchmark with a line on stderr unless ok.
inline void benchMust(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s failed\n", what);
  std::abort();
}

// The i-th account of WithBenchEngines: user100, user101, …
inline std::string benchAccount(int i) { return "user" + std::to_string(100 + i); }

struct EngineHost {
  BenchPanel& panel;
  system::testing::FakeTools& tools;  // tools of the namespace's PATH
  std::vector<std::string> accounts;
};

// Runs body with accounts benchAccount(0) … benchAccount(accounts − 1), each owning the
// databases <account>_db0 … <account>_db<perAccount − 1> on MariaDB (a table of one row each)
// and on PostgreSQL; prints how long making them took.
inline void WithBenchEngines(const char* name, int accounts, int perAccount,
                             const std::function<void(EngineHost&)>& body) {
  base::TempDir pgData((std::string(name) + "-pg").c_str());
  base::TempDir svc(name);
  pg::testing::InClusterSandbox(svc.path(), [&](system::testing::FakeTools& tools) {
    benchMust(::mount(pgData.path().c_str(), "/var/lib/postgresql", nullptr, MS_BIND, nullptr) == 0,
              "bind the cluster's directory");
    benchMust(std::system("chown postgres:postgres /var/lib/postgresql") == 0, "chown");
    db::testing::MountServerDirs();
    benchMust(db::testing::StartMariaDB(), "mariadbd");
    std::string pw = db::generateRootPassword();
    base::NullWriter quiet;
    benchMust(bool(db::Manager::runSQLSocket(
                  quiet, "mariadb", "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + pw + "';")),
              "root password");
    system::testing::WriteFile(std::string(db::kRootMyCnf), db::rootMyCnf(pw), 0600);

    BenchPanel panel(name);
    Server& srv = *panel.srv;
    db::Record rec{"mariadb", "mariadb", "", "mariadb", base::Time::Now()};
    benchMust(bool(state::Save(*srv.store, "db", "server", rec)), "db record");
    pg::Repo none{"", "", ""};
    benchMust(bool(state::Save(*srv.store, "pg", "repo", none)), "pg repo");
    EngineHost host{panel, tools, {}};
    for (int i = 0; i < accounts; ++i) {
      model::Account a;
      a.Username = benchAccount(i);
      a.UID = a.GID = 20000 + i;
      a.Home = "/home/" + a.Username;
      a.Plan = "Default";
      benchMust(bool(state::Save(*srv.store, "accounts", a.Username, a)), "account");
      host.accounts.push_back(a.Username);
    }
    pg::Manager& m = *srv.pgMgr;
    m.os.ID = "debian";
    m.os.Codename = "bookworm";
    base::StringWriter log;
    benchMust(bool(m.Install("postgres-15", log)), "install PostgreSQL");

    std::string my, pgScript = "ALTER SYSTEM SET fsync = off;\nSELECT pg_reload_conf();\n";
    for (const std::string& a : host.accounts)
      for (int d = 0; d < perAccount; ++d) {
        std::string db = a + "_db" + std::to_string(d);
        my += "CREATE DATABASE " + db + "; CREATE TABLE " + db + ".t (id INT PRIMARY KEY); " +
              "INSERT INTO " + db + ".t VALUES (" + std::to_string(d) + ");\n";
        pgScript += "CREATE DATABASE " + db + " STRATEGY = FILE_COPY;\n";
      }
    pgScript += "ALTER SYSTEM RESET fsync;\nSELECT pg_reload_conf();\nCHECKPOINT;\n";
    auto made = std::chrono::steady_clock::now();
    benchMust(bool(db::Manager::runSQLRoot("mariadb", my)), "MySQL databases");
    benchMust(bool(pg::Manager::psqlSuper(log, pgScript)), "PostgreSQL databases");
    std::printf("%d databases made in %.0f s\n", 2 * accounts * perAccount,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count());
    body(host);
  });
}

}  // namespace panel::server::benchtest
