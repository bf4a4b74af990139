// The statistics section's Databases tab over HTTP: its feeds on a panel without database
// servers, and the inventory, load and size history over a real MariaDB and a real
// PostgreSQL 15 cluster, as an administrator and as account users.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/metrics/dbsizes.h"
#include "internal/metrics/store.h"
#include "internal/plan/plan.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/stats/statistics.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server {
namespace {

using json = nlohmann::json;
using servertest::Panel;
using servertest::Reply;

json getJSON(Panel& p, const std::string& cookie, const std::string& query) {
  Reply r = p.Do("GET", "/app/statistics?tab=db&" + query, {"-H", "Cookie: " + cookie});
  EXPECT_EQ(r.status, 200) << query << "\n" << r.body;
  EXPECT_NE(r.header.Get("Content-Type").find("json"), std::string::npos) << query;
  return base::ParseJSONText(r.body, false);
}

std::set<std::string> names(const json& rows, const char* key = "name") {
  std::set<std::string> out;
  for (const json& r : rows) out.insert(r.value(key, ""));
  return out;
}

TEST(StatsDBTab, OwnersFiltersAndOrder) {
  EXPECT_EQ(pgOwnerOf("bob_x_shop", {"bob", "bob_x"}), "bob_x");
  EXPECT_EQ(pgOwnerOf("bob_shop", {"bob", "bob_x"}), "bob");
  EXPECT_EQ(pgOwnerOf("plain", {"bob"}), "");
  EXPECT_EQ(pgOwnerOf("_odd", {"bob"}), "");
  EXPECT_EQ(pgOwnerOf("carol_db", {"bob"}), "carol");

  auto row = [](const char* name, const char* owner, int64_t bytes) {
    DBStatsRow r;
    r.Name = name;
    r.Owner = owner;
    r.Bytes = bytes;
    return r;
  };
  std::vector<DBStatsRow> rows = {row("bob_shop", "bob", 10), row("MyBlog", "ann", 30),
                                  row("ann_x", "blogger", 20)};
  std::vector<DBStatsRow> kept = sortFilterDBRows(rows, "blog");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].Name, "MyBlog");
  EXPECT_EQ(kept[1].Name, "ann_x");
  EXPECT_EQ(sortFilterDBRows(rows, "").front().Bytes, 30);
  EXPECT_TRUE(filterDBRows(rows, "nothing").empty());
}

