/*
 * Checks the CREATE USER text for both server families, then moves a real user through a MariaDB
 * server. The server test captures a user, drops it, replays the record and captures again,
 * comparing the two results. It also logs in between, because equal grants alone would not show
 * that the password still works.
 */
#include "internal/db/grants.h"

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/system/admin.h"
#include "internal/system/system.h"

namespace panel::db {
namespace {

TEST(GrantsTest, BuildCreateUserSQL) {
  struct Case {
    // A row whose plugin cannot move leaves want empty, since the loop then compares the flag
    // alone.
    std::string family, plugin, auth, want;
    bool portable;
  } cases[] = {
      {"mariadb", "mysql_native_password", "*ABC",
       "CREATE OR REPLACE USER 'u'@'h' IDENTIFIED BY PASSWORD '*ABC';", true},
      {"mysql", "mysql_native_password", "*ABC",
       "CREATE USER IF NOT EXISTS 'u'@'h' IDENTIFIED WITH mysql_native_password AS '*ABC';", true},
      {"mariadb", "", "", "CREATE OR REPLACE USER 'u'@'h';", true},
      {"mysql", "caching_sha2_password", "$A$005$x", "", false},
      {"mariadb", "mysql_native_password", "a'b\\",
       "CREATE OR REPLACE USER 'u'@'h' IDENTIFIED "
       "BY PASSWORD 'a\\'b\\\\';",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family + " " + c.plugin);
    auto [sql, portable] = buildCreateUserSQL(c.family, "u", "h", c.plugin, c.auth);
    EXPECT_EQ(portable, c.portable);
    if (c.portable) {
      EXPECT_EQ(sql, c.want);
    }
  }
  // User names are quoted like hashes, so the apostrophe in x'y comes out with a backslash before
  // it.
  auto [odd, ok] = buildCreateUserSQL("mariadb", "x'y", "%", "", "");
  EXPECT_EQ(odd, "CREATE OR REPLACE USER 'x\\'y'@'%';");
}

TEST(GrantsTest, CaptureAndReplayOnARealServer) {
  testing::WithMariaDB([](Manager& m) {
    ASSERT_TRUE(system::CreateUser("bob", "/bin/sh", "/home/bob"));
    ASSERT_TRUE(m.CreateDatabase("bob", "shop", ""));
    ASSERT_TRUE(m.CreateDatabase("bob", "other", ""));
    ASSERT_TRUE(m.CreateDBUser("bob", "web", "", "pw'x", {}));
    // Gives bob_shop a grant of its own, beside the pattern grant looked for below.
    ASSERT_TRUE(m.Grant("bob_shop", "bob_web", "localhost", "select"));
    auto users = captureGrants("mariadb");
    ASSERT_EQ(users.size(), 1u);  // root, mysql and mariadb.sys stay behind
    const dbUser& u = users[0];
    EXPECT_EQ(u.User, "bob_web");
    EXPECT_EQ(u.Plugin, "mysql_native_password");
    bool pattern = false;
    // Looks through the whole list because the test does not depend on the order of the grants.
    // The expected line holds a single backslash before the underscore; output without --raw would
    // double it and the comparison would fail.
    for (const auto& g : u.Grants) {
      EXPECT_EQ(g.find("IDENTIFIED"), std::string::npos) << g;
      if (g ==
          "GRANT SELECT, INSERT, UPDATE, DELETE, DROP, REFERENCES, INDEX, ALTER, CREATE "
          "TEMPORARY TABLES, LOCK TABLES, EXECUTE, CREATE VIEW, SHOW VIEW, CREATE ROUTINE, "
          "ALTER ROUTINE, EVENT, TRIGGER ON `bob\\_%`.* TO `bob_web`@`localhost`")
        pattern = true;
    }
    EXPECT_TRUE(pattern) << ::testing::PrintToString(u.Grants);

    // Without the drop, the user would still be there and the later checks would pass even if
    // replaying did nothing.
    ASSERT_TRUE(m.DropDBUser("bob_web", "localhost"));
    base::StringWriter log;
    std::vector<dbUser> again = users;
    // Adds a user whose plugin cannot move, to see that it is reported while bob_web is still
    // recreated.
    again.push_back({"bob_sha", "localhost", "caching_sha2_password", "x", {}});
    replayGrants("mariadb", again, log);
    // Comparing the whole log also shows that replaying bob_web raised no complaint.
    EXPECT_EQ(log.str(),
              "!! user 'bob_sha'@'localhost' uses auth plugin \"caching_sha2_password\" — not "
              "portable to mariadb; recreate it manually\n");
    // The hash came back intact (the old password works), and the escaped pattern with it
    // (bob_shop has a grant of its own, which the server takes instead of the pattern).
    auto who = system::RunOutputFull(
        "runuser", {"-u", "bob", "--", "mariadb", "--defaults-file=/home/bob/.my.cnf", "-NBe",
                    "SELECT CURRENT_USER(); CREATE TABLE bob_other.t (i INT);"});
    // The login uses the password still stored in bob's own file, and creating a table in
    // bob_other needs the pattern grant, as no other grant was given there.
    EXPECT_TRUE(who.err) << who.text;
    EXPECT_EQ(base::TrimSpace(who.text), "bob_web@localhost");
    auto after = captureGrants("mariadb");
    ASSERT_EQ(after.size(), 1u);
    // Equal lists, order included, show that capturing and replaying lose none of the recorded
    // grants.
    EXPECT_EQ(after[0].Grants, u.Grants);
  });
}

}  // namespace
}  // namespace panel::db
