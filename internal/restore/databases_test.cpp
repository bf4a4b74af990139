/*
 * Runs whole account restores against real MariaDB and PostgreSQL servers and checks both the
 * restore log and what the servers then hold. WithDatabases starts the servers in a sandbox,
 * builds the managers and passes them to a test body; each body packs an archive, runs the engine
 * on it and queries the result. The tests cover a restore under a new account name, the modes for
 * a database that already exists, and a selection of databases. Without the server packages they
 * are skipped.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "internal/db/dump.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/pg/cluster_testing.h"
#include "internal/pg/manager.h"
#include "internal/restore/restore.h"
#include "internal/restore/restore_testing.h"

namespace panel::restore {
namespace {

using testing::ArchiveBuilder;
using testing::Live;
using testing::TempDir;

// Packs text the way the archive's dumps are packed. Finish has to come before the buffer is read,
// since it writes the end of the gzip stream. The checks are EXPECT because ASSERT cannot be used
// in a function that returns a value.
std::string gz(std::string_view text) {
  base::StringWriter out;
  db::GzipWriter w(&out);
  EXPECT_TRUE(w.Write(text));
  EXPECT_TRUE(w.Finish());
  return out.str();
}

// One MySQL query's output as root, through the client.
std::string mysql(const std::string& sql) {
  // Standard error goes into the same buffer, so a failed comparison shows the server's message.
  // -N and -B leave bare rows without headings, as in "7\n".
  base::StringWriter out;
  system::Cmd cmd{
      .Path = "mariadb", .Args = {"-N", "-B", "-e", sql}, .Stdout = &out, .Stderr = &out};
  auto r = system::RunCmd(cmd);
  // The prefix keeps a failed query from matching expected rows, or the empty text that stands for
  // success without output.
  return r ? out.str() : "ERR " + out.str();
}

// alice's archive with a MySQL database and user (and a dump outside her namespace), and a
// PostgreSQL database with its owner role.
void databaseArchive(ArchiveBuilder& b) {
  // The row 7 is what the tests look for after the import.
  b.file("db/alice_shop.sql.gz",
         gz("CREATE TABLE items (id INT);\nINSERT INTO items VALUES (7);\n"));
  // Has no "alice_" prefix, so a full restore must skip it with a log line.
  b.file("db/shop.sql.gz", gz("CREATE TABLE stray (id INT);\n"));
  // The third grant, on the server's own mysql database, must not survive the restore; the second
  // must come back as one on bob_shop.
  b.file("db/users.json",
         R"([{"name":"alice_app","host":"localhost","plugin":"mysql_native_password",)"
         R"("auth":"*0D3CED9BEC10A777AEC23CCC353A8C08A633045E","grants":[)"
         R"("GRANT USAGE ON *.* TO `alice_app`@`localhost`",)"
         R"("GRANT ALL PRIVILEGES ON `alice_shop`.* TO `alice_app`@`localhost`",)"
         R"("GRANT ALL PRIVILEGES ON `mysql`.* TO `alice_app`@`localhost`"]}])");
  // PostgreSQL dumps are stored under the short name, so "shop" is valid here although it is a
  // stray in db/.
  b.file("pgdb/shop.sql.gz", gz("CREATE TABLE items (id int);\nINSERT INTO items VALUES (7);\n"));
  // The DDL privilege is what makes pgRestoreOneDB choose "app" as owner of "shop".
  std::vector<pg::BackupRole> roles{{"app", 0, "", {{"shop", "owner", pg::Privs{.DDL = true}}}}};
  b.file("pgdb/roles.json", pg::backupRolesJSON(roles));
  b.m.Databases = {"alice_shop", "shop"};
  b.m.PGDatabases = {"shop"};
}

// Both database servers of the host's packages running in a sandbox, with the live root's
// managers over them.
void WithDatabases(const std::function<void(Live&, db::Manager&, pg::Manager&)>& body) {
  // GTEST_SKIP returns from this helper only. That is enough because the tests do all their work
  // inside body, which is then not called.
  if (!db::testing::HaveMariaDB()) GTEST_SKIP() << "mariadb-server is not installed";
  if (!pg::testing::HavePostgres()) GTEST_SKIP() << "postgresql-15 and sudo are not installed";
  TempDir dir{"restore-test"};
  system::testing::InSandbox(
      [&] {
        db::testing::MountServerDirs();
        ASSERT_TRUE(db::testing::StartMariaDB())
            << system::testing::ReadText("/run/mysqld/error.log");
        // Root's password is set over the local socket while none is needed yet; the credentials
        // file written next lets later clients log in. Swapping the two steps would give the first
        // login a password the server does not know.
        std::string pw = db::generateRootPassword();
        base::NullWriter quiet;
        ASSERT_TRUE(db::Manager::runSQLSocket(
            quiet, "mariadb", "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + pw + "';"));
        testing::WriteFile(std::string(db::kRootMyCnf), db::rootMyCnf(pw), 0600);
        std::string defs = testing::ReadText("/etc/login.defs");
        // Accounts created in the sandbox take their user and group ids from 2100 to 2199.
        testing::WriteFile("/etc/login.defs",
                           defs + "\nUID_MIN 2100\nUID_MAX 2199\nGID_MIN 2100\nGID_MAX 2199\n");
        // The confined import's credentials file lies in the scratch area for the account to
        // read, as in /tmp.
        ::chmod(dir.str().c_str(), 01777);
        ::setenv("TMPDIR", dir.str().c_str(), 1);

        Live live;
        // The server was started directly, so the record of an installed engine is stored by hand
        // for the manager to find.
        db::Record rec{"mariadb", "mariadb", "10.11", "mariadb", base::Time::Now()};
        ASSERT_TRUE(state::Save(*live.store, "db", "server", rec));
        db::Manager my(*live.store, dir.str() + "/var/backup/db");
        pg::Manager pgm(*live.store, dir.str() + "/var/backup/pg");
        // Holds live by reference, which is sound because live is declared before pgm and so
        // destroyed after it. A failed listing counts as no accounts.
        pgm.accountNames = [&live] {
          auto n = live.accounts->Names();
          return n ? *n : std::vector<std::string>{};
        };
        // The cluster's install runs its unit under the service-manager stand-in; the account
        // tools keep their fakes.
        std::string fakes = system::ServiceManagerStandIn();
        pg::testing::PrepareClusterSandbox(dir.str(), live.tools);
        base::StringWriter installLog;
        // A fatal assertion inside the helper would only return from the helper; the wrapper ends
        // the setup here as well.
        ASSERT_NO_FATAL_FAILURE(pg::testing::InstallCluster(pgm, *live.store, installLog));
        system::SetServiceManagerStandIn(fakes);
        // A fatal assertion in body returns from body alone, so the cluster is still stopped
        // below.
        body(live, my, pgm);
        base::Ignore(system::RunStream(quiet, "pg_ctlcluster",
                                       {"15", "main", "stop", "--", "-m", "immediate"}));
      },
      true);
}

// A full restore of alice's archive as bob, who does not exist yet: the account is created and
// databases, users and roles are renamed from alice to bob.
TEST(RestoreDatabases, AliceAsNewBobWithBothEngines) {
  WithDatabases([](Live& live, db::Manager& my, pg::Manager& pgm) {
    Engine e(
        Deps{*live.store, live.cfg, *live.plans, *live.accounts, &my, &pgm, nullptr, live.svc});
    TempDir dir{"restore-test"};
    ArchiveBuilder b("alice");
    databaseArchive(b);
    std::string archive = b.write(dir.str() + "/alice.tar.gz");
    base::StringWriter log;
    auto r = e.restoreAccount(archive, log, {.AsUser = "bob", .Full = true});
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    // Confirms that bob is now a system user and supplies the uid for the first expected log line.
    auto ids = system::Lookup("bob");
    ASSERT_TRUE(ids);
    for (const std::string& line :
         {fmt::format("==> created account bob (uid {})", ids->UID),
          std::string("==> restored database alice_shop → bob_shop"),
          std::string("!! skipping database shop (not in the account namespace)"),
          std::string("==> restored 1 database user(s)"), std::string("==> restored 1 pg role(s)"),
          std::string("==> restored pg database bob_shop")})
      EXPECT_NE(log.str().find(line + "\n"), std::string::npos) << line << "\n" << log.str();

    EXPECT_EQ(mysql("SELECT id FROM bob_shop.items"), "7\n");
    // The stray dump must not have created a database under its bare name.
    EXPECT_EQ(mysql("SHOW DATABASES LIKE 'shop'"), "");
    std::string grants = mysql("SHOW GRANTS FOR 'bob_app'@'localhost'");
    // Of the archive's grants, the one on the account's database is kept under its new name, the
    // one on mysql is gone, and alice's name appears nowhere.
    EXPECT_NE(grants.find("`bob_shop`"), std::string::npos) << grants;
    EXPECT_EQ(grants.find("`mysql`"), std::string::npos) << grants;
    EXPECT_EQ(grants.find("alice"), std::string::npos) << grants;

    base::StringWriter list;
    ASSERT_TRUE(system::RunStream(list, "sudo", {"-u", "postgres", "psql", "-lqt"}));
    EXPECT_NE(list.str().find("bob_shop"), std::string::npos) << list.str();
    EXPECT_EQ(pg::testing::Query("bob_shop", "SELECT id FROM items"), "7");
    // The table belongs to bob_app, not to the importing superuser or to bob, because ownership is
    // settled before the import.
    EXPECT_EQ(pg::testing::Query("bob_shop",
                                 "SELECT tableowner FROM pg_tables WHERE "
                                 "tablename = 'items'"),
              "bob_app");
  });
}

// Each mode meets a bob_shop that already holds one row. Archive and account are both bob, so
// nothing is renamed and the log line has no arrow.
TEST(RestoreDatabases, CleanModesOfAnExistingDatabase) {
  WithDatabases([](Live& live, db::Manager& my, pg::Manager&) {
    // The PostgreSQL manager is null, so restorePGDatabases returns at once.
    Engine e(
        Deps{*live.store, live.cfg, *live.plans, *live.accounts, &my, nullptr, nullptr, live.svc});
    TempDir dir{"restore-test"};
    ArchiveBuilder b("bob");
    // IF NOT EXISTS lets the merge case get past the table that is already there and reach the
    // INSERT.
    b.file("db/bob_shop.sql.gz", gz("CREATE TABLE IF NOT EXISTS items (id INT);\n"
                                    "INSERT INTO items VALUES (7);\n"));
    std::string archive = b.write(dir.str() + "/bob.tar.gz");
    base::StringWriter first;
    // This first run creates the account, so the cases below restore over an existing one.
    ASSERT_TRUE(e.restoreAccount(archive, first, {.Full = true})) << first.str();
    // The old database has one row and the dump adds one: skip keeps 1, merge gives 1 + 1 = 2,
    // replace leaves the dump's 1. Skip and replace count alike, so the log line tells them apart.
    // The last case shows a choice for one item winning over the general mode.
    struct Case {
      const char* mode;
      std::map<std::string, std::string> items;
      const char* line;
      const char* rows;
    } cases[] = {
        {"skip", {}, "==> skipped database bob_shop (already exists — keep as-is)", "1\n"},
        {"merge", {}, "==> restored database bob_shop", "2\n"},
        {"replace", {}, "==> restored database bob_shop", "1\n"},
        {"merge", {{"database:bob_shop", "skip"}}, "==> skipped database bob_shop", "1\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.mode);
      // Puts the database back to one row before each case, so no case depends on the one before
      // it. Empty output means that all four statements worked.
      ASSERT_EQ(
          mysql("DROP DATABASE IF EXISTS bob_shop; CREATE DATABASE bob_shop; "
                "CREATE TABLE bob_shop.items (id INT); INSERT INTO bob_shop.items VALUES (1)"),
          "");
      base::StringWriter log;
      ASSERT_TRUE(e.restoreAccount(archive, log,
                                   {.CleanMode = c.mode, .ItemClean = c.items, .Full = true}));
      EXPECT_NE(log.str().find(c.line), std::string::npos) << log.str();
      EXPECT_EQ(mysql("SELECT COUNT(*) FROM bob_shop.items"), c.rows);
    }
  });
}

// Only the selected items come back, into an account that already exists.
TEST(RestoreDatabases, PartialRestoreOfSelectedDatabases) {
  WithDatabases([](Live& live, db::Manager& my, pg::Manager& pgm) {
    Engine e(
        Deps{*live.store, live.cfg, *live.plans, *live.accounts, &my, &pgm, nullptr, live.svc});
    // Full is not set below, so the account is made beforehand.
    ASSERT_TRUE(live.accounts->Create("bob", "Default", false, ""));
    TempDir dir{"restore-test"};
    ArchiveBuilder b("alice");
    databaseArchive(b);
    // In alice's namespace but not selected, so it must not be restored.
    b.file("db/alice_logs.sql.gz", gz("CREATE TABLE logs (id INT);\n"));
    std::string archive = b.write(dir.str() + "/alice.tar.gz");
    base::StringWriter log;
    // Names are given as the archive has them. Beside the one good name, each list holds one the
    // archive lacks; there is also a dump outside the namespace and a name shaped like a path.
    // Conversion is asked for, but so plain a dump should need no change, so no "converted" line
    // is expected.
    RestoreOptions opts{.AsUser = "bob",
                        .Sel = {.Databases = {"alice_shop", "alice_gone", "shop"},
                                .PGDatabases = {"shop", "gone", "../x"}},
                        .ConvertDBs = {{"alice_shop", true}}};
    auto r = e.restoreAccount(archive, log, opts);
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    EXPECT_NE(log.str().find("==> restored database alice_shop → bob_shop\n"), std::string::npos)
        << log.str();
    EXPECT_NE(log.str().find("==> restored pg database bob_shop\n"), std::string::npos)
        << log.str();
    // Not selected, not in the archive, outside the namespace: nothing, and nothing logged.
    for (const char* absent : {"logs", "gone", "skipping database", "converted", "../x"})
      EXPECT_EQ(log.str().find(absent), std::string::npos) << absent << "\n" << log.str();
    EXPECT_EQ(mysql("SELECT id FROM bob_shop.items"), "7\n");
    EXPECT_EQ(mysql("SHOW DATABASES LIKE 'bob_logs'"), "");
    // No users were selected by name, yet the database user comes back along with its grant.
    EXPECT_NE(mysql("SHOW GRANTS FOR 'bob_app'@'localhost'").find("`bob_shop`"), std::string::npos);
    EXPECT_EQ(pg::testing::Query("bob_shop", "SELECT id FROM items"), "7");
  });
}

}  // namespace
}  // namespace panel::restore
