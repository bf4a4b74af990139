// A per-file migration run started again after it completed, between two panels over one real
// MariaDB: the cut-over and a continue bring what the source wrote since the first copy, the
// rows of its databases as well as its home files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/migration/runs.h"
#include "internal/server/access/apikey.h"
#include "internal/server/migration/source_panel_testing.h"
#include "internal/server/migration/twohost_runs_testing.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

// Gives the table as tab-separated lines, ordered by i so the text can be compared exactly. A
// failed query returns its error in parentheses, which then shows up in the failed comparison.
std::string rows(const std::string& db) {
  auto got = db::Manager::runSQLRoot("mariadb", "SELECT i, s FROM " + db + ".t ORDER BY i;");
  return got ? *got : "(" + got.error().message() + ")";
}

// The ASSERT leaves this helper only: the test is marked as failed, but the caller carries on with
// its next statement.
void runRootSQL(const std::string& text) {
  auto done = db::Manager::runSQLRoot("mariadb", text);
  ASSERT_TRUE(done) << text << ": " << done.error().message();
}

// One run is taken through a first copy, a cut-over and a continue, with the source changed before
// each of the last two. The steps share their state, so their order matters.
TEST(MigrationAgain, ACutOverAndAContinueBringTheRowsWrittenSinceTheFirstCopy) {
  if (!db::testing::HaveMariaDB()) GTEST_SKIP() << "mariadb-server is not installed";
  servertest::InUserSandbox(
      48000,
      [] {
        db::testing::StartMariaDBAsInstalled();
        // A fatal failure inside the start helper ends just that helper, so it is checked here
        // before anything relies on the server.
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        // Both panels over the one server: carol's carol_shop on the source comes as
        // carol2_shop here.
        servertest::Panel source, dest;
        servertest::OpenMigrationAPI(source);
        // The same record goes into both panels' stores, so that source and destination each work
        // with the one running server.
        db::Record rec{"mariadb", "mariadb", "", "mariadb", base::Time::Now()};
        ASSERT_TRUE(state::Save(*source.srv->store, "db", "server", rec));
        ASSERT_TRUE(state::Save(*dest.srv->store, "db", "server", rec));
        model::Account carol = servertest::AddSourceAccount(source, "carol");
        auto put = [&carol](const std::string& rel, const std::string& text) {
          system::testing::WriteFile(carol.Home + "/" + rel, text);
          // The test process creates the file, so it is handed to carol to look like one she wrote
          // herself.
          ASSERT_EQ(::chown((carol.Home + "/" + rel).c_str(), carol.UID, carol.GID), 0);
        };
        put("www/index.html", "carol's shop\n");
        runRootSQL(
            "CREATE DATABASE carol_shop; CREATE TABLE carol_shop.t (i INT PRIMARY KEY, s TEXT); "
            "INSERT INTO carol_shop.t VALUES (1, 'one'), (2, 'two'), (3, 'three');");
        auto key = source.srv->apiKeys->createAPIKey("root", "move", "rw", {});
        ASSERT_TRUE(key);
        servertest::MigrateAdmin admin(dest);
        std::string conn = admin.save(source.https->URL(""), key->Token);

        auto started = admin.start(conn, "carol", "carol2", {"method=files"});
        std::string first = admin.finish(started.job);
        ASSERT_NE(first.find("migration complete"), std::string::npos) << first;
        EXPECT_EQ(rows("carol2_shop"), "1\tone\n2\ttwo\n3\tthree\n");

        // Each expected table builds on the step before: the first copy has rows 1 to 3, the
        // cut-over adds 4, then the continue changes 2 and drops 1, leaving 2, 3 and 4. The
        // deleted row shows that old rows are replaced, not just added to.
        struct Step {
          const char* name;
          const char* action;
          const char* written;  // on the source, after the step before
          const char* file;
          std::string rowsAfter;
          const char* logged;
        } steps[] = {
            {"the cut-over", "run-cutover",
             "INSERT INTO carol_shop.t VALUES (4, 'after-first-run');", "www/order-4.txt",
             "1\tone\n2\ttwo\n3\tthree\n4\tafter-first-run\n",
             "suspended carol on the source panel"},
            {"a continue of the finished run", "run-continue",
             "UPDATE carol_shop.t SET s = 'changed' WHERE i = 2; DELETE FROM carol_shop.t WHERE i "
             "= 1;",
             "www/order-5.txt", "2\tchanged\n3\tthree\n4\tafter-first-run\n", "migration complete"},
        };
        for (const Step& s : steps) {
          SCOPED_TRACE(s.name);
          runRootSQL(s.written);
          put(s.file, std::string(s.name) + "\n");
          // Acts on the id of the first run each time, so no second run is started.
          std::string log = admin.again(s.action, started.run);
          EXPECT_NE(log.find(s.logged), std::string::npos) << log;
          // The databases must be fetched anew; a run that skipped its finished work would not log
          // this.
          EXPECT_NE(log.find("downloading state bundle of carol"), std::string::npos) << log;
          EXPECT_EQ(rows("carol2_shop"), s.rowsAfter) << log;
          EXPECT_EQ(system::testing::ReadText("/home/carol2/" + std::string(s.file)),
                    std::string(s.name) + "\n");
          // The file from the first copy must survive the later passes unchanged.
          EXPECT_EQ(system::testing::ReadText("/home/carol2/www/index.html"), "carol's shop\n");
          auto run = dest.srv->migrationRuns->getMigrationRun("", started.run);
          ASSERT_TRUE(run);
          // The next step needs this as well, since it continues a run that has finished.
          EXPECT_EQ(run->Status, "done") << log;
        }
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::server
