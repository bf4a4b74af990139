// The two health reports the monitoring page waits on: the PostgreSQL report over a cluster of
// 30 databases (what /app/observability-pg answers) and the MySQL report over 500 schemas (what
// /app/observability-mysql answers). Runs as root on a real PostgreSQL 15 cluster and a real
// MariaDB inside a private mount and network namespace, like the tests; prints the figures.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/dbload/reports.h"
#include "internal/pg/cluster_testing.h"
#include "internal/pg/manager.h"

namespace panel::dbload {
namespace {

using Clock = std::chrono::steady_clock;

// Fractional milliseconds from a steady clock, so a change of the system time cannot distort a
// figure.
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Ends the process on the first failed step, so that no figure is ever printed for a half-built
// setup.
void mustOK(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s failed\n", what);
  std::abort();
}

// The cluster is built inside the benchmark loop, so the time that the benchmark library reports
// includes all the setup. The figure for the report alone is the one printed at the end.
void BM_PGReportOn30Databases(benchmark::State& state) {
  for (auto _ : state) {
    base::TempDir dir("dbload-bench");
    pg::testing::InClusterSandbox(dir.path(), [&](system::testing::FakeTools&) {
      auto store = state::Store::Open(dir.path());
      mustOK(bool(store), "store");
      pg::Repo none{"", "", ""};
      mustOK(bool(state::Save(**store, "pg", "repo", none)), "save repo");
      pg::Manager m(**store, dir.path() + "/var/backup/pg");
      // Sets the platform by hand before Install is called, so the install step works with these
      // values.
      m.os.ID = "debian";
      m.os.Codename = "bookworm";
      // One account, whose name is the prefix of the thirty databases made below.
      m.accountNames = [] { return std::vector<std::string>{"bob"}; };
      base::StringWriter log;
      mustOK(bool(m.Install("postgres-15", log)), "install");
      // Switched on before the databases are filled, so that the statement part of the report has
      // something to read.
      mustOK(bool(m.EnableStatStatements(log)), "pg_stat_statements");
      std::string script;
      for (int i = 0; i < 30; ++i) script += "CREATE DATABASE bob_db" + std::to_string(i) + ";\n";
      mustOK(bool(pg::Manager::psqlSuper(log, script)), "databases");
      // Every database gets a table with 200 rows, a primary key and a second index, so the walks
      // for sizes, scans and indexes find something in each of the thirty.
      for (int i = 0; i < 30; ++i)
        mustOK(bool(pg::Manager::psqlSuperDB(
                   log, "bob_db" + std::to_string(i),
                   "CREATE TABLE t (id int PRIMARY KEY, v text); CREATE INDEX ON t (v); "
                   "INSERT INTO t SELECT g, md5(g::text) FROM generate_series(1, 200) g")),
               "tables");
      mustOK(!pgDiagData(&m).empty(), "first report");  // warms the catalog caches
      constexpr int kRounds = 5;
      auto start = Clock::now();
      // Checks each result too, which also keeps the call from being dropped as unused. The
      // printed figure is the mean of the five rounds.
      for (int i = 0; i < kRounds; ++i) mustOK(!pgDiagData(&m).empty(), "report");
      std::printf("PostgreSQL report on 30 databases: %.0f ms\n", msSince(start) / kRounds);
      // Pushes the line out before the sandbox callback ends instead of leaving it in the output
      // buffer.
      std::fflush(stdout);
    });
  }
}
// A fixed single iteration, because the library would otherwise repeat the loop until it had
// enough time and build a new cluster on each pass.
BENCHMARK(BM_PGReportOn30Databases)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MySQLReportOn500Schemas(benchmark::State& state) {
  for (auto _ : state) {
    base::TempDir stateDir("dbload-bench-my");
    system::testing::InSandbox(
        [&] {
          db::testing::MountServerDirs();
          // MariaDB leaves the performance schema off by default; without this option the activity
          // and statement lists would be empty and the report would do less work than is to be
          // measured.
          mustOK(db::testing::StartMariaDB("--performance-schema=ON"), "mariadbd");
          std::string pw = db::generateRootPassword();
          base::NullWriter quiet;
          // The password is set over the socket, and the same value then goes into the root client
          // file with owner-only access. The two have to match for logins that use the file.
          mustOK(
              bool(db::Manager::runSQLSocket(
                  quiet, "mariadb", "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + pw + "';")),
              "root password");
          system::testing::WriteFile(std::string(db::kRootMyCnf), db::rootMyCnf(pw), 0600);
          auto store = state::Store::Open(stateDir.path());
          mustOK(bool(store), "store");
          // The server was started directly and not through the manager, so its record is put into
          // the store by hand before the manager is built on it.
          db::Record rec{"mariadb", "mariadb", "", "mariadb", base::Time::Now()};
          mustOK(bool(state::Save(**store, "db", "server", rec)), "record");
          db::Manager m(**store, stateDir.path() + "/var/backup/db");
          std::string sql;
          // Each schema gets one table with a secondary index, two rows and one SELECT, which
          // gives the size, index and activity reads work for all 500.
          for (int i = 0; i < 500; ++i) {
            std::string db = "bob_s" + std::to_string(i);
            sql += "CREATE DATABASE " + db + "; CREATE TABLE " + db +
                   ".t (id INT PRIMARY KEY, v VARCHAR(40), KEY (v)); INSERT INTO " + db +
                   ".t VALUES (1, 'a'), (2, 'b'); SELECT * FROM " + db + ".t WHERE v = 'a';\n";
          }
          mustOK(bool(db::Manager::runSQLRoot("mariadb", sql)), "schemas");
          // Run once outside the timing, so the rounds below do not include the cost of a first
          // read.
          mustOK(!myDiagData(&m).empty(), "first report");
          constexpr int kRounds = 5;
          auto start = Clock::now();
          for (int i = 0; i < kRounds; ++i) mustOK(!myDiagData(&m).empty(), "report");
          std::printf("MySQL report on 500 schemas: %.0f ms\n", msSince(start) / kRounds);
          std::fflush(stdout);
        },
        true);
  }
}
// One iteration for the same reason as above: each pass would start a server and create 500
// schemas.
BENCHMARK(BM_MySQLReportOn500Schemas)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::dbload
