// The load views: their labels as tables, and the views over a real MariaDB and a real
// PostgreSQL 15 cluster seeded for bob, bob_x and bobby.

#include "internal/dbload/load.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/pg/cluster_testing.h"

namespace panel::dbload {
namespace {

// Calls the label helpers directly, with no server. Each case sets the tagged text as a trace, so
// a failing row is named in the output.
TEST(DBLoad, FlagsAndNotes) {
  struct FlagCase {
    int64_t noIndex, tmpDisk, fullJoin, fullScan;
    const char* want;
  };
  // The arguments come as no index, tmp disk, full join, full scan, but the label lists tmp disk
  // last. Any non-zero count gives one word and its size is not shown: 3, 1, 0, 2 becomes "no
  // index, full scan, tmp disk".
  const FlagCase flags[] = {{3, 1, 0, 2, "no index, full scan, tmp disk"},
                            {0, 0, 0, 0, ""},
                            {0, 0, 1, 0, "full join"},
                            {1, 1, 1, 1, "no index, full join, full scan, tmp disk"}};
  for (const FlagCase& c : flags) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(digestFlags(c.noIndex, c.tmpDisk, c.fullJoin, c.fullScan), c.want);
  }
  struct NoteCase {
    double hit;
    int64_t rollbacks;
    const char* want;
  };
  // The hit rate is rounded to one decimal, so 99.46 reads 99.5%. Rollbacks appear when the count
  // is above zero, and the word stays plural even for 1.
  const NoteCase notes[] = {{99.46, 0, "cache 99.5%"},
                            {99.46, 3, "cache 99.5%, 3 rollbacks"},
                            {0.0, 0, "cache 0.0%"},
                            {100, 1, "cache 100.0%, 1 rollbacks"}};
  for (const NoteCase& c : notes) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(pgLoadNote(c.hit, c.rollbacks), c.want);
  }
  // A default dbLoad writes its empty lists as null, and collecting starts out true.
  EXPECT_EQ(loadJSON({}), R"({"activity":null,"slow":null,"hot":null,"collecting":true})");
}

TEST(DBLoad, MySQLViewOfAnAccount) {
  db::testing::WithMariaDBStore(
      [](db::Manager& m, state::Store&) {
        // bobby_db begins with the letters of bob but lacks the underscore, so it has to stay out
        // of bob's view.
        std::string sql =
            "CREATE DATABASE bob_shop; CREATE DATABASE bob_x; CREATE DATABASE "
            "bobby_db;";
        // Forty used tables are far more than the 12 hot rows expected below, which shows that the
        // list is cut.
        for (int i = 0; i < 40; ++i)
          sql += "CREATE TABLE bob_shop.t" + std::to_string(i) +
                 " (a INT); INSERT INTO bob_shop.t" + std::to_string(i) +
                 " VALUES (1); SELECT * FROM bob_shop.t" + std::to_string(i) + ";";
        sql += "CREATE TABLE bobby_db.t (a INT); SELECT * FROM bobby_db.t;";
        // The script sits inside double quotes in a shell command, so it must hold no double
        // quote, dollar sign or backtick. Output is discarded, which leaves the exit status as the
        // sign of failure.
        ASSERT_EQ(
            std::system(
                ("mariadb --protocol=socket -u root -e \"" + sql + "\" >/dev/null 2>&1").c_str()),
            0);
        // The -D option makes bob_shop the default schema, and MariaDB files a statement's digest
        // under that schema. Without it the check on s.DB below would find no row. Column a has no
        // index, which earns the two flags.
        ASSERT_EQ(std::system("mariadb --protocol=socket -u root -D bob_shop -e \"SELECT * FROM "
                              "t1 WHERE a=1\" >/dev/null 2>&1"),
                  0);
        dbLoad all = myLoad(m, "bob", [](std::string_view) { return true; });
        EXPECT_EQ(all.Hot.size(), 12u);
        for (const hotRow& h : all.Hot) EXPECT_EQ(h.DB, "bob_shop");
        ASSERT_FALSE(all.Activity.empty());
        for (const dbActRow& a : all.Activity) EXPECT_TRUE(a.Name.starts_with("bob_")) << a.Name;
        // Starts false, so the test also fails when no WHERE statement of bob_shop is listed at
        // all.
        bool flagged = false;
        for (const slowRow& s : all.Slow)
          if (s.Query.find("WHERE") != std::string::npos && s.DB == "bob_shop")
            flagged = s.Flags.find("no index") != std::string::npos &&
                      s.Flags.find("full scan") != std::string::npos;
        EXPECT_TRUE(flagged);
        // A predicate that refuses everything empties the three lists, while collecting stays true
        // because the server still counts statements.
        dbLoad none = myLoad(m, "bob", [](std::string_view) { return false; });
        EXPECT_EQ(loadJSON(none), R"({"activity":null,"slow":null,"hot":null,"collecting":true})");
      },
      "--performance-schema=ON");
}

