// The monitoring area through the panel: the database trend's route, the application series
// behind a site's Application tab, and the database counters read from a real MariaDB.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/metrics/collector.h"
#include "internal/metrics/dbcounters.h"
#include "internal/metrics/dbsizes.h"
#include "internal/metrics/store.h"
#include "internal/pg/manager.h"
#include "internal/server/server_test_fixture.h"
#include "internal/site/manager.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;

// The last line of today's day file in a collector's directory, decoded.
nlohmann::json lastLine(const std::string& dir) {
  std::ifstream in(metrics::dayPath(dir, std::time(nullptr)));
  std::string line, out;
  while (std::getline(in, line)) out = line;
  return base::ParseJSONText(out, false);
}

TEST(Monitoring, DBTrendRouteAndApplicationSeries) {
  system::testing::InSandbox([] {
    Panel panel;
    panel.AddAccount("bob");
    model::Site s;
    s.ID = s.Domain = "app.example.test";
    s.Owner = "bob";
    s.Root = "/home/bob/www/app.example.test";
    s.Backend.Type = "proxy";
    s.App.Runtime = "node";
    s.App.Series = "20";
    s.App.Entry = "node server.js";
    ASSERT_TRUE(state::Save(*panel.srv->store, site::kKind, s.ID, s));
    std::string bob = panel.Cookie("bob", "user"), root = panel.Cookie("root", "admin");
    auto get = [&](const std::string& cookie, const std::string& path) {
      return panel.Do("GET", path, {"-H", "Cookie: " + cookie});
    };

    Reply denied = get(bob, "/app/observability-dbmetrics");
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(base::TrimSpace(denied.body), "forbidden");
    Reply trend = get(root, "/app/observability-dbmetrics");
    EXPECT_EQ(trend.status, 200);
    auto j = base::ParseJSONText(trend.body, false);
    ASSERT_TRUE(j.is_object()) << trend.body;
    EXPECT_TRUE(j.contains("my_qps") && j.contains("pg_cache_hit")) << trend.body;

    // A sample of the application a minute ago, as its collector writes it.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const std::string dir = panel.srv->cfg.Path("var/appmetrics");
    std::ofstream(metrics::dayPath(dir, now - 60), std::ios::app)
        << "{\"t\":" << now - 60
        << ",\"a\":{\"app.example.test\":{\"c\":12.5,\"m\":2097152,\"r\":1,\"up\":1}}}\n";
    Reply series = get(bob, "/app/sites/app.example.test/app-metrics");
    EXPECT_EQ(series.status, 200);
    auto a = base::ParseJSONText(series.body, false);
    ASSERT_TRUE(a.is_object()) << series.body;
    EXPECT_EQ(a["cpu"], base::ParseJSONText("[12.5]")) << series.body;
    EXPECT_EQ(a["mem"], base::ParseJSONText("[2.0]")) << series.body;
    EXPECT_EQ(a["up"], base::ParseJSONText("[1.0]")) << series.body;
    // A range reaching far into the future reads only the days that can hold files.
    Reply far =
        get(bob, "/app/sites/app.example.test/app-metrics?from=" + std::to_string(now - 3600) +
                     "&to=1000000000000000");
    EXPECT_EQ(far.status, 200);
    auto f = base::ParseJSONText(far.body, false);
    ASSERT_TRUE(f.is_object()) << far.body;
    EXPECT_EQ(f["cpu"], a["cpu"]) << far.body;
    EXPECT_EQ(f["t"], base::ParseJSONText("[" + std::to_string(now - 3600) + "]")) << far.body;
  });
}

