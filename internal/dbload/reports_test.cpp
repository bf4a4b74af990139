// The health reports over a real MariaDB and a real PostgreSQL 15 cluster.

#include "internal/dbload/reports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/json_parse.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/pg/cluster_testing.h"

namespace panel::dbload {
namespace {

TEST(DBReports, SizeListsKeepTheLargest) {
  std::vector<db::Database> dbs;
  // Sizes grow with i, so the input is in the opposite order to the result. Entry 19 has 19 * 1024
  // bytes, shown as 19.0 KiB, and the eight kept are a_19 down to a_12.
  for (int i = 0; i < 20; ++i) dbs.push_back({"a_" + std::to_string(i), "a", i * 1024, i});
  std::vector<dbInfo> top = topMyDBs(dbs, 8);
  ASSERT_EQ(top.size(), 8u);
  EXPECT_EQ(top[0].Name, "a_19");
  EXPECT_EQ(top[0].Size, "19.0 KiB");
  EXPECT_EQ(top[0].Tables, 19);
  EXPECT_EQ(top[7].Name, "a_12");
  // The larger database stands second on purpose: with n = 1 the 10-byte one must come back, which
  // proves that topPGDBs does not sort. The name shown is the full one, not the short "shop".
  std::vector<pg::DB> pgs{{"shop", "bob_shop", 10}, {"x", "bob_x", 2000}};
  std::vector<dbInfo> first = topPGDBs(pgs, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Name, "bob_shop");  // the order the cluster gave
  EXPECT_EQ(first[0].Size, "10 B");
}

TEST(DBReports, MySQLReportOnARealServer) {
  db::testing::WithMariaDBStore(
      [](db::Manager& m, state::Store&) {
        // Ten schemas are two more than the size list holds, so the count must say 10 while the
        // list stops at 8. Each table lacks a primary key, which puts it on the no_pk list.
        for (int i = 0; i < 10; ++i)
          ASSERT_EQ(std::system(("mariadb --protocol=socket -u root -e \"CREATE DATABASE bob_d" +
                                 std::to_string(i) + "; CREATE TABLE bob_d" + std::to_string(i) +
                                 ".t (a INT)\" >/dev/null 2>&1")
                                    .c_str()),
                    0);
        auto j = base::ParseJSONText(myDiagData(&m));
        EXPECT_EQ(j["installed"], true);
        EXPECT_FALSE(j["version"].get<std::string>().empty());
        // Exactly the ten created here, so the server's own schemas are not counted.
        EXPECT_EQ(j["db_count"], 10);
        ASSERT_TRUE(j["largest_dbs"].is_array());
        EXPECT_EQ(j["largest_dbs"].size(), 8u);
        EXPECT_TRUE(j["procs"].is_array());
        // These two come from the server variables and not from the status counters, so a positive
        // value shows that this read worked too.
        EXPECT_GT(j["max_conns"].get<int>(), 0);
        EXPECT_GT(j["buf_size"].get<int64_t>(), 0);
        // The keyless tables are listed; the report's own connection is no busy statement.
        ASSERT_TRUE(j["no_pk"].is_array());
        EXPECT_EQ(j["no_pk"].size(), 10u);
        for (const auto& p : j["procs"]) EXPECT_NE(p["command"], "Sleep");
      },
      "--performance-schema=ON");
}

// Reads the same cluster twice, so the difference between the reports comes from the switch in
// between.
TEST(DBReports, PostgreSQLReportBeforeAndAfterTheStatementsSwitch) {
  pg::testing::WithCluster([](pg::testing::Cluster& c) {
    auto before = base::ParseJSONText(pgDiagData(&c.m));
    EXPECT_EQ(before["installed"], true);
    // A fresh cluster already holds PostgreSQL's built-in databases; a count of 0 shows that they
    // are left out.
    EXPECT_EQ(before["db_count"], 0);
    EXPECT_EQ(before["size"], "0 B");
    // These three lists are empty arrays here, while slow_queries is null: the two list rules side
    // by side.
    EXPECT_TRUE(before["largest_dbs"].is_array());
    EXPECT_TRUE(before["largest_dbs"].empty());
    EXPECT_TRUE(before["unused_idx"].is_array());
    EXPECT_TRUE(before["activity"].is_array());
    EXPECT_EQ(before["pgss_ready"], false);
    EXPECT_TRUE(before["slow_queries"].is_null());
    EXPECT_GT(before["max_conns"].get<int>(), 0);
    EXPECT_NE(before["version"].get<std::string>().find("PostgreSQL"), std::string::npos);

    base::StringWriter log;
    ASSERT_TRUE(c.m.EnableStatStatements(log)) << log.str();
    // No query is run by the test itself; the statements executed since the switch are enough to
    // fill the list.
    auto after = base::ParseJSONText(pgDiagData(&c.m));
    EXPECT_EQ(after["pgss_ready"], true);
    EXPECT_TRUE(after["slow_queries"].is_array()) << after["slow_queries"];
  });
}

}  // namespace
}  // namespace panel::dbload