TEST(DBLoad, AMySQLServerThatCollectsNothingSaysSo) {
  // MariaDB's own default: performance_schema off, so no statement is ever counted.
  db::testing::WithMariaDBStore([](db::Manager& m, state::Store&) {
    // A statement does run here, so the empty lists below come from the server not counting and
    // not from a lack of traffic.
    ASSERT_EQ(std::system("mariadb --protocol=socket -u root -e \"CREATE DATABASE bob_shop; "
                          "CREATE TABLE bob_shop.t (a INT); SELECT * FROM bob_shop.t\" "
                          ">/dev/null 2>&1"),
              0);
    EXPECT_FALSE(m.CollectsStatements());
    dbLoad v = myLoad(m, "bob", [](std::string_view) { return true; });
    EXPECT_EQ(loadJSON(v), R"({"activity":null,"slow":null,"hot":null,"collecting":false})");
  });
}

// The three account names share a beginning: bob_x_shop starts with "bob_" too, yet it belongs to
// bob_x and must not show up for bob.
TEST(DBLoad, PostgreSQLViewFollowsTheOwnershipRule) {
  pg::testing::WithCluster([](pg::testing::Cluster& c) {
    c.m.accountNames = [] { return std::vector<std::string>{"bob", "bob_x", "bobby"}; };
    base::StringWriter log;
    // Statement statistics are switched on before the marker queries, as those have to be recorded
    // to be found later.
    ASSERT_TRUE(c.m.EnableStatStatements(log)) << log.str();
    for (const char* db : {"bob_shop", "bob_x_shop", "bobby_db"})
      ASSERT_TRUE(pg::Manager::psqlSuper(log, std::string("CREATE DATABASE ") + db)) << log.str();
    // The marker is a column alias because pg_stat_statements replaces constants such as 77 with
    // placeholders but keeps aliases in the stored text.
    ASSERT_TRUE(pg::Manager::psqlSuperDB(log, "bob_x_shop", "SELECT 77 AS x_marker"));
    ASSERT_TRUE(pg::Manager::psqlSuperDB(log, "bob_shop", "SELECT 88 AS shop_marker"));
    dbLoad bob = pgLoad(c.m, "bob", [](std::string_view) { return true; });
    ASSERT_EQ(bob.Activity.size(), 1u);
    EXPECT_EQ(bob.Activity[0].Name, "bob_shop");
    // The PostgreSQL view leaves AvgMs at zero and puts its cache figure in the note.
    EXPECT_EQ(bob.Activity[0].AvgMs, 0.0);
    EXPECT_TRUE(bob.Activity[0].Note.starts_with("cache ")) << bob.Activity[0].Note;
    std::string texts;
    // Joins the statement texts so that one search covers them all. "shop_marker" does not contain
    // "x_marker", so the two searches cannot be confused.
    for (const slowRow& s : bob.Slow) texts += s.Query + "\n";
    EXPECT_NE(texts.find("shop_marker"), std::string::npos) << texts;
    EXPECT_EQ(texts.find("x_marker"), std::string::npos) << texts;
    EXPECT_TRUE(bob.Hot.empty());
    // The match is asked of the owner too.
    dbLoad byOwner = pgLoad(c.m, "", [](std::string_view s) { return s == "bobby"; });
    // With an empty account name the predicate alone decides. It accepts just the string "bobby",
    // which is the owner and not the database name.
    ASSERT_EQ(byOwner.Activity.size(), 1u);
    EXPECT_EQ(byOwner.Activity[0].Name, "bobby_db");
    dbLoad none = pgLoad(c.m, "bob", [](std::string_view) { return false; });
    EXPECT_TRUE(none.Activity.empty());
    EXPECT_TRUE(none.Slow.empty());
  });
}

}  // namespace
}  // namespace panel::dbload