// The database counter collector's source against a real MariaDB: the server is up, its
// counters are read into the keys of a sample and grow with a workload, and the trend answers
// a query rate above 0 from the two samples. The dashboard's live payload reads the same
// server's connections.
TEST(Monitoring, DBCountersFromARealMariaDB) {
  if (!db::testing::HaveMariaDB()) GTEST_SKIP() << "mariadb-server is not installed";
  system::testing::InSandbox(
      [] {
        db::testing::MountServerDirs();
        ASSERT_TRUE(db::testing::StartMariaDB());
        std::string pw = db::generateRootPassword();
        base::NullWriter log;
        ASSERT_TRUE(db::Manager::runSQLSocket(
            log, "mariadb", "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + pw + "';"));
        base::Ignore(base::WriteFileAtomic(std::string(db::kRootMyCnf), db::rootMyCnf(pw), 0600));
        Panel panel;
        db::Record rec{"mariadb", "mariadb", "", "mariadb", base::Time::Now()};
        ASSERT_TRUE(state::Save(*panel.srv->store, "db", "server", rec));
        const std::string dir = panel.srv->cfg.Path("var/dbmetrics");
        auto last = [&] { return lastLine(dir); };
        panel.srv->dbMetrics->sample();
        nlohmann::json first = last();
        ASSERT_TRUE(first.is_object());
        EXPECT_EQ(first["myup"], 1);
        EXPECT_EQ(first["pgup"], 0);
        EXPECT_GT(first["myq"].get<int64_t>(), 0);
        EXPECT_GE(first["myc"].get<int64_t>(), 1) << "the asking connection itself";
        EXPECT_GT(first["mybq"].get<int64_t>(), 0);
        ASSERT_TRUE(db::Manager::runSQLRoot(
            "mariadb",
            "CREATE DATABASE w; CREATE TABLE w.t (a INT); INSERT INTO w.t VALUES (1),(2);"
            "UPDATE w.t SET a = 3; DELETE FROM w.t WHERE a = 3; SELECT 1; SELECT 2;"));
        // The rate needs the samples a second or more apart; wait on the clock, not a sleep.
        const int64_t t0 = first["t"].get<int64_t>();
        while (std::time(nullptr) <= t0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        panel.srv->dbMetrics->sample();
        nlohmann::json second = last();
        EXPECT_GT(second["myq"].get<int64_t>(), first["myq"].get<int64_t>());
        EXPECT_GE(second["myrd"].get<int64_t>() - first["myrd"].get<int64_t>(), 2);
        EXPECT_GE(second["mywr"].get<int64_t>() - first["mywr"].get<int64_t>(), 3);
        metrics::DBSeries series =
            panel.srv->dbMetrics->Query(t0 - 10, second["t"].get<int64_t>() + 10, 1);
        ASSERT_EQ(series.MyQPS.size(), 1u);
        EXPECT_GT(series.MyQPS[0], 0);

        Reply live = panel.Do("GET", "/app/dashboard/live",
                              {"-H", "Cookie: " + panel.Cookie("root", "admin")});
        auto j = base::ParseJSONText(live.body, false);
        ASSERT_TRUE(j.is_object()) << live.body;
        EXPECT_GE(j["metrics"]["sqlConns"].get<int64_t>(), 1) << live.body;
        EXPECT_EQ(j["metrics"]["sqlQps"], "\u2014") << "a rate needs a second build";
      },
      true);
}

// The collectors and the dashboard over a real MariaDB and a real PostgreSQL 15 that both hold
// an alice_shop: the size store keeps the two apart, each account's storage is credited by its
// engine's ownership rule (bob_x_shop is bob_x's, not bob's), the counters of PostgreSQL give a
// transaction rate after a workload, the dashboard lists the PostgreSQL database as
// "alice_shop (pg)" under its owner, and its SQL rate is a number from its second build.
TEST(Monitoring, BothEnginesFeedTheCollectorsAndTheDashboard) {
  servertest::WithBothEngines(71000, [](Panel& p) {
    for (const char* u : {"alice", "bob", "bob_x"}) p.AddAccount(u);
    ASSERT_TRUE(db::Manager::runSQLRoot(
        "mariadb",
        "CREATE DATABASE alice_shop; CREATE TABLE alice_shop.items (a INT PRIMARY KEY, b TEXT);"
        "INSERT INTO alice_shop.items VALUES (1, REPEAT('x', 4000)), (2, REPEAT('y', 4000));"
        "ANALYZE TABLE alice_shop.items;"));
    base::StringWriter log;
    for (const char* db : {"alice_shop", "bob_shop", "bob_x_shop"})
      ASSERT_TRUE(pg::Manager::psqlSuper(log, std::string("CREATE DATABASE ") + db)) << log.str();
    ASSERT_TRUE(
        pg::Manager::psqlSuperDB(log, "bob_x_shop",
                                 "CREATE TABLE orders AS SELECT g AS id, repeat('z', 500) AS v "
                                 "FROM generate_series(1, 5000) g"))
        << log.str();
    // Vacuumed now, so that the size does not move under the test when autovacuum comes by.
    ASSERT_TRUE(pg::Manager::psqlSuperDB(log, "bob_x_shop", "VACUUM ANALYZE orders")) << log.str();

    std::map<std::string, int64_t> mysqlSize, pgSize;
    auto my = p.srv->mysql->Databases("");
    ASSERT_TRUE(my) << my.error().message();
    for (const db::Database& d : *my) mysqlSize[d.Name] = d.SizeBytes;
    auto pgs = p.srv->pgMgr->AllDatabases();
    ASSERT_TRUE(pgs) << pgs.error().message();
    for (const pg::DB& d : *pgs) pgSize[d.Full] = d.SizeBytes;
    ASSERT_GT(mysqlSize["alice_shop"], 0);
    ASSERT_GT(pgSize["alice_shop"], 0);
    ASSERT_GT(pgSize["bob_x_shop"], pgSize["bob_shop"]);

    // Sizes: the two alice_shop keep histories of their own.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    p.srv->dbSizes->sample();
    auto sizeOf = [&](const char* key) {
      metrics::DBSizeSeries s = p.srv->dbSizes->Query(now - 60, now + 60, key, 240);
      return s.V.empty() ? -1.0 : s.V.back();
    };
    EXPECT_DOUBLE_EQ(sizeOf("alice_shop"), metrics::round1(mysqlSize["alice_shop"] / 1048576.0));
    EXPECT_DOUBLE_EQ(sizeOf("pg:alice_shop"), metrics::round1(pgSize["alice_shop"] / 1048576.0));
    EXPECT_EQ(sizeOf("pg:bob_x_shop") > 0, true);
    EXPECT_EQ(sizeOf("bob_x_shop"), -1.0) << "no MySQL database of that name";

    // Storage per account, as the account collector writes it.
    p.srv->accountMetrics->prime();
    p.srv->accountMetrics->sample();
    auto line = [](const std::string& dir) { return lastLine(dir); };
    nlohmann::json accounts = line(p.srv->cfg.Path("var/metrics"));
    ASSERT_TRUE(accounts.is_object());
    EXPECT_EQ(accounts["u"]["alice"]["s"], mysqlSize["alice_shop"] + pgSize["alice_shop"]);
    EXPECT_EQ(accounts["u"]["bob"]["s"], pgSize["bob_shop"]);
    EXPECT_EQ(accounts["u"]["bob_x"]["s"], pgSize["bob_x_shop"]);

    // PostgreSQL's counters before and after a workload, a second or more apart.
    const std::string dir = p.srv->cfg.Path("var/dbmetrics");
    p.srv->dbMetrics->sample();
    nlohmann::json first = line(dir);
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first["pgup"], 1);
    EXPECT_EQ(first["myup"], 1);
    EXPECT_GT(first["pgbh"].get<int64_t>(), 0);
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(pg::Manager::psqlSuperDB(log, "bob_x_shop", "SELECT count(*) FROM orders"));
    const int64_t t0 = first["t"].get<int64_t>();
    while (std::time(nullptr) <= t0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.srv->dbMetrics->sample();
    nlohmann::json second = line(dir);
    EXPECT_GE(second["pgx"].get<int64_t>() - first["pgx"].get<int64_t>(), 5);
    metrics::DBSeries series = p.srv->dbMetrics->Query(t0 - 10, second["t"].get<int64_t>() + 10, 1);
    ASSERT_EQ(series.PgTPS.size(), 1u);
    EXPECT_GT(series.PgTPS[0], 0);
    EXPECT_GT(series.PgCacheHit[0], 0);
    EXPECT_GT(series.MyQPS[0], 0);

    // The dashboard: the PostgreSQL alice_shop by its owner, and the SQL rate once two builds
    // are a cache period apart (polled, not slept).
    const std::string admin = p.Cookie("root", "admin");
    Reply page = p.Do("GET", "/app/dashboard", {"-H", "Cookie: " + admin});
    ASSERT_EQ(page.status, 200);
    for (const char* text : {"Largest databases", "alice_shop (pg)", "bob_x_shop (pg)",
                             "Top applications", "Largest mailboxes"}) {
      SCOPED_TRACE(text);
      EXPECT_NE(page.body.find(text), std::string::npos);
    }
    std::string qps = "\u2014";
    nlohmann::json metrics;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
         qps == "\u2014" && std::chrono::steady_clock::now() < deadline;) {
      Reply live = p.Do("GET", "/app/dashboard/live", {"-H", "Cookie: " + admin});
      nlohmann::json j = base::ParseJSONText(live.body, false);
      ASSERT_TRUE(j.is_object()) << live.body;
      metrics = j["metrics"];
      qps = metrics["sqlQps"].get<std::string>();
      if (qps == "\u2014") std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_NE(qps, "\u2014") << metrics.dump();
    EXPECT_TRUE(!qps.empty() && std::all_of(qps.begin(), qps.end(), ::isdigit)) << qps;
    EXPECT_TRUE(metrics["pgInstalled"].get<bool>()) << metrics.dump();
    EXPECT_GE(metrics["sqlConns"].get<int64_t>(), 1) << metrics.dump();
  });
}

}  // namespace
}  // namespace panel::server
