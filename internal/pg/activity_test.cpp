// The activity and diagnostics reads and the pg_stat_statements switch against a real
// PostgreSQL 15 cluster, with the accounts bob, bob_x and bobby.

#include "internal/pg/activity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "internal/pg/cluster_testing.h"

namespace panel::pg {
namespace {

using testing::Query;

// Runs sql as the superuser in db; the test fails when psql does.
void superSQL(const std::string& db, const std::string& sql) {
  base::StringWriter out;
  auto r = Manager::psqlSuperDB(out, db, sql);
  // ASSERT leaves this helper only: the failure is recorded, but the calling test goes on with its
  // next line.
  ASSERT_TRUE(r) << sql << "\n" << out.str();
}

// Starts a superuser psql in the background that runs sql in db (and holds what it takes).
void background(const std::string& db, const std::string& sql) {
  // The closing "&" makes the shell return at once, so a zero status says only that the command
  // was launched, not that its lock is held; callers poll for that. The SQL stands in double
  // quotes of the shell and so must hold no double quote, "$" or backquote.
  std::string cmd =
      "sudo -u postgres psql -qX -d '" + db + "' -c \"" + sql + "\" >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Polls every 100 ms. The last call after the deadline catches a condition that came true during
// the final sleep.
bool within30s(const std::function<bool()>& pred) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(100)))
    if (pred()) return true;
  return pred();
}

TEST(PGActivityHelpers, NamesNumbersAndThePreloadList) {
  struct OwnerCase {
    const char* name;
    const char* want;
    const char* wantAmongAccounts;  // with accounts bob and bob_x
  };
  // bob_x_shop tells the two overloads apart: the first "_" gives bob, the account list gives
  // bob_x. wordpress_db matches neither account and falls back to its prefix.
  const OwnerCase owners[] = {
      {"bob_shop", "bob", "bob"},     {"shop", "", ""}, {"_x", "", ""},
      {"bob_x_shop", "bob", "bob_x"}, {"a_", "a", "a"}, {"wordpress_db", "wordpress", "wordpress"}};
  for (const OwnerCase& c : owners) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ownerOf(c.name), c.want);
    EXPECT_EQ(ownerOf(c.name, {"bob", "bob_x"}), c.wantAmongAccounts);
  }
  EXPECT_EQ(pgI(" 42 "), 42);
  // A number read only in part counts as unreadable, so this is 0 and not 4.
  EXPECT_EQ(pgI("4.2"), 0);
  EXPECT_EQ(pgI(""), 0);
  EXPECT_DOUBLE_EQ(pgF(" 99.5\n"), 99.5);
  EXPECT_DOUBLE_EQ(pgF("x"), 0.0);
  struct PreloadCase {
    const char* current;
    std::vector<std::string> want;
  };
  const PreloadCase lists[] = {
      {"", {"pg_stat_statements"}},
      {"auto_explain", {"auto_explain", "pg_stat_statements"}},
      {"auto_explain, \"pg_prewarm\"", {"auto_explain", "pg_prewarm", "pg_stat_statements"}},
  };
  for (const PreloadCase& c : lists) {
    SCOPED_TRACE(c.current);
    EXPECT_EQ(withStatStatements(c.current), c.want);
  }
}

