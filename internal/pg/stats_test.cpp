// The statistics queries against a real PostgreSQL 15 cluster.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/pg/cluster_testing.h"
#include "internal/pg/manager.h"

namespace panel::pg {
namespace {

using testing::Cluster;
using testing::WithCluster;

// Runs the statistics calls against a live cluster and checks the pure text helpers without one.
// exec sets up the databases, and the first test then reads them back through the Manager, so its
// expected counts depend on exactly what was created. An ASSERT inside exec leaves only exec: the
// failure is recorded but the calling test carries on.
void exec(const std::string& db, const std::string& sql) {
  auto r = Manager::psqlExec(db, sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message();
}

// The whole body is one lambda, so a failed ASSERT skips the remaining checks.
TEST(PGStats, ReadsTheClustersStatistics) {
  WithCluster([](Cluster& c) {
    // 31 databases besides the system ones; ann_shop_big is the largest.
    exec("", "CREATE DATABASE ann_shop_big");
    // 20000 rows of 200 characters make this database the largest. The index name has "_pkey" in
    // the middle, so it must survive a filter meant for the end of the name, and ANALYZE gives the
    // exact row estimate checked below.
    exec(dbConninfo("ann_shop_big"),
         "CREATE TABLE orders (id int PRIMARY KEY, v text);"
         "INSERT INTO orders SELECT g, repeat('x', 200) FROM generate_series(1, 20000) g;"
         "CREATE INDEX orders_pkey_old ON orders (v);"
         "ANALYZE orders;");
    exec("", "CREATE DATABASE ann_blog");
    exec("", "CREATE DATABASE shop");
    // A name that psql would read as connection options if passed bare.
    exec("", "CREATE DATABASE \"ann_x=1 dbname=postgres\"");
    exec(dbConninfo("ann_x=1 dbname=postgres"), "CREATE TABLE evil_only (a int)");
    // Four databases above plus 27 fillers make 31, one more than a cluster-wide walk visits, so
    // the limit of 30 shows in the results.
    for (int i = 0; i < 27; ++i) exec("", "CREATE DATABASE filler_" + std::to_string(i));

    auto all = c.m.AllDatabases();
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), 31u);
    EXPECT_EQ(all->front().Name, "ann_shop_big");
    for (const DB& d : *all) EXPECT_FALSE(isSystemDB(d.Name)) << d.Name;

    // ann_shop_big belongs to the account ann_shop (the longer prefix), never to ann.
    auto storage = c.m.StorageByOwner({"ann", "ann_shop"});
    ASSERT_TRUE(storage);
    std::map<std::string, int64_t> want;
    for (const DB& d : *all) {
      if (d.Name == "ann_shop_big") want["ann_shop"] += d.SizeBytes;
      if (d.Name == "ann_blog" || d.Name == "ann_x=1 dbname=postgres") want["ann"] += d.SizeBytes;
    }
    EXPECT_EQ(*storage, want);  // shop and the fillers belong to nobody

    auto tables = c.m.LargestTables(5);
    ASSERT_TRUE(tables) << tables.error().message();
    // 31 databases exist, but the walk stops at 30.
    EXPECT_EQ(tables->second, 30);
    ASSERT_FALSE(tables->first.empty());
    EXPECT_EQ(tables->first[0].DB, "ann_shop_big");
    EXPECT_EQ(tables->first[0].Name, "orders");
    EXPECT_EQ(tables->first[0].Rows, 20000);
    auto evil = c.m.OwnerTables("ann_shop", 5);
    ASSERT_TRUE(evil);
    ASSERT_EQ(evil->size(), 1u);
    EXPECT_EQ((*evil)[0].DB, "big");  // the short name
    // The walk reaches the database of that name itself, not the connection it spells.
    auto annTables = c.m.OwnerTables("ann", 10);
    ASSERT_TRUE(annTables) << annTables.error().message();
    // ann_blog has no tables, so the only row is from the oddly named database. Had its name been
    // read as options, the walk would have landed in postgres and missed evil_only.
    ASSERT_EQ(annTables->size(), 1u);
    EXPECT_EQ((*annTables)[0].DB, "x=1 dbname=postgres");
    EXPECT_EQ((*annTables)[0].Name, "evil_only");

    auto unused = c.m.UnusedIndexes(10);
    ASSERT_TRUE(unused);
    EXPECT_EQ(unused->second, 30);
    bool old = false;
    for (const PGIndex& i : unused->first) {
      EXPECT_FALSE(std::string_view(i.Name).ends_with("_pkey")) << i.Name;
      old = old || (i.Name == "orders_pkey_old" && i.DB == "ann_shop_big");
    }
    EXPECT_TRUE(old);

    auto vitals = c.m.Vitals();
    ASSERT_TRUE(vitals);
    EXPECT_GT(vitals->MaxConns, 0);
    EXPECT_GT(vitals->Xacts, 0);
    auto totals = c.m.StatDatabase();
    ASSERT_TRUE(totals);
    EXPECT_GT(totals->BlksHit, 0);
    // At least, not exactly: the counter sums inserts over all databases, and orders alone
    // accounts for 20000.
    EXPECT_GE(totals->TupInserted, 20000);
    auto info = c.m.ServerInfo();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->Version.starts_with("PostgreSQL 15")) << info->Version;

    // A backend whose query holds "|" keeps all of it.
    std::thread sleeper(
        [] { base::Ignore(Manager::psqlExec("", "SELECT pg_sleep(60), 'a|b' AS piped")); });
    std::optional<PGBackend> seen;
    // The sleeper's backend appears at some unknown moment after the thread starts, so the test
    // polls. The 30 second deadline is shorter than the 60 second sleep, leaving the query visible
    // throughout.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !seen && std::chrono::steady_clock::now() < deadline;) {
      if (auto act = c.m.Activity())
        for (const PGBackend& b : *act)
          if (b.Query.find("pg_sleep(60)") != std::string::npos) seen = b;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Ends the sleep early so the join does not wait a full minute. This statement's own text also
    // matches the pattern, hence the exclusion of its own pid.
    exec("",
         "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(60)%' "
         "AND pid <> pg_backend_pid()");
    // Must come before the next ASSERT: returning with a joinable std::thread would terminate the
    // program.
    sleeper.join();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Query, "SELECT pg_sleep(60), 'a|b' AS piped");
    EXPECT_EQ(seen->State, "active");
    EXPECT_EQ(seen->User, "postgres");
  });
}

TEST(PGStats, ParsesTableLinesAndOrdersBySize) {
  // Only four of six cells are given, so the padding has to supply 0 for both timestamps.
  PGTable t = parsePGTable("db", "orders|10|2|4096");
  EXPECT_EQ(t.DB, "db");
  EXPECT_EQ(t.Name, "orders");
  EXPECT_EQ(t.Rows, 10);
  EXPECT_EQ(t.SizeBytes, 4096);
  EXPECT_EQ(t.LastVacuum, 0);
  std::vector<PGTable> list = {parsePGTable("a", "x|0|0|1"), parsePGTable("a", "y|0|0|3"),
                               parsePGTable("a", "z|0|0|2")};
  // Sizes 1, 3 and 2 sort to y, z, x, and the cut to two drops x.
  topPGTables(list, 2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "y");
  EXPECT_EQ(list[1].Name, "z");
  EXPECT_EQ(dbConninfo("it's\\x"), "dbname='it\\'s\\\\x'");
}

}  // namespace
}  // namespace panel::pg
