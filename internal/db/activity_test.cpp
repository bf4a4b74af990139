// The instrumentation reads against a real MariaDB with performance_schema on and its sys
// schema: accounts bob (bob_shop, bob_x) beside bobby (bobby_db) and a schema named bob alone.

#include "internal/db/activity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "internal/db/server_testing.h"

namespace panel::db {
namespace {

// Runs statements with the mariadb client as root, in schema db when given.
void sql(const std::string& statements, const std::string& db = "") {
  // The client starts through a shell with the statements inside double quotes, so they must not
  // hold a double quote, a dollar sign or a backtick. Its output is thrown away, and a failure
  // shows in the exit status alone.
  std::string cmd = "mariadb --protocol=socket -u root";
  if (!db.empty()) cmd += " -D " + db;
  cmd += " -e \"" + statements + "\" >/dev/null 2>&1";
  // An ASSERT in a helper returns from the helper only: after a failed statement the calling test
  // runs on, already marked as failed.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << statements;
}

// Takes a list of any row type with a Schema member. The set folds repeats, so two tables of
// bob_shop count once, and the order of the rows plays no part.
template <class T>
std::set<std::string> schemasOf(const std::vector<T>& rows) {
  std::set<std::string> out;
  for (const T& r : rows) out.insert(r.Schema);
  return out;
}

// Waits for pred up to 30 s: the other clients need a moment on a busy machine.
bool within30s(const std::function<bool()>& pred) {
  // The pause sits in the loop's step, so pred runs at once and then after each 100 ms pause.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(100)))
    if (pred()) return true;
  // One last try after the deadline, for a condition met during the final pause.
  return pred();
}

// One long scenario on one server, where the order counts: the read that expects no open
// transaction must come before the two background clients, and the digest checks need the
// statements sent at the start.
TEST(MyActivity, ScopesDigestsLocksAndDiagnosticsOnARealServer) {
  testing::WithMariaDBStore(
      [](Manager& m, state::Store&) {
        // bobby_db begins with the same three letters and bob lacks the underscore: two near
        // misses that the account's view must leave out. Each t has a second index, by_v, for the
        // check of unused indexes.
        for (const char* s : {"bob_shop", "bob_x", "bobby_db", "bob"})
          sql(std::string("CREATE DATABASE ") + s + "; CREATE TABLE " + s +
              ".t (id INT PRIMARY KEY, v INT, KEY by_v (v)) ENGINE=InnoDB; INSERT INTO " + s +
              ".t VALUES (1,1),(2,2);");
        sql("CREATE TABLE bob_shop.keyless (a INT) ENGINE=InnoDB; INSERT INTO bob_shop.keyless "
            "VALUES (1);");
        // Passing the schema makes it the current one, and a digest is filed under the current
        // schema. The two SELECTs differ in a literal only, so within a schema they share one
        // digest.
        for (const char* s : {"bob_shop", "bob_x", "bobby_db", "bob"})
          sql("SELECT * FROM t WHERE id=1; SELECT * FROM t WHERE id=2;", s);
        sql("SHOW TABLES; BEGIN; SELECT id FROM t WHERE id=2; COMMIT;", "bob_shop");

        auto all = m.SchemaActivity("", 50);
        ASSERT_TRUE(all) << all.error().message();
        EXPECT_EQ(schemasOf(*all), (std::set<std::string>{"bob_shop", "bob_x", "bobby_db", "bob"}));
        auto bob = m.SchemaActivity("bob", 50);
        ASSERT_TRUE(bob) << bob.error().message();
        EXPECT_EQ(schemasOf(*bob), (std::set<std::string>{"bob_shop", "bob_x"}));
        for (const MySchemaActivity& a : *bob) {
          // Two lookups by primary key ran in each schema, each reading one row, so both figures
          // are at least 2. bob_shop ran further statements, hence no exact figure.
          EXPECT_GE(a.Queries, 2) << a.Schema;
          EXPECT_GE(a.RowsExam, 2) << a.Schema;
        }
        // A name that cannot own MySQL objects selects nothing, whatever it would match.
        for (const char* bad : {"bob_x", "b%", "bob\\"}) {
          // bob_x is a schema that exists, % is a wildcard in LIKE, and a trailing backslash
          // escapes the character after it there.
          SCOPED_TRACE(bad);
          EXPECT_TRUE(m.SchemaActivity(bad, 50)->empty());
          EXPECT_TRUE(m.TableActivity(bad, 50)->empty());
          EXPECT_TRUE(m.SlowDigestsScoped(bad, 50)->empty());
        }
        auto tables = m.TableActivity("bob", 50);
        ASSERT_TRUE(tables) << tables.error().message();
        EXPECT_EQ(schemasOf(*tables), (std::set<std::string>{"bob_shop", "bob_x"}));
        EXPECT_GT(tables->front().Accesses, 0);
        // The full list has just shown two schemas, so it has at least two rows and a single one
        // proves the limit.
        EXPECT_EQ(m.TableActivity("bob", 1)->size(), 1u);

        // Server-wide, SHOW and COMMIT are left out; an account's view keeps them.
        auto texts = [](const std::vector<MyDigest>& ds) {
          std::string all;
          for (const MyDigest& d : ds) all += d.Query + "\n";
          return all;
        };
        auto wide = m.SlowDigests(50);
        ASSERT_TRUE(wide) << wide.error().message();
        EXPECT_EQ(texts(*wide).find("SHOW"), std::string::npos) << texts(*wide);
        EXPECT_EQ(texts(*wide).find("COMMIT"), std::string::npos) << texts(*wide);
        EXPECT_NE(texts(*wide).find("SELECT"), std::string::npos) << texts(*wide);
        // The same list as server-wide, but for the digests of these reads themselves.
        auto tenantDigests = [](const std::vector<MyDigest>& ds) {
          // The schema is part of the key because the same SELECT text occurs in several schemas.
          // Counts and times are left out, as they may grow between the two reads.
          std::set<std::string> out;
          for (const MyDigest& d : ds)
            if (d.Query.find("performance_schema") == std::string::npos &&
                d.Query.find("information_schema") == std::string::npos)
              out.insert(d.Schema + ":" + d.Query);
          return out;
        };
        EXPECT_EQ(tenantDigests(*m.SlowDigestsScoped("", 50)), tenantDigests(*wide));
        auto scoped = m.SlowDigestsScoped("bob", 50);
        ASSERT_TRUE(scoped) << scoped.error().message();
        EXPECT_NE(texts(*scoped).find("SHOW"), std::string::npos) << texts(*scoped);
        EXPECT_NE(texts(*scoped).find("COMMIT"), std::string::npos) << texts(*scoped);
        EXPECT_EQ(schemasOf(*scoped), (std::set<std::string>{"bob_shop", "bob_x"}));

        // The keyless table, and the unused index beside PRIMARY (used by every lookup).
        auto nopk = m.NoPKTables(50);
        ASSERT_TRUE(nopk) << nopk.error().message();
        // Exactly one row is expected, since the four tables named t all have a primary key.
        ASSERT_EQ(nopk->size(), 1u);
        EXPECT_EQ((*nopk)[0].Schema, "bob_shop");
        EXPECT_EQ((*nopk)[0].Table, "keyless");
        auto unused = m.UnusedIndexes(50);
        ASSERT_TRUE(unused) << unused.error().message();
        std::set<std::string> idx;
        for (const MyIndexRow& r : *unused) idx.insert(r.Schema + "." + r.Table + "." + r.Index);
        // by_v covers the column v, while the lookups so far went by id.
        EXPECT_TRUE(idx.count("bob_shop.t.by_v")) << unused->size();
        for (const MyIndexRow& r : *unused) EXPECT_NE(r.Index, "PRIMARY");
        auto frag = m.FragmentedTables(50);
        ASSERT_TRUE(frag) << frag.error().message();
        EXPECT_TRUE(frag->empty());

        // No transaction is open: an empty list, no error.
        auto none = m.LongTransactions(20);
        ASSERT_TRUE(none) << none.error().message();
        EXPECT_TRUE(none->empty());

        // One client holds a row lock in an open transaction; a second waits for it.
        ASSERT_EQ(std::system("mariadb --protocol=socket -u root -D bob_shop -e \"BEGIN; UPDATE "
                              "t SET v=10 WHERE id=1; SELECT SLEEP(120);\" >/dev/null 2>&1 &"),
                  0);
        // The shell returns 0 as soon as it has put the client in the background, so only polling
        // shows that the UPDATE has run. The SLEEP keeps the connection, and with it the
        // transaction and its lock, open during the checks.
        ASSERT_TRUE(within30s([&] {
          auto t = m.LongTransactions(20);
          return t && t->size() == 1 && (*t)[0].RowsLock >= 1;
        }));
        // The lock timeout is raised for this session so that the wait outlasts the polling of up
        // to 30 s.
        ASSERT_EQ(std::system("mariadb --protocol=socket -u root -D bob_shop -e \"SET "
                              "innodb_lock_wait_timeout=120; UPDATE t SET v=20 WHERE id=1;\" "
                              ">/dev/null 2>&1 &"),
                  0);
        ASSERT_TRUE(within30s([&] {
          auto w = m.LockWaits(20);
          return w && w->size() == 1;
        })) << (m.LockWaits(20) ? "no wait" : m.LockWaits(20).error().message());
        MyLockWait w = (*m.LockWaits(20))[0];
        EXPECT_NE(w.WaitingQuery.find("UPDATE"), std::string::npos) << w.WaitingQuery;
        EXPECT_NE(w.Table.find("bob_shop"), std::string::npos) << w.Table;
        EXPECT_FALSE(w.WaitAge.empty());
        auto open = m.LongTransactions(20);
        ASSERT_TRUE(open);
        // The waiting UPDATE counts too: even without BEGIN, it runs in a transaction of its own.
        ASSERT_EQ(open->size(), 2u);
        // Both may have started within one second: which comes first is not fixed.
        std::multiset<std::string> states;
        for (const MyTrx& t : *open) {
          states.insert(t.State);
          EXPECT_GE(t.Seconds, 0);
          // Only the holder has changed a row; the other client is still blocked before its
          // change.
          if (t.State == "RUNNING") {
            EXPECT_EQ(t.RowsMod, 1);
          }
        }
        EXPECT_EQ(states, (std::multiset<std::string>{"LOCK WAIT", "RUNNING"}));

        MyDeep deep = m.Deep();
        EXPECT_GT(deep.ThreadCacheHit, 0.0);
        EXPECT_GT(deep.BufPoolUsedPct, 0.0);
        EXPECT_GT(deep.OpenFiles, 0);
      },
      "--performance-schema=ON");
}

TEST(MyActivity, DeepRatiosOnlyWithABase) {
  // Connections is present but 0, and the counters of the other ratios are absent: both cases must
  // give 0 and no division by zero.
  MyDeep none = deepFrom({{"Connections", 0}, {"Threads_created", 5}});
  EXPECT_EQ(none.ThreadCacheHit, 0.0);
  EXPECT_EQ(none.TableCacheHit, 0.0);
  EXPECT_EQ(none.BufPoolUsedPct, 0.0);
  // Expected: (200 - 10) / 200 = 95 %, 90 / (90 + 10) = 90 %, 10 / 40 = 25 %, (1000 - 250) / 1000
  // = 75 % and 50 / 1000 = 5 %. The base for temporary tables is Created_tmp_tables alone; adding
  // the disk tables to it would give 20 %.
  MyDeep d = deepFrom({{"Connections", 200},
                       {"Threads_created", 10},
                       {"Table_open_cache_hits", 90},
                       {"Table_open_cache_misses", 10},
                       {"Created_tmp_tables", 40},
                       {"Created_tmp_disk_tables", 10},
                       {"Innodb_buffer_pool_pages_total", 1000},
                       {"Innodb_buffer_pool_pages_free", 250},
                       {"Innodb_buffer_pool_pages_dirty", 50},
                       {"Open_files", 7},
                       {"Innodb_log_waits", 3},
                       {"Aborted_clients", 2}});
  EXPECT_DOUBLE_EQ(d.ThreadCacheHit, 95.0);
  EXPECT_DOUBLE_EQ(d.TableCacheHit, 90.0);
  EXPECT_DOUBLE_EQ(d.TmpDiskRatio, 25.0);
  EXPECT_DOUBLE_EQ(d.BufPoolUsedPct, 75.0);
  EXPECT_DOUBLE_EQ(d.BufPoolDirty, 5.0);
  EXPECT_EQ(d.OpenFiles, 7);
  EXPECT_EQ(d.LogWaits, 3);
  EXPECT_EQ(d.AbortedClients, 2);
}

}  // namespace
}  // namespace panel::db