TEST(StatsDBTab, WithoutEnginesAndTheSizeHistoryRefusals) {
  Panel p;
  for (const char* u : {"bob_x", "bob", "ann"}) p.AddAccount(u);
  std::string admin = p.Cookie("root", "admin"), bob = p.Cookie("bob", "user"),
              ann = p.Cookie("ann", "user");

  json all = getJSON(p, admin, "data=1");
  EXPECT_FALSE(all["installed"]);
  EXPECT_TRUE(all["is_admin"]);
  EXPECT_EQ(all["accounts"], base::ParseJSONText(R"(["ann","bob","bob_x"])"));
  EXPECT_TRUE(all["my_rows"].empty());
  EXPECT_TRUE(all["pg_rows"].empty());
  EXPECT_EQ(all["my_size"], "");
  EXPECT_EQ(all["pg_size"], "");
  EXPECT_FALSE(all["single"]);

  // bob's storage curve comes from the account metrics' day files; an account user cannot
  // widen the view with owner=.
  // Ten days back: a sample the running collector may add now lands in another bucket.
  int64_t then = base::Time::Now().Unix() - 10 * 86400;
  metrics::appendLocked(
      p.srv->cfg.Path("var/metrics"), then,
      R"({"t":)" + std::to_string(then) + R"(,"u":{"bob":{"s":5242880},"ann":{"s":1048576}}})");
  json mine = getJSON(p, bob, "data=1&owner=ann");
  EXPECT_FALSE(mine["is_admin"]);
  EXPECT_TRUE(mine["accounts"].empty());
  EXPECT_EQ(mine["owner_filter"], "");
  EXPECT_TRUE(mine["single"]);
  EXPECT_EQ(mine["owner"], "bob");
  EXPECT_EQ(mine["quota_max"], p.srv->plans->Get("Default")->MaxDatabases);
  ASSERT_GE(mine["series_v"].size(), 1u);
  EXPECT_EQ(mine["series_v"][0], 5.0);
  EXPECT_EQ(mine["series_t"].size(), mine["series_v"].size());
  // An administrator narrowing to an unknown account gets the part with no quota.
  json nobody = getJSON(p, admin, "data=1&owner=%20nobody%20");
  EXPECT_TRUE(nobody["single"]);
  EXPECT_EQ(nobody["owner"], "nobody");
  EXPECT_EQ(nobody["owner_filter"], "nobody");
  EXPECT_EQ(nobody["quota_max"], 0);
  EXPECT_TRUE(nobody["series_v"].empty());

  EXPECT_EQ(
      getJSON(p, bob, "load=1&owner=ann&db=%20x%20"),
      base::ParseJSONText(R"({"myInstalled":false,"pgInstalled":false,"owner":"bob","db":"x"})"));

  struct Case {
    const char* name;
    std::string cookie;
    const char* db;
    int status;
  } cases[] = {
      {"own MySQL database", bob, "bob_shop", 200},
      {"own PostgreSQL database", bob, "pg:bob_shop", 200},
      {"PostgreSQL database of bob_x", bob, "pg:bob_x_shop", 403},
      {"bare name of bob_x's PostgreSQL database", bob, "bob_x_shop", 200},
      {"another account's MySQL database", bob, "ann_shop", 403},
      {"the account's own name", bob, "bob", 403},
      {"a name without owner", bob, "pg:plain", 403},
      {"bob_x's own", p.Cookie("bob_x", "user"), "pg:bob_x_shop", 200},
      {"bob_x cannot own MySQL names", p.Cookie("bob_x", "user"), "bob_x_shop", 403},
      {"ann asking bob's", ann, "pg:bob_shop", 403},
      {"an administrator", admin, "pg:bob_x_shop", 200},
      {"no database", bob, "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = p.Do("GET", std::string("/app/statistics?tab=db&sizeseries=1&db=") + c.db,
                   {"-H", "Cookie: " + c.cookie});
    EXPECT_EQ(r.status, c.status);
    const char* body = c.status == 403 ? "forbidden" : R"({"t":[],"v":[]})";
    EXPECT_EQ(base::TrimSpace(r.body), body);
  }
}

