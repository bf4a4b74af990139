// The monitoring area through the panel: the database trend's route, the application series
// behind a site's Application tab, and the database counters read from a real MariaDB.

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/metrics/dbcounters.h"
#include "internal/metrics/store.h"
#include "internal/server/server_test_fixture.h"
#include "internal/site/manager.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;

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
    auto j = nlohmann::json::parse(trend.body, nullptr, false);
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
    auto a = nlohmann::json::parse(series.body, nullptr, false);
    ASSERT_TRUE(a.is_object()) << series.body;
    EXPECT_EQ(a["cpu"], nlohmann::json::parse("[12.5]")) << series.body;
    EXPECT_EQ(a["mem"], nlohmann::json::parse("[2.0]")) << series.body;
    EXPECT_EQ(a["up"], nlohmann::json::parse("[1.0]")) << series.body;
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
        auto last = [&] {
          std::ifstream in(metrics::dayPath(dir, std::time(nullptr)));
          std::string line, out;
          while (std::getline(in, line)) out = line;
          return nlohmann::json::parse(out, nullptr, false);
        };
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
        auto j = nlohmann::json::parse(live.body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << live.body;
        EXPECT_GE(j["metrics"]["sqlConns"].get<int64_t>(), 1) << live.body;
        EXPECT_EQ(j["metrics"]["sqlQps"], "\u2014") << "a rate needs a second build";
      },
      true);
}

}  // namespace
}  // namespace panel::server