// One cluster serves the whole test and the order matters: the reads without the extension come
// first, then the failed switch, the successful one, and the reads that need statement figures.
// Later steps use the databases and the preload list that earlier ones left.
TEST(PGActivity, ScopesScansLocksAndTheStatementsSwitch) {
  testing::WithCluster([](testing::Cluster& c) {
    Manager& m = c.m;
    // The names overlap on purpose: bob is the beginning of both bob_x and bobby, so a plain
    // prefix comparison would give bob too many databases.
    m.accountNames = [] { return std::vector<std::string>{"bob", "bob_x", "bobby"}; };
    // pg_temp_x is there to be left out of the activity by its "pg_" prefix, and shop to have no
    // owner.
    for (const char* db : {"bob_shop", "bob_x_shop", "bobby_x", "shop", "pg_temp_x"})
      superSQL("postgres", std::string("CREATE DATABASE ") + quoteIdent(db));
    // The quote in this name tests the literals of SlowStatementsForDBs further down.
    superSQL("postgres", "CREATE DATABASE " + quoteIdent("it's"));

    // An account's view follows the ownership rule: bob_x_shop is bob_x's, bobby_x bobby's.
    auto bob = m.DBActivity("bob", 20);
    ASSERT_TRUE(bob) << bob.error().message();
    ASSERT_EQ(bob->size(), 1u);
    EXPECT_EQ((*bob)[0].DB, "bob_shop");
    EXPECT_EQ((*bob)[0].Owner, "bob");
    auto bobx = m.DBActivity("bob_x", 20);
    ASSERT_TRUE(bobx);
    ASSERT_EQ(bobx->size(), 1u);
    EXPECT_EQ((*bobx)[0].DB, "bob_x_shop");
    // Foreign databases do not count against the limit.
    EXPECT_EQ(m.DBActivity("bob", 1)->size(), 1u);
    auto all = m.DBActivity("", 50);
    ASSERT_TRUE(all);
    std::set<std::string> names;
    for (const PGDBActivity& a : *all) {
      names.insert(a.DB);
      if (a.DB == "shop") {
        EXPECT_EQ(a.Owner, "");
      }
      EXPECT_EQ(a.Calls, 0);
    }
    // The exact set also proves that the templates, postgres and pg_temp_x are missing.
    EXPECT_EQ(names, (std::set<std::string>{"bob_shop", "bob_x_shop", "bobby_x", "shop", "it's"}));

    // 21 sequential scans beside 20 index scans are listed; 21 beside 21 are not.
    superSQL("bob_shop",
             "CREATE TABLE listed (id int PRIMARY KEY); CREATE TABLE even (id int PRIMARY KEY);"
             "INSERT INTO listed VALUES (1); INSERT INTO even VALUES (1);");
    // Clears what creating and filling the tables has counted, so that the scans below are the
    // whole count.
    superSQL("bob_shop", "SELECT pg_stat_reset()");
    // With both kinds of index scan off, the 21 rounds are counted as sequential scans.
    std::string scans = "SET enable_indexscan=off; SET enable_bitmapscan=off;";
    for (int i = 0; i < 21; ++i) scans += "SELECT * FROM listed; SELECT * FROM even;";
    // Sequential scans must be off now, since the planner would otherwise read a one-row table
    // that way even with a condition on its key. Bitmap scans stay off, which leaves the plain
    // index scan.
    scans += "SET enable_seqscan=off; SET enable_indexscan=on;";
    for (int i = 0; i < 20; ++i) scans += "SELECT * FROM listed WHERE id=1;";
    for (int i = 0; i < 21; ++i) scans += "SELECT * FROM even WHERE id=1;";
    superSQL("bob_shop", scans);
    // A session's counts can reach the statistics views after its psql has ended. The table "even"
    // is scanned last, so its 21 shows that the rest has arrived.
    ASSERT_TRUE(within30s([&] {
      return Query("bob_shop", "SELECT idx_scan FROM pg_stat_user_tables WHERE relname='even'") ==
             "21";
    }));
    auto seq = m.SeqScanTables(20);
    ASSERT_TRUE(seq) << seq.error().message();
    EXPECT_EQ(seq->second, 6);
    ASSERT_EQ(seq->first.size(), 1u)
        << Query("bob_shop",
                 "SELECT string_agg(relname||':'||seq_scan||':'||idx_scan, ' ') FROM "
                 "pg_stat_user_tables");
    EXPECT_EQ(seq->first[0].DB, "bob_shop");
    EXPECT_EQ(seq->first[0].Table, "listed");
    EXPECT_EQ(seq->first[0].SeqScan, 21);
    EXPECT_EQ(seq->first[0].IdxScan, 20);

    // A waiter blocked by two holders of a share lock gives two rows.
    background("bob_shop", "BEGIN; LOCK TABLE listed IN SHARE MODE; SELECT pg_sleep(120);");
    background("bob_shop", "BEGIN; LOCK TABLE listed IN SHARE MODE; SELECT pg_sleep(121);");
    // Both holders must be in place before the waiter starts; otherwise it could get its lock at
    // once and end.
    ASSERT_TRUE(within30s([&] {
      auto t = m.LongTransactions(20);
      return t && t->size() == 2;
    }));
    background("bob_shop", "BEGIN; LOCK TABLE listed IN EXCLUSIVE MODE;");
    ASSERT_TRUE(within30s([&] {
      auto l = m.Locks(20);
      return l && l->size() == 2;
    })) << (m.Locks(20) ? std::to_string(m.Locks(20)->size()) : m.Locks(20).error().message())
        << Query("",
                 "SELECT string_agg(pid||':'||coalesce(wait_event_type,'')||':'||"
                 "pg_blocking_pids(pid)::text||':'||left(query,40), ' / ') FROM "
                 "pg_stat_activity WHERE datname='bob_shop'");
    auto locks = m.Locks(20);
    std::set<std::string> blockers;
    for (const PGLock& l : *locks) {
      EXPECT_NE(l.Waiting.find("EXCLUSIVE MODE"), std::string::npos) << l.Waiting;
      blockers.insert(l.Blocking);
    }
    EXPECT_EQ(blockers.size(), 2u);
    auto txs = m.LongTransactions(20);
    ASSERT_TRUE(txs);
    // The two holders and the waiter, whose own transaction is open while it is blocked.
    ASSERT_EQ(txs->size(), 3u);
    EXPECT_EQ((*txs)[0].DB, "bob_shop");
    EXPECT_EQ((*txs)[0].User, "postgres");
    EXPECT_NE((*txs)[0].Query.find("pg_sleep"), std::string::npos) << (*txs)[0].Query;
    int active = 0;
    for (const PGConnState& s : m.ConnStates())
      if (s.State == "active") active = static_cast<int>(s.Count);
    // At least three, because the session that reads the states may be active as well.
    EXPECT_GE(active, 3);
    EXPECT_TRUE(m.BgWriter().second);
    // Ends the three background sessions instead of waiting out their sleeps. It runs from
    // postgres, so it does not match its own session.
    superSQL("postgres",
             "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname='bob_shop'");

    // Without the extension there are no statement figures.
    EXPECT_FALSE(m.StatStatementsReady());
    EXPECT_TRUE(m.SlowStatements(20)->empty());
    EXPECT_TRUE(m.SlowStatementsForDBs({"it's"}, 20)->empty());

    // A library preloaded before keeps loading; a restart that fails puts it back.
    base::StringWriter log;
    superSQL("postgres", "ALTER SYSTEM SET shared_preload_libraries = 'auto_explain'");
    ASSERT_TRUE(Manager::sh(log, "pg_ctlcluster", {"15", "main", "restart"})) << log.str();
    ASSERT_TRUE(Manager::clusterReady());
    ASSERT_EQ(Query("", "SHOW shared_preload_libraries"), "auto_explain");
    // Puts a wrapper before the real command that fails while the marker file exists. It exits
    // before it touches the cluster, so the server keeps running and the old list goes back
    // through ALTER SYSTEM.
    c.tools.Add("pg_ctlcluster",
                "[ -e /tmp/restart-fails ] && exit 1; exec /usr/bin/pg_ctlcluster \"$@\"");
    system::testing::WriteFile("/tmp/restart-fails", "");
    auto failed = m.EnableStatStatements(log);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "PostgreSQL did not restart cleanly — reverted");
    // pg_file_settings shows what the files hold now; SHOW would give the running value, which
    // never changed, and so prove nothing.
    EXPECT_EQ(Query("",
                    "SELECT setting FROM pg_file_settings WHERE "
                    "name='shared_preload_libraries'"),
              "auto_explain");
    EXPECT_NE(c.tools.calls().find("pg_ctlcluster 15 main restart"), std::string::npos);
    ::unlink("/tmp/restart-fails");

    // Emptied so that the restart line looked for below can come from this call only.
    log = {};
    auto enabled = m.EnableStatStatements(log);
    ASSERT_TRUE(enabled) << enabled.error().message() << "\n"
                         << log.str()
                         << system::testing::ReadText("/var/log/postgresql/postgresql-15-main.log");
    EXPECT_NE(log.str().find("==> pg_ctlcluster 15 main restart"), std::string::npos) << log.str();
    const std::string preload = Query("", "SHOW shared_preload_libraries");
    EXPECT_NE(preload.find("auto_explain"), std::string::npos) << preload;
    EXPECT_NE(preload.find("pg_stat_statements"), std::string::npos) << preload;
    EXPECT_TRUE(m.StatStatementsReady());
    // Enabled already: nothing is restarted.
    base::StringWriter again;
    ASSERT_TRUE(m.EnableStatStatements(again));
    // An empty log shows that the call returned before it ran any command.
    EXPECT_EQ(again.str(), "");
    // The library taken out of the preload list behind the panel's back: the extension is
    // still there, but nothing is collected until the server loads the library again.
    superSQL("postgres", "ALTER SYSTEM SET shared_preload_libraries = 'auto_explain'");
    ASSERT_TRUE(Manager::sh(log, "pg_ctlcluster", {"15", "main", "restart"})) << log.str();
    ASSERT_TRUE(Manager::clusterReady());
    EXPECT_FALSE(m.StatStatementsReady());
    base::StringWriter reloaded;
    // The extension still exists here, so this also covers CREATE EXTENSION meeting one that is
    // already there.
    ASSERT_TRUE(m.EnableStatStatements(reloaded)) << reloaded.str();
    EXPECT_NE(reloaded.str().find("==> pg_ctlcluster 15 main restart"), std::string::npos)
        << reloaded.str();
    EXPECT_TRUE(m.StatStatementsReady());

    // pg_stat_statements replaces constants by placeholders, so the statements are recognised by
    // their column aliases and not by 4242 or 4343.
    superSQL("it's", "SELECT 4242 AS quoted_marker");
    superSQL("bob_shop", "SELECT 4343 AS shop_marker");
    auto quoted = m.SlowStatementsForDBs({"it's"}, 50);
    ASSERT_TRUE(quoted) << quoted.error().message();
    std::string texts;
    for (const PGSlow& s : *quoted) texts += s.Query + "\n";
    EXPECT_NE(texts.find("quoted_marker"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("shop_marker"), std::string::npos) << texts;
    // The list is ordered by total time, so a high limit is needed to reach a statement that ran
    // once and briefly.
    auto slow = m.SlowStatements(200);
    ASSERT_TRUE(slow);
    bool found = false;
    for (const PGSlow& s : *slow)
      if (s.Query.find("shop_marker") != std::string::npos) found = s.Calls == 1;
    EXPECT_TRUE(found);
    auto withCalls = m.DBActivity("bob", 20);
    ASSERT_TRUE(withCalls);
    ASSERT_EQ(withCalls->size(), 1u);
    EXPECT_GE((*withCalls)[0].Calls, 1);
  });
}

}  // namespace
}  // namespace panel::pg