TEST(StatsDBTab, PageDrawsTheTabFrame) {
  Panel p;
  std::string admin = p.Cookie("root", "admin");
  Reply page = p.Do("GET", "/app/statistics?tab=db", {"-H", "Cookie: " + admin});
  ASSERT_EQ(page.status, 200);
  for (const char* want : {"data-needs=\"uplot stats\"", "data-st-db", "MySQL / MariaDB databases",
                           "PostgreSQL databases", "Largest tables", "Database storage"}) {
    EXPECT_NE(page.body.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(page.body.find("st.db_not_built"), std::string::npos);
  EXPECT_EQ(page.body.find("not available yet"), std::string::npos);
}

// Both engines in one sandbox: MariaDB with bob's shop and blog, PostgreSQL with bob_shop,
// bob_x_shop and a database without owner.
TEST(StatsDBTab, BothEnginesOverHTTP) {
  servertest::WithBothEngines(43000, [](Panel& p) {
    ASSERT_TRUE(db::Manager::runSQLRoot(
        "mariadb",
        "CREATE DATABASE bob_shop; CREATE TABLE bob_shop.items (a INT PRIMARY KEY); "
        "INSERT INTO bob_shop.items VALUES (1),(2),(3); CREATE DATABASE bob_blog; "
        "CREATE TABLE bob_blog.posts (a INT); ANALYZE TABLE bob_shop.items;"));
    base::StringWriter log;
    for (const char* u : {"bob", "bob_x"}) p.AddAccount(u);
    for (const char* db : {"bob_shop", "bob_x_shop", "plain"})
      ASSERT_TRUE(pg::Manager::psqlSuper(log, std::string("CREATE DATABASE ") + db)) << log.str();
    ASSERT_TRUE(pg::Manager::psqlSuperDB(log, "bob_shop", "CREATE TABLE orders (a int)"));
    ASSERT_TRUE(pg::Manager::psqlSuperDB(log, "bob_x_shop", "SELECT 1"));

    std::string admin = p.Cookie("root", "admin"), bob = p.Cookie("bob", "user");

    // Every database of both engines with owners, largest first, and no single part.
    json all = getJSON(p, admin, "data=1");
    EXPECT_TRUE(all["installed"]);
    EXPECT_TRUE(all["my_installed"]);
    EXPECT_TRUE(all["pg_installed"]);
    EXPECT_EQ(names(all["my_rows"]), (std::set<std::string>{"bob_blog", "bob_shop"}));
    for (const json& r : all["my_rows"]) {
      EXPECT_EQ(r["owner"], "bob");
      EXPECT_EQ(r["engine"], "MySQL");
      EXPECT_EQ(r["tables"], 1);
    }
    std::map<std::string, std::string> pgOwners;
    for (const json& r : all["pg_rows"]) {
      pgOwners[r["name"]] = r["owner"];
      EXPECT_EQ(r["full"], r["name"]);
      EXPECT_EQ(r["engine"], "PostgreSQL");
    }
    EXPECT_EQ(pgOwners, (std::map<std::string, std::string>{
                            {"bob_shop", "bob"}, {"bob_x_shop", "bob_x"}, {"plain", ""}}));
    for (const char* engine : {"my_rows", "pg_rows"}) {
      const json& rows = all[engine];
      for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_GE(rows[i - 1]["bytes"].get<int64_t>(), rows[i]["bytes"].get<int64_t>());
    }
    EXPECT_EQ(all["my_count"], 2);
    EXPECT_EQ(all["pg_count"], 3);
    EXPECT_FALSE(all["single"]);
    EXPECT_TRUE(all["my_largest"].empty());

    // The search keeps bob_blog and leaves the totals whole.
    json blog = getJSON(p, admin, "data=1&q=%20Blog");
    EXPECT_EQ(names(blog["my_rows"]), std::set<std::string>{"bob_blog"});
    EXPECT_TRUE(blog["pg_rows"].empty());
    EXPECT_EQ(blog["my_size"], all["my_size"]);
    EXPECT_EQ(blog["pg_size"], all["pg_size"]);
    EXPECT_EQ(blog["my_count"], 1);

    // bob sees his own: PostgreSQL by short name with the full one beside it, never
    // bob_x_shop; his largest tables and quota.
    json mine = getJSON(p, bob, "data=1");
    EXPECT_TRUE(mine["single"]);
    EXPECT_EQ(names(mine["my_rows"]), (std::set<std::string>{"bob_blog", "bob_shop"}));
    ASSERT_EQ(mine["pg_rows"].size(), 1u);
    EXPECT_EQ(mine["pg_rows"][0]["name"], "shop");
    EXPECT_EQ(mine["pg_rows"][0]["full"], "bob_shop");
    EXPECT_EQ(mine["pg_rows"][0]["owner"], "bob");
    EXPECT_EQ(mine["quota_used"], 2);
    std::set<std::string> largest;
    for (const json& t : mine["my_largest"])
      largest.insert(t["db"].get<std::string>() + "." + t["table"].get<std::string>());
    EXPECT_TRUE(largest.contains("bob_shop.items")) << mine["my_largest"].dump();
    ASSERT_EQ(mine["pg_largest"].size(), 1u) << mine["pg_largest"].dump();
    EXPECT_EQ(mine["pg_largest"][0]["db"], "shop");
    EXPECT_EQ(mine["pg_largest"][0]["table"], "orders");

    // bob's load lists nothing of bob_x; the administrator's holds every database.
    json load = getJSON(p, bob, "load=1");
    EXPECT_EQ(load["owner"], "bob");
    EXPECT_TRUE(load.contains("mysql"));
    for (const json& a : load["pg"]["activity"]) EXPECT_EQ(a["name"], "bob_shop");
    json one = getJSON(p, admin, "load=1&db=bob_x_shop");
    ASSERT_TRUE(one["pg"]["activity"].is_array()) << one.dump();
    EXPECT_EQ(names(one["pg"]["activity"]), std::set<std::string>{"bob_x_shop"});

    // The size history by the size collector's keys once it sampled.
    p.srv->dbSizes->sample();
    Reply own =
        p.Do("GET", "/app/statistics?tab=db&sizeseries=1&db=pg:bob_shop", {"-H", "Cookie: " + bob});
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(base::ParseJSONText(own.body)["v"].size(), 1u) << own.body;
    Reply other = p.Do("GET", "/app/statistics?tab=db&sizeseries=1&db=pg:bob_x_shop",
                       {"-H", "Cookie: " + bob});
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(base::TrimSpace(other.body), "forbidden");

    // The server-wide inventory takes PostgreSQL sizes from the size collector's last sample
    // and says when it was taken; a database made since is sized on the spot, and a sample
    // older than an hour is not used.
    const int64_t now = base::Time::Now().Unix();
    const std::string day = metrics::dayPath(p.srv->cfg.Path("var/dbsizes"), now);
    auto appendSample = [&](int64_t t) {
      std::ofstream(day, std::ios::app)
          << "{\"t\":" << t << ",\"s\":{\"pg:bob_shop\":" << (123 << 20)
          << ",\"pg:bob_x_shop\":1,\"pg:plain\":1}}\n";
    };
    appendSample(now);
    ASSERT_TRUE(pg::Manager::psqlSuper(log, "CREATE DATABASE bob_new")) << log.str();
    auto pgBytes = [](const json& view) {
      std::map<std::string, int64_t> out;
      for (const json& r : view["pg_rows"]) out[r["name"]] = r["bytes"].get<int64_t>();
      return out;
    };
    json sampled = getJSON(p, admin, "data=1");
    EXPECT_EQ(sampled["pg_sized_at"], now);
    std::map<std::string, int64_t> bytes = pgBytes(sampled);
    EXPECT_EQ(bytes["bob_shop"], 123 << 20);
    EXPECT_EQ(bytes["plain"], 1);
    EXPECT_GT(bytes["bob_new"], 1 << 20) << "made after the sample, sized now";
    EXPECT_EQ(sampled["pg_count"], 4);
    // The dashboard ranks both engines' databases from the same figures, PostgreSQL ones owned
    // by the ownership rule; bob sees his own under their short names.
    Reply dash = p.Do("GET", "/app/dashboard", {"-H", "Cookie: " + admin});
    EXPECT_NE(dash.body.find(R"(bob_shop (pg) <span class="muted mono">bob</span>)"),
              std::string::npos);
    EXPECT_NE(dash.body.find(R"(bob_x_shop (pg) <span class="muted mono">bob_x</span>)"),
              std::string::npos);
    EXPECT_NE(dash.body.find("123.0 MiB"), std::string::npos) << "from the sample";
    Reply bobDash = p.Do("GET", "/app/dashboard", {"-H", "Cookie: " + bob});
    EXPECT_NE(bobDash.body.find(R"(>shop (pg)</td>)"), std::string::npos);
    appendSample(now - 7200);
    json stale = getJSON(p, admin, "data=1");
    EXPECT_EQ(stale["pg_sized_at"], 0);
    EXPECT_NE(pgBytes(stale)["bob_shop"], 123 << 20);
    EXPECT_EQ(stale["pg_count"], 4);
  });
}

}  // namespace
}  // namespace panel::server
