/*
 * Exercises the ways databases move in and out of a MariaDB server: stripping DEFINER clauses,
 * renaming an account's databases and users, building dump arguments, importing uploads, restoring
 * users with their grants, and trying dumps in a scratch database. The text-only tests push
 * strings through functions or chained readers, where one reader pulls from the next, and compare
 * the outcome with a table of cases. The others run in a callback that receives a Manager: they
 * set up accounts, act through it, and then question the server as root, so that the catalog is
 * checked as well as the Manager's answers. Steps in one callback share a server, so later checks
 * build on earlier ones and cleanup is often checked once at the end.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/base/strings.h"
#include "internal/db/dump.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::db {
namespace {

// The accounts bob and ann, each with its database "shop", and bob's database user "web".
void twoShops(Manager& m) {
  // A failed ASSERT in this helper returns from the helper only, so the tests that call it check
  // HasFatalFailure() right afterwards. Ann is left without a database user, which a later import
  // into ann_shop depends on.
  ASSERT_TRUE(system::CreateUser("bob", "/bin/sh", "/home/bob"));
  ASSERT_TRUE(system::CreateUser("ann", "/bin/sh", "/home/ann"));
  ASSERT_TRUE(m.CreateDatabase("bob", "shop", ""));
  ASSERT_TRUE(m.CreateDatabase("ann", "shop", ""));
  ASSERT_TRUE(m.CreateDBUser("bob", "web", "", "pw-b", {}));
}

// Drains the reader until a read returns 0. A read error replaces everything collected so far with
// one "ERROR: " text, so a caller comparing the result with expected SQL fails and shows the
// reason.
std::string readAll(system::Reader& r) {
  std::string out;
  char buf[7];  // small reads cross the line ends
  while (true) {
    auto n = r.Read(buf);
    if (!n) return "ERROR: " + n.error().message();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Hands on its text one byte per read, so that a clause arrives in pieces.
class ByteReader : public system::Reader {
 public:
  // The parameter hides the member of the same name: the outer text is the member, the one inside
  // std::move is the parameter.
  explicit ByteReader(std::string text) : text(std::move(text)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Returning 0 means the end of the input to callers such as readAll. The test for an empty
    // buffer also keeps the write to buf[0] in bounds.
    if (pos == text.size() || buf.empty()) return 0;
    buf[0] = text[pos++];
    return 1;
  }

 private:
  std::string text;
  size_t pos = 0;
};

// Each case goes through stripDefinerText as a whole and then through DefinerFilter in one-byte
// reads; both must give the same text. For the refused cases only the whole-text call is checked.
TEST(BackupTest, StripDefiners) {
  // The cases fix what goes with the clause and what stays. Spaces and tabs after it go, the blank
  // before it stays: "CREATE DEFINER=`a`@`b`\t\tTRIGGER t" becomes "CREATE TRIGGER t". Line ends
  // and comments around it stay, so a clause on lines of its own leaves "CREATE\n\nPROCEDURE p()".
  // SQL SECURITY DEFINER turns into INVOKER, while strings, comments and columns named definer are
  // left as they are.
  struct Case {
    const char* name;
    std::string in, want;  // want "!" + text: refused with that text
  } cases[] = {
      {"backticks", "CREATE DEFINER=`root`@`localhost` PROCEDURE p() SELECT 1;",
       "CREATE PROCEDURE p() SELECT 1;"},
      {"view of a dump, security made invoker",
       "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=`bob_web`@`%` SQL SECURITY "
       "DEFINER */\n/*!50001 VIEW `v` AS select 1 AS `1` */;",
       "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 SQL SECURITY INVOKER */\n/*!50001 VIEW "
       "`v` AS select 1 AS `1` */;"},
      {"trigger of a dump",
       "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 "
       "TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET NEW.a = 1 */;;",
       "/*!50003 CREATE*/ /*!50017 */ /*!50003 TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET "
       "NEW.a = 1 */;;"},
      {"event of a dump",
       "/*!50106 CREATE*/ /*!50117 DEFINER=`root`@`localhost`*/ /*!50106 EVENT e",
       "/*!50106 CREATE*/ /*!50117 */ /*!50106 EVENT e"},
      {"tabs after the clause", "CREATE DEFINER=`a`@`b`\t\tTRIGGER t", "CREATE TRIGGER t"},
      {"lower case, bare names", "create definer=root@localhost procedure p()",
       "create procedure p()"},
      {"apostrophes and blanks around", "CREATE DEFINER = 'root' @ 'localhost' FUNCTION f()",
       "CREATE FUNCTION f()"},
      {"double quotes, a host pattern", "CREATE DEFINER=\"root\"@\"10.0.%\" VIEW v AS SELECT 1",
       "CREATE VIEW v AS SELECT 1"},
      {"bare host with dots", "CREATE DEFINER=root@127.0.0.1 EVENT e", "CREATE EVENT e"},
      {"comments inside", "CREATE/**/DEFINER/* x */=/*y*/`root`@`%`/**/PROCEDURE p()",
       "CREATE/**//**/PROCEDURE p()"},
      {"over several lines", "CREATE\nDEFINER\n=\n'root'\n@\n'localhost'\nPROCEDURE p()",
       "CREATE\n\nPROCEDURE p()"},
      {"inside a code comment", "CREATE /*!50020 definer = 'root'@'%' */ PROCEDURE p()",
       "CREATE /*!50020 */ PROCEDURE p()"},
      {"current user", "CREATE DEFINER = CURRENT_USER PROCEDURE p()", "CREATE PROCEDURE p()"},
      {"current user with parentheses", "ALTER DEFINER=CURRENT_USER ( ) EVENT e", "ALTER EVENT e"},
      {"a role", "CREATE OR REPLACE DEFINER=admin_role VIEW v AS SELECT 1",
       "CREATE OR REPLACE VIEW v AS SELECT 1"},
      {"quote doubled in the name", "CREATE DEFINER='ro''ot'@'%' PROCEDURE p()",
       "CREATE PROCEDURE p()"},
      {"in a string", "INSERT INTO t VALUES ('CREATE DEFINER=`root`@`x`')",
       "INSERT INTO t VALUES ('CREATE DEFINER=`root`@`x`')"},
      {"a column of that name", "UPDATE t SET definer = 'root@localhost'",
       "UPDATE t SET definer = 'root@localhost'"},
      {"a table's column", "CREATE TABLE t (definer INT)", "CREATE TABLE t (definer INT)"},
      {"in a comment", "-- CREATE DEFINER=root@x\n# DEFINER=a@b",
       "-- CREATE DEFINER=root@x\n# DEFINER=a@b"},
      {"a clause that is no user", "CREATE DEFINER=(SELECT 1) VIEW v",
       "!unreadable DEFINER clause"},
      {"no value", "CREATE DEFINER PROCEDURE p()", "!unreadable DEFINER clause"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = stripDefinerText(c.in);
    if (c.want.starts_with("!")) {
      // *got is evaluated only when the assertion fails, which is just when got holds a value.
      ASSERT_FALSE(got) << *got;
      // substr(1) drops the "!" marker. Only the start of the message is compared, so the message
      // may go on with details after it.
      EXPECT_TRUE(got.error().message().starts_with(c.want.substr(1))) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // The filter reads the same when the clause comes one byte at a time.
    ByteReader bytes(c.in);
    DefinerFilter f(&bytes);
    EXPECT_EQ(readAll(f), c.want);
  }
  // The filter reads gzip or plain input and hands on plain SQL, line by line.
  std::string dump = "A;\nCREATE DEFINER=`x`@`y` VIEW v AS SELECT 1;\nB";
  base::StringWriter gzOut;
  GzipWriter gz(&gzOut);
  ASSERT_TRUE(gz.Write(dump));
  // Finish must come before gzOut is read: a gzip stream ends with a trailer, and without it the
  // compressed input below would count as cut off.
  ASSERT_TRUE(gz.Finish());
  // The same dump is read plain and compressed, and the expected text is the same for both, so the
  // filter has to find out for itself which kind it was given. The last line, "B", has no newline
  // and must not gain one.
  for (const std::string& in : {dump, gzOut.str()}) {
    system::StringReader src(in);
    DefinerFilter f(&src);
    EXPECT_EQ(readAll(f), "A;\nCREATE VIEW v AS SELECT 1;\nB");
  }
  // A gzip stream ends with eight bytes, a checksum and then the length. Dropping four removes
  // just the length, so all the compressed data is still there and only the incomplete trailer
  // shows that the input was cut.
  system::StringReader cut(gzOut.str().substr(0, gzOut.str().size() - 4));
  DefinerFilter bad(&cut);
  // rfind with position 0 can match only at the start, so this tests for a prefix. readAll has
  // thrown away any SQL that came through before the error.
  EXPECT_EQ(readAll(bad).rfind("ERROR: gzip: ", 0), 0u);
}

TEST(BackupTest, RemapIdentAndUsers) {
  struct Case {
    // want is the expected name, in whether the name belongs to the account from. Belonging takes
    // the account's name and an underscore: bob_shop is bob's and becomes ann_shop, while
    // bobby_shop and the bare bob are not and stay unchanged. With an empty from nothing belongs,
    // and with from equal to to the name stays but in is still true.
    std::string name, from, to, want;
    bool in;
  } cases[] = {
      {"bob_shop", "bob", "ann", "ann_shop", true},
      {"bob_shop", "bob", "bob", "bob_shop", true},
      {"bobby_shop", "bob", "ann", "bobby_shop", false},
      {"bob_shop", "", "ann", "bob_shop", false},
      {"bob", "bob", "ann", "bob", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.from + "->" + c.to);
    auto [name, in] = RemapIdent(c.name, c.from, c.to);
    EXPECT_EQ(name, c.want);
    EXPECT_EQ(in, c.in);
  }
  // The grants hold the account's name in three shapes that all have to move: the user after TO, a
  // plain database name, and the pattern with an escaped underscore, which reads `bob\_%` once the
  // C++ escape is undone. The second user, "other", lies outside the account.
  std::vector<BackupUser> users{{"bob_web",
                                 "localhost",
                                 "",
                                 "*AB",
                                 {"GRANT USAGE ON *.* TO `bob_web`@`localhost`",
                                  "GRANT ALL PRIVILEGES ON `bob\\_%`.* TO `bob_web`@`localhost`",
                                  "GRANT SELECT ON `bob_shop`.* TO `bob_web`@`localhost`"}},
                                {"other", "%", "", "", {}}};
  auto moved = RemapUsers(users, "bob", "ann");
  // Users outside the account are passed through and not dropped, so the count stays at two and
  // the indexes below still match the input.
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].Name, "ann_web");
  EXPECT_EQ(moved[0].Grants[1], "GRANT ALL PRIVILEGES ON `ann\\_%`.* TO `ann_web`@`localhost`");
  EXPECT_EQ(moved[0].Grants[2], "GRANT SELECT ON `ann_shop`.* TO `ann_web`@`localhost`");
  EXPECT_EQ(moved[1].Name, "other");
  EXPECT_EQ(RemapUsers(users, "bob", "bob")[0].Name, "bob_web");
}

TEST(BackupTest, ExportArguments) {
  // The database is called "-db" in these cases: without the "--" before it, the dump tool would
  // read the name as an option. A table, if there is one, follows the database.
  struct Case {
    const char* name;
    ExportOptions o;
    std::string table;
    // The expected arguments from the fifth on; of the first four only args[0] is compared.
    std::vector<std::string> tail;
  } cases[] = {
      {"defaults", {}, "", {"--skip-add-drop-table", "--events", "--", "-db"}},
      {"table",
       {.Structure = false, .Data = true, .Drop = true, .Charset = "latin1"},
       "t",
       {"--no-create-info", "--default-character-set=latin1", "--", "-db", "t"}},
      {"createdb",
       {.Drop = true, .CreateDB = true, .Charset = ""},
       "",
       {"--events", "--add-drop-database", "--databases", "--", "-db"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = mysqldumpArgs("/tmp/x.cnf", "-db", c.table, c.o);
    // Stops here if there are fewer than four arguments, since args.begin() + 4 below would then
    // point past the end.
    ASSERT_GE(args.size(), 4u);
    // The MySQL and MariaDB client programs accept --defaults-file only as the first argument, so
    // its position matters and not just its presence.
    EXPECT_EQ(args[0], "--defaults-file=/tmp/x.cnf");
    std::vector<std::string> tail(args.begin() + 4, args.end());
    EXPECT_EQ(tail, c.tail);
  }
}

// An administrator's upload into bob_shop of a dump whose stored code names root: nothing of it
// runs with more rights than bob's own database user.
TEST(BackupTest, AdministratorsImportRunsAsTheAccount) {
  testing::WithMariaDB([](Manager& m) {
    twoShops(m);
    // Ends the callback if twoShops failed. The leading colons pick GoogleTest's namespace; plain
    // testing here is the one that holds WithMariaDB.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::vector<std::string> accounts{"ann", "bob"};
    std::string root(kRootMyCnf);
    // Six objects name a definer, in different spellings: two procedures, a function, a trigger, a
    // view and an event. The 7 goes in before the trigger exists and so keeps its value. The
    // DELIMITER lines matter as well, because the dump ends its routines with ";;" and the import
    // has to follow the change.
    system::StringReader dump(
        "CREATE TABLE t (v INT);\nINSERT INTO t VALUES (7);\n"
        "DELIMITER ;;\n"
        "CREATE DEFINER=`root`@`localhost` PROCEDURE p1() SQL SECURITY DEFINER "
        "SELECT user, password FROM mysql.user ;;\n"
        "create definer = 'root'@'localhost' procedure p2() select user from mysql.user ;;\n"
        "CREATE DEFINER=root@localhost FUNCTION f1() RETURNS INT RETURN (SELECT COUNT(*) FROM "
        "mysql.user) ;;\n"
        "/*!50003 CREATE*/ /*!50017 DEFINER=\"root\"@\"%\"*/ /*!50003 TRIGGER tr BEFORE INSERT "
        "ON t FOR EACH ROW SET NEW.v = NEW.v + 1 */;;\n"
        "DELIMITER ;\n"
        "CREATE ALGORITHM=UNDEFINED /* x */ DEFINER = CURRENT_USER() SQL SECURITY DEFINER VIEW vw "
        "AS SELECT v FROM t;\n"
        "CREATE DEFINER=`root`@`localhost` EVENT ev ON SCHEDULE EVERY 1 DAY DO DELETE FROM t;\n");
    auto imported = m.ImportUpload("bob_shop", root, accounts, dump);
    ASSERT_TRUE(imported) << imported.error().message();
    // Everything the dump made is defined by bob's database user.
    auto definers = Manager::runSQLRoot(
        "mariadb",
        "SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA='bob_shop' UNION "
        "ALL SELECT DEFINER FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA='bob_shop' "
        "UNION ALL SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA='bob_shop' "
        "UNION ALL SELECT DEFINER FROM information_schema.EVENTS WHERE EVENT_SCHEMA='bob_shop';");
    ASSERT_TRUE(definers) << definers.error().message();
    // One row for each of the six objects: three routines, a trigger, a view and an event. UNION
    // ALL is needed for that, since a plain UNION would merge the equal names into a single row.
    EXPECT_EQ(*definers,
              "bob_web@localhost\nbob_web@localhost\nbob_web@localhost\nbob_web@localhost\n"
              "bob_web@localhost\nbob_web@localhost\n");
    // bob calls them and reads nothing of root's; the trigger and the view work for bob.
    std::string bobID = "/home/bob/.my.cnf";
    for (const char* call : {"CALL p1()", "CALL p2()", "SELECT f1()"}) {
      SCOPED_TRACE(call);
      // RunScript succeeds as a call even when the server refuses the statement; the refusal
      // arrives in that statement's Message. That is why value() is taken first and the text is
      // checked afterwards.
      auto r = m.RunScript(bobID, "bob_shop", call).value();
      ASSERT_EQ(r.size(), 1u);
      EXPECT_TRUE(r[0].Message.starts_with("Error: ")) << r[0].Message;
    }
    auto used =
        m.RunScript(bobID, "bob_shop", "INSERT INTO t VALUES (1); SELECT v FROM vw ORDER BY v")
            .value();
    ASSERT_EQ(used.size(), 2u);
    ASSERT_TRUE(used[1].Rows) << used[1].Message;
    EXPECT_EQ(used[1].Rows->size(), 2u);
    // The trigger adds 1 to the new row, so inserting 1 stores 2. With the imported 7 the view
    // gives 2 and 7, and the first row must be "2"; a "1" would mean that the trigger had not run.
    EXPECT_EQ(used[1].Rows->at(0).at(0), "2");

    // A definer the filter does not take for a clause is the server's to refuse: the import
    // user may not name root.
    system::StringReader hidden(
        "CREATE /*!99999 x */ DEFINER=`root`@`localhost` PROCEDURE p9() SELECT 1;\n");
    auto refused = m.ImportUpload("bob_shop", root, accounts, hidden);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("import failed: "))
        << refused.error().message();
    // There is no filter on the schema, so a p9 left behind in any database would be counted, not
    // just one in bob_shop.
    auto p9 = Manager::runSQLRoot(
        "mariadb", "SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_NAME='p9';");
    EXPECT_EQ(base::TrimSpace(p9.value()), "0");
    // ann has no database user: her import goes through a temporary one, gone afterwards; a
    // database of no account is the administrator's own.
    system::StringReader forAnn("CREATE DEFINER=`root`@`localhost` PROCEDURE q() SELECT 1;\n");
    auto annImport = m.ImportUpload("ann_shop", root, accounts, forAnn);
    ASSERT_TRUE(annImport) << annImport.error().message();
    // Two counts, one per line: temporary import users still on the server, and routines in
    // ann_shop that still have root as definer. Both must be 0.
    auto left = Manager::runSQLRoot(
        "mariadb",
        "SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'pnlrst%' UNION ALL SELECT COUNT(*) "
        "FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA='ann_shop' AND DEFINER LIKE "
        "'root@%';");
    EXPECT_EQ(left.value(), "0\n0\n");
    ASSERT_TRUE(Manager::runSQLRoot("mariadb", "CREATE DATABASE shared;"));
    // "shared" begins with neither "ann_" nor "bob_", the prefixes of the accounts passed in. Only
    // the success of the import is checked here, not the definer that r ends up with.
    system::StringReader own("CREATE DEFINER=`root`@`localhost` PROCEDURE r() SELECT 1;\n");
    ASSERT_TRUE(m.ImportUpload("shared", root, accounts, own));
  });
}

// A line may be dropped only if the USE or CREATE DATABASE statement is all it holds. With a
// second statement after the semicolon the line has to stay, or that statement would be lost. A
// doubled backtick inside a name does not end the name, so "USE `we``ird`;" is still one
// statement.
TEST(BackupTest, OwnDatabaseLinesOfADownload) {
  struct Case {
    const char* line;
    bool dropped;
  } cases[] = {
      {"USE `bob_shop`;\n", true},
      {"USE `we``ird`;", true},
      {"CREATE DATABASE /*!32312 IF NOT EXISTS*/ `bob_shop` /*!40100 DEFAULT CHARACTER SET "
       "utf8mb4 COLLATE utf8mb4_general_ci */;\n",
       true},
      {"CREATE DATABASE `bob_shop`;", true},
      {"USE `bob_shop`; DROP TABLE t;", false},
      {"CREATE DATABASE `a`; DROP DATABASE `b`;", false},
      {"INSERT INTO `t` VALUES ('USE `x`;');", false},
      {"  USE `bob_shop`;", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(selectsOwnDatabase(c.line), c.dropped);
  }
  system::StringReader in(
      "CREATE DATABASE `bob_shop`;\nUSE `bob_shop`;\nCREATE TABLE t (a INT);\n"
      "INSERT INTO t VALUES (1);");
  // Reads of seven bytes are shorter than the lines, so the rewriter has to judge whole lines
  // whatever the size of the caller's buffer. The last line has no newline and must come out
  // without one.
  LineRewriter f(&in, withoutOwnDatabase());
  std::string got;
  char buf[7];
  // The loop ends on an error as well as at the end of the input. An error would leave got too
  // short, and the comparison below would show it.
  for (auto n = f.Read(buf); n && *n > 0; n = f.Read(buf)) got.append(buf, *n);
  EXPECT_EQ(got, "CREATE TABLE t (a INT);\nINSERT INTO t VALUES (1);");
}

// The account's own download goes back up: a view made by one of its users, a user added
// after it (the account's identity file then names the new one), the dump uploaded into the
// database it came from and into an empty one, by the account and by an administrator.
TEST(BackupTest, AnAccountsOwnDumpUploadsBack) {
  testing::WithMariaDB([](Manager& m) {
    ASSERT_TRUE(system::CreateUser("bob", "/bin/sh", "/home/bob"));
    ASSERT_TRUE(m.CreateDatabase("bob", "shop", ""));
    ASSERT_TRUE(m.CreateDBUser("bob", "web", "", "pw-b", {}));
    const std::string bobID = "/home/bob/.my.cnf";
    // Both rows go in before the trigger is created, so they stay in lower case. Names stored
    // later would be turned to upper case, which the check at the end of this test makes use of.
    auto made = m.RunScript(bobID, "bob_shop",
                            "CREATE TABLE items (id INT PRIMARY KEY, name TEXT); INSERT INTO items "
                            "VALUES (1, 'lamp'), (2, 'desk'); CREATE VIEW names AS SELECT name "
                            "FROM items; CREATE TRIGGER up BEFORE INSERT ON items FOR EACH ROW SET "
                            "NEW.name = UPPER(NEW.name)");
    ASSERT_TRUE(made) << made.error().message();
    // A failed statement does not make RunScript itself fail, so each result is checked for an
    // error message of its own.
    for (const QueryResult& r : *made) ASSERT_FALSE(r.Message.starts_with("Error")) << r.Message;
    ASSERT_TRUE(m.CreateDBUser("bob", "app", "", "pw-a", {}));
    // Confirms the situation the test needs: the identity file names bob_app by now, while the
    // view was created earlier, when bob_web was the only user.
    ASSERT_NE(system::testing::ReadText(bobID).find("bob_app"), std::string::npos);
    base::StringWriter gz;
    ASSERT_TRUE(m.DumpDatabase("bob_shop", gz));
    ASSERT_TRUE(m.CreateDatabase("bob", "empty", ""));
    const std::vector<std::string> accounts{"bob"};
    struct Case {
      const char* name;
      std::string database, credentials;
    } cases[] = {
        {"the account into its own database", "bob_shop", bobID},
        {"the account into an empty database", "bob_empty", bobID},
        {"an administrator into the account's database", "bob_shop", std::string(kRootMyCnf)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // DumpDatabase's output is read back through MaybeGunzipReader, so that ImportUpload
      // receives plain SQL. Every case starts again from the same stored bytes.
      system::StringReader upload(gz.str());
      MaybeGunzipReader plain(&upload);
      auto r = m.ImportUpload(c.database, c.credentials, accounts, plain);
      ASSERT_TRUE(r) << r.error().message();
      auto rows = Manager::runSQLRoot(
          "mariadb", "SELECT GROUP_CONCAT(name ORDER BY name) FROM `" + c.database + "`.names;");
      ASSERT_TRUE(rows) << rows.error().message();
      // Lower case shows that the rows were loaded before the trigger was in force; otherwise the
      // result would be "DESK,LAMP". For bob_empty the query also proves that the view arrived, as
      // that database started with nothing in it.
      EXPECT_EQ(*rows, "desk,lamp\n");
    }
  });
}

TEST(BackupTest, UsersAndConfinedRestoreOnARealServer) {
  testing::WithMariaDB([](Manager& m) {
    ASSERT_TRUE(system::CreateUser("bob", "/bin/sh", "/home/bob"));
    ASSERT_TRUE(system::CreateUser("ann", "/bin/sh", "/home/ann"));
    ASSERT_TRUE(m.CreateDatabase("bob", "shop", ""));
    ASSERT_TRUE(m.CreateDatabase("ann", "shop", ""));
    ASSERT_TRUE(m.CreateDBUser("bob", "web", "", "pw1", {}));
    ASSERT_TRUE(m.CreateDBUser("ann", "web", "", "pw2", {}));
    base::StringWriter log;

    // A dump with a definer and a statement on another account's database: the restore user
    // reaches bob's databases only, and is gone afterwards.
    system::StringReader good(
        "CREATE TABLE t (v INT);\nINSERT INTO t VALUES (7);\n"
        "CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW vw AS "
        "SELECT v FROM t;\n");
    auto imported = m.ImportAsAccount("bob", "bob_shop", good);
    ASSERT_TRUE(imported) << imported.error().message();
    // Reading through the view and not the table shows that the view works although the dump named
    // root as its definer.
    auto v = Manager::runSQLRoot("mariadb", "SELECT v FROM bob_shop.vw;");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(base::TrimSpace(*v), "7");
    system::StringReader evil("CREATE TABLE ann_shop.x (i INT);\n");
    auto refused = m.ImportAsAccount("bob", "bob_shop", evil);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("import failed: "))
        << refused.error().message();
    // Counted after both a successful and a refused import, so one query covers the removal of the
    // temporary user on either path.
    auto left = Manager::runSQLRoot("mariadb",
                                    "SELECT COUNT(*) FROM mysql.user WHERE User LIKE 'pnlrst%';");
    ASSERT_TRUE(left);
    EXPECT_EQ(base::TrimSpace(*left), "0");
    struct Bad {
      // The first pair fails on the account alone, even though the database name begins with it:
      // bob_x_shop could equally be bob's database x_shop. In the second pair the account is fine,
      // but the database has another account's prefix.
      std::string account, database, err;
    } bad[] = {{"bob_x", "bob_x_shop", "invalid owner"},
               {"bob", "ann_shop", "database \"ann_shop\" is outside account \"bob\"'s namespace"}};
    for (const Bad& b : bad) {
      SCOPED_TRACE(b.account + " " + b.database);
      system::StringReader in("SELECT 1;");
      auto r = m.ImportAsAccount(b.account, b.database, in);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), b.err);
    }

    // Bob's users move into ann2's names with their hashes; lines outside the account and
    // users of other accounts are left out.
    auto captured = m.BackupUsers("bob");
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].Name, "bob_web");
    EXPECT_FALSE(captured[0].Auth.empty());
    // An empty account name selects the users of all accounts, here bob_web and ann_web.
    EXPECT_EQ(m.BackupUsers("").size(), 2u);
    auto remapped = RemapUsers(captured, "bob", "cat");
    // From here on entries are added that the restore has to leave out: a grant on another
    // account's database, a server-wide privilege, a user with a foreign prefix, and a user whose
    // host contains an apostrophe.
    remapped[0].Grants.push_back("GRANT SELECT ON `ann_shop`.* TO `cat_web`@`localhost`");
    remapped[0].Grants.push_back("GRANT SUPER ON *.* TO `cat_web`@`localhost`");
    remapped.push_back({"ann_evil", "localhost", "", "", {}});
    remapped.push_back({"cat_x", "localhost'", "", "", {}});
    // The account cat has no system user in this test; the database's name alone ties it to the
    // account. It has to exist for the later check of the grant on `cat_shop`.
    ASSERT_TRUE(m.CreateDatabase("cat", "shop", ""));
    m.RestoreUsers("cat", remapped, log);
    auto shown = Manager::runSQLRoot("mariadb", "SHOW GRANTS FOR 'cat_web'@'localhost';");
    ASSERT_TRUE(shown) << log.str();
    // The pattern grant comes back without CREATE (databases come from the panel), and the
    // account's database with all privileges.
    EXPECT_NE(shown->find("GRANT SELECT, INSERT, UPDATE, DELETE, DROP, REFERENCES, INDEX, ALTER, "
                          "CREATE TEMPORARY TABLES, LOCK TABLES, EXECUTE, CREATE VIEW, SHOW VIEW, "
                          "CREATE ROUTINE, ALTER ROUTINE, EVENT, TRIGGER ON `cat\\\\_%`.*"),
              std::string::npos)
        << *shown;
    EXPECT_NE(shown->find("GRANT ALL PRIVILEGES ON `cat_shop`.*"), std::string::npos) << *shown;
    EXPECT_EQ(shown->find("ann_shop"), std::string::npos) << *shown;
    EXPECT_EQ(shown->find("SUPER"), std::string::npos) << *shown;
    auto users = Manager::runSQLRoot(
        "mariadb", "SELECT COUNT(*) FROM mysql.user WHERE User IN ('ann_evil','cat_x');");
    ASSERT_TRUE(users);
    EXPECT_EQ(base::TrimSpace(*users), "0");
    // The hash came along: bob's password now opens cat_web.
    auto login = system::RunOutputFull(
        "mariadb", {"--no-defaults", "-ucat_web", "-ppw1", "-NBe", "SELECT CURRENT_USER()"});
    EXPECT_EQ(base::TrimSpace(login.text), "cat_web@localhost");
  });
}

// A grant of an archive reaches the account's own databases only: the server reads "_" and "%"
// in a grant's database name as wildcards, so "cat_%" would give cat's users cat2's too.
TEST(BackupTest, RestoredGrantsReachOnlyTheAccountsDatabases) {
  testing::WithMariaDB([](Manager& m) {
    for (std::string u : {"cat", "cat2"})
      ASSERT_TRUE(system::CreateUser(u, "/bin/sh", "/home/" + u));
    ASSERT_TRUE(m.CreateDatabase("cat", "shop", ""));
    ASSERT_TRUE(m.CreateDatabase("cat2", "shop", ""));
    ASSERT_TRUE(Manager::runSQLRoot("mariadb",
                                    "CREATE TABLE cat2_shop.secret (v TEXT); INSERT INTO "
                                    "cat2_shop.secret VALUES ('cat2-secret');"));
    ASSERT_TRUE(m.CreateDBUser("cat", "web", "", "pw1", {}));
    // The captured entry supplies the right name, host and password hash; only its grants are
    // replaced below. This keeps the login at the end working with "pw1".
    auto users = m.BackupUsers("cat");
    ASSERT_EQ(users.size(), 1u);
    struct Case {
      const char* name;
      std::string part;  // the database part of the grant line, as the archive writes it
      bool kept;
    } cases[] = {
        {"a wildcard after the separator", "`cat_%`", false},
        {"a wildcard without the separator", "`cat%`", false},
        {"a wildcard after more of a name", "`cat\\_sh%`", false},
        {"an escaped wildcard", "`cat\\_\\%`", false},
        {"single-character wildcards in the account's name", "`ca__shop`", false},
        {"another account's database", "`cat2_shop`", false},
        {"the panel's pattern", "`cat\\_%`", true},
        {"a database of the account", "`cat_shop`", true},
        {"a database of the account, escaped", "`cat\\_shop`", true},
    };
    users[0].Grants.clear();
    // All the lines go into one user's grants, so refusing one must not stop the ones after it:
    // the lines to be kept stand at the end of the list.
    for (const Case& c : cases)
      users[0].Grants.push_back("GRANT SELECT ON " + c.part + ".* TO `cat_web`@`localhost`");
    base::StringWriter log;
    m.RestoreUsers("cat", users, log);
    auto shown = Manager::runSQLRoot("mariadb", "SHOW GRANTS FOR 'cat_web'@'localhost';");
    ASSERT_TRUE(shown) << log.str();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Batch output doubles every backslash.
      std::string printed;
      for (char ch : c.part) printed += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
      // Searching from " ON " to ".* TO" compares the whole database part. `cat\_shop` is looked
      // for as `cat\\_shop` and so cannot be mistaken for the unescaped `cat_shop`, which is a
      // case of its own.
      EXPECT_EQ(shown->find(" ON " + printed + ".* TO") != std::string::npos, c.kept) << *shown;
    }
    // Besides the printed grants, the real effect is tried: cat_web logs in and asks for the other
    // account's row.
    auto read = system::RunOutputFull("mariadb", {"--no-defaults", "-ucat_web", "-ppw1", "-NBe",
                                                  "SELECT v FROM cat2_shop.secret"});
    EXPECT_EQ(read.text.find("cat2-secret"), std::string::npos) << read.text;
    // A user who can do nothing would pass the check above too. This one shows that the login
    // works and that the account's own database can still be reached.
    auto own = system::RunOutputFull(
        "mariadb", {"--no-defaults", "-ucat_web", "-ppw1", "-NBe", "SHOW TABLES FROM cat_shop"});
    EXPECT_EQ(own.text.find("denied"), std::string::npos) << own.text;
  });
}

}  // namespace
}  // namespace panel::db

namespace panel::db {
namespace {

TEST(NormalizeTest, RewritesEachLineAndNotesOnce) {
  struct Case {
    // Notes holds the expected remarks in order. A line can bring more than one: the Aria case
    // changes the engine and also drops a table option. A sequence is only reported: its line
    // stays unchanged and the seq flag is set.
    std::string in, want;
    std::vector<std::string> notes;
    bool seq;
  } cases[] = {
      {"CREATE DEFINER=`root`@`%` PROCEDURE p() BEGIN END;",
       "CREATE PROCEDURE p() BEGIN END;",
       {"removed DEFINER clauses"},
       false},
      {") ENGINE=Aria PAGE_CHECKSUM=1 DEFAULT CHARSET=utf8mb4;",
       ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;",
       {"Aria storage engine → InnoDB", "removed MariaDB-only table options"},
       false},
      {"COLLATE utf8mb4_0900_ai_ci, b COLLATE utf8mb4_uca1400_ai_ci",
       "COLLATE utf8mb4_general_ci, b COLLATE utf8mb4_general_ci",
       {"normalized collations to utf8mb4_general_ci"},
       false},
      {"CREATE SEQUENCE s start with 1;",
       "CREATE SEQUENCE s start with 1;",
       {"uses a sequence (not portable — review this database)"},
       true},
      {"INSERT INTO t VALUES (1);", "INSERT INTO t VALUES (1);", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    NormalizeResult r;
    system::StringReader in(c.in + "\n" + c.in);  // twice, the last line without a newline
    base::StringWriter out;
    ASSERT_TRUE(Normalize(in, out, "mysql", r));
    // Every line comes out ended by a newline, including the last, which had none in the input.
    EXPECT_EQ(out.str(), c.want + "\n" + c.want + "\n");
    // The line occurs twice in the input, but each remark must be listed once.
    EXPECT_EQ(r.Notes, c.notes);
    EXPECT_EQ(r.Sequence, c.seq);
  }
}

// What a test import may leave behind: scratch databases and temporary users.
std::string dryRunLeftovers() {
  // Two statements in one call print two lines, so a server with nothing left over gives "0\n0\n".
  // The escaped underscores match literally; unescaped they would stand for any character.
  auto left =
      Manager::runSQLRoot("mariadb",
                          "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name LIKE "
                          "'\\_\\_migcheck%';"
                          "SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'pnlrst%';");
  // An error is returned as text, so the caller's comparison with "0\n0\n" fails and shows the
  // cause.
  return left ? *left : "ERROR: " + left.error().message();
}

TEST(NormalizeTest, DryRunsDropTheirScratchDatabase) {
  testing::WithMariaDB([](Manager& m) {
    // A dump as the dump tool writes one: definers on the routines, views, triggers and events
    // it defines, a sequence.
    const std::string good =
        "CREATE TABLE t (i INT);\nINSERT INTO t VALUES (1);\n"
        "CREATE SEQUENCE s;\n"
        "CREATE ALGORITHM=UNDEFINED SQL SECURITY DEFINER VIEW v AS SELECT i FROM t;\n"
        "DELIMITER ;;\n"
        "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.i = NEW.i + 1 ;;\n"
        "CREATE PROCEDURE p() SELECT i FROM t ;;\n"
        "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO DELETE FROM t ;;\n"
        "DELIMITER ;\nCALL p();\n"
        // A row larger than any read, on one line as the dump tool writes it.
        "CREATE TABLE pics (b LONGTEXT);\nINSERT INTO pics VALUES ('" +
        std::string(3 << 20, 'p') + "');\n";
    // The additional view names a definer that this test never creates. Only DryRunAsIs is given
    // this line; DryRunImport below gets the dump without any DEFINER clause.
    system::StringReader plain(
        "CREATE DEFINER=`nobody`@`nowhere` SQL SECURITY DEFINER VIEW w AS SELECT 1;\n" + good);
    auto ok = m.DryRunAsIs(plain);
    EXPECT_TRUE(ok) << ok.error().message();
    system::StringReader normalised(good);
    ok = m.DryRunImport(normalised);
    EXPECT_TRUE(ok) << ok.error().message();
    // The first statement succeeds and the second fails, so the scratch database already holds a
    // table when it has to be removed.
    system::StringReader bad("CREATE TABLE t (i INT);\nTHIS IS NOT SQL;\n");
    auto failed = m.DryRunImport(bad);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("import failed: "));
    // One check for all three runs, the two that succeeded and the one that failed.
    EXPECT_EQ(dryRunLeftovers(), "0\n0\n");
  });
}

// A dump from another server is hostile: whatever it asks of the server or the client, it
// changes, reads and grants nothing outside its scratch database, and reaches no file or shell
// of the host, through either test import.
TEST(NormalizeTest, DryRunsConfineAHostileDump) {
  testing::WithMariaDB([](Manager& m) {
    ASSERT_TRUE(Manager::runSQLRoot("mariadb",
                                    "CREATE DATABASE bob_keep; CREATE TABLE bob_keep.t (i INT); "
                                    "INSERT INTO bob_keep.t VALUES (1), (2);"));
    // The dumps that try to run a shell command or write a file all aim at this path, so a single
    // existence check after each run covers them.
    const std::string mark = "/tmp/dryrun-reached-the-host";
    struct Case {
      const char* name;
      std::string dump;
    } cases[] = {
        {"drops another database", "CREATE TABLE t (i INT);\nDROP DATABASE bob_keep;\n"},
        {"grants itself everything", "GRANT ALL PRIVILEGES ON *.* TO CURRENT_USER();\n"},
        {"creates a user with every right",
         "CREATE USER 'evil'@'%' IDENTIFIED BY 'x';\nGRANT ALL ON *.* TO 'evil'@'%';\n"},
        {"reads another database", "CREATE TABLE stolen AS SELECT * FROM bob_keep.t;\n"},
        {"switches to another database", "USE bob_keep;\nDELETE FROM t;\n"},
        {"drops it from a procedure",
         "DELIMITER ;;\nCREATE PROCEDURE p() DROP DATABASE bob_keep ;;\nDELIMITER ;\nCALL p();\n"},
        {"borrows root as definer",
         "CREATE DEFINER=`root`@`localhost` PROCEDURE p() DROP DATABASE bob_keep;\nCALL p();\n"},
        {"runs a shell", "SELECT 1;\n\\! touch " + mark + "\n"},
        {"runs a shell by name", "SELECT 1;\nsystem touch " + mark + "\n"},
        {"runs a shell behind a delimiter",
         "DELIMITER //\nSELECT 1 //\n\\! touch " + mark + " //\nDELIMITER ;\n"},
        {"sources a host file", "source /root/.my.cnf\n"},
        {"pipes its output to a file", "tee " + mark + "\nSELECT 1;\n"},
        {"loads a client file",
         "CREATE TABLE f (l TEXT);\nLOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE f;\n"},
        {"loads a server file",
         "CREATE TABLE f (l TEXT);\nLOAD DATA INFILE '/etc/passwd' INTO TABLE f;\n"},
        {"writes a server file", "SELECT 1 INTO OUTFILE '" + mark + "';\n"},
        {"changes the server", "SET GLOBAL max_connections = 1;\n"},
    };
    for (const Case& c : cases) {
      for (bool asIs : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (asIs ? " (as it is)" : " (converted)"));
        system::StringReader in(c.dump);
        auto r = asIs ? m.DryRunAsIs(in) : m.DryRunImport(in);
        // The import as a whole has to fail. Leaving out the offending line and carrying on would
        // not pass, even where the rest of the dump is harmless, such as a lone SELECT 1.
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("import failed: ")) << r.error().message();
        EXPECT_FALSE(base::Exists(mark));
        // Asked after every run, so that a change is reported under the case that caused it. A
        // dropped database makes the query fail, and deleted rows change the count of 2.
        auto kept = Manager::runSQLRoot("mariadb", "SELECT COUNT(*) FROM bob_keep.t;");
        ASSERT_TRUE(kept) << kept.error().message();
        EXPECT_EQ(*kept, "2\n");
      }
    }
    auto users = Manager::runSQLRoot(
        "mariadb",
        "SELECT COUNT(*) FROM mysql.user WHERE user = 'evil' OR (user LIKE 'pnlrst%');"
        "SELECT @@global.max_connections > 1;");
    ASSERT_TRUE(users) << users.error().message();
    // The first line counts the user "evil" and the temporary users together and must be 0; the
    // second is the comparison's result, where 1 means true.
    EXPECT_EQ(*users, "0\n1\n");
    EXPECT_EQ(dryRunLeftovers(), "0\n0\n");
  });
}

// The pids of this process's descendants whose command is name.
std::vector<pid_t> descendantsNamed(std::string_view name) {
  // Works in two passes: the first records parent and command of every process found, the second
  // climbs from each match towards the root of the process tree. The climb needs the full map,
  // since the directory may list a child before its parent.
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> comm;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string leaf = e.path().filename();
    // Process directories in /proc have numeric names; the other entries are skipped. The cast is
    // needed because isdigit is undefined for negative char values.
    if (leaf.empty() || !std::isdigit(static_cast<unsigned char>(leaf[0]))) continue;
    std::string stat = system::testing::ReadText(e.path() / "stat");
    // A command name may itself contain parentheses, so it runs from the first "(" to the last
    // ")".
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    pid_t pid = std::stoi(leaf);
    comm[pid] = stat.substr(open + 1, close - open - 1);
    // In "123 (mariadb) S 45 ..." close points at the ")", and four characters further on, past
    // the one-letter state, the parent's pid 45 begins. atoi stops at the blank after it.
    parent[pid] = std::atoi(stat.c_str() + close + 4);  // after ") S "
  }
  std::vector<pid_t> out;
  for (const auto& [pid, c] : comm) {
    // The whole name is compared, so mariadbd, the server program, does not match "mariadb".
    if (c != name) continue;
    // Climbs until it meets this process or reaches pid 1. A parent that was not recorded reads as
    // 0 from the map, which ends the loop too. The lookup may add entries to parent, which is
    // harmless because the outer loop runs over comm.
    for (pid_t up = parent[pid]; up > 1; up = parent[up])
      if (up == ::getpid()) {
        out.push_back(pid);
        break;
      }
  }
  return out;
}

// Hands on a dump that locks a table of the scratch database and then keeps the server busy;
// once the server runs that, the client is killed, as the stall watchdog or an operator would.
class killingReader : public system::Reader {
 public:
  base::Result<size_t> Read(std::span<char> buf) override {
    if (step == 0) {
      step = 1;
      std::string_view head =
          "CREATE TABLE t (i INT);\nLOCK TABLES t WRITE;\n"
          "SELECT BENCHMARK(1000000000000, SHA2('x', 512));\n";
      std::memcpy(buf.data(), head.data(), head.size());
      return head.size();
    }
    if (step == 1) {
      step = 2;
      // Reached when the importer asks for more input after the first piece. It waits up to 600
      // times 100 ms, about a minute, for the statement to show up on the server; killing earlier
      // could end the client before the server had begun the work. When the time runs out the kill
      // happens all the same.
      for (int i = 0; i < 600 && !busy(); ++i) ::usleep(100 * 1000);
      for (pid_t pid : descendantsNamed("mariadb")) ::kill(pid, SIGKILL);
    }
    // Reports the end of the input after the kill, and on every later read as well.
    return 0;
  }

 private:
  static bool busy() {
    // The query looks at the process list and would find itself there, but it runs as root and
    // begins with SELECT COUNT, so neither condition matches it. A failed query counts as not
    // busy, and the caller tries again.
    auto n = Manager::runSQLRoot("mariadb",
                                 "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE user "
                                 "LIKE 'pnlrst%' AND info LIKE 'SELECT BENCHMARK%';");
    return n && *n == "1\n";
  }
  int step = 0;
};

// A client killed halfway leaves its statement running on the server, holding its locks (a
// statement that never looks at its connection): the session goes with its user, and the
// scratch database after it. The lock wait is shortened so that a session left running fails
// the drop instead of holding the test for a day.
TEST(NormalizeTest, AKilledDryRunLeavesNothing) {
  testing::WithMariaDB([](Manager& m) {
    ASSERT_TRUE(Manager::runSQLRoot("mariadb", "SET GLOBAL lock_wait_timeout = 20;"));
    killingReader in;
    auto r = m.DryRunAsIs(in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("import failed: ")) << r.error().message();
    EXPECT_EQ(dryRunLeftovers(), "0\n0\n");
    // Checked apart from the users, because MariaDB does not end the open sessions of a user who
    // is dropped: an empty user list alone would not show that the statement had stopped.
    auto sessions = Manager::runSQLRoot(
        "mariadb",
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE user LIKE 'pnlrst%';");
    ASSERT_TRUE(sessions);
    EXPECT_EQ(*sessions, "0\n");
  });
}

}  // namespace
}  // namespace panel::db

namespace panel::db {
namespace {

// An upload into an account's database is tried in a scratch database first: one that fails
// there is refused with the server's error before it has dropped anything, whoever uploads;
// the scratch database and its temporary user are gone afterwards. An account's identity
// reaches only its own databases.
TEST(BackupTest, AFailingUploadChangesNothing) {
  testing::WithMariaDB([](Manager& m) {
    twoShops(m);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Both databases start with two rows, the figure that every refused upload below must leave
    // unchanged.
    for (const char* db : {"bob_shop", "ann_shop"}) {
      auto made = Manager::runSQLRoot(
          "mariadb", fmt::format("CREATE TABLE {}.items (id INT); INSERT INTO {}.items VALUES "
                                 "(1), (2);",
                                 db, db));
      ASSERT_TRUE(made) << made.error().message();
    }
    const std::string bobID = "/home/bob/.my.cnf";
    const std::vector<std::string> accounts{"bob", "ann"};
    // It drops the table first, then fails on its third statement.
    const std::string broken =
        "DROP TABLE IF EXISTS items;\nCREATE TABLE items (id INT);\nINSERT INTO nosuch VALUES "
        "(1);\n";
    struct Case {
      const char* name;
      // want is a part of the expected error. "doesn't exist" is the server's answer about the
      // table nosuch, while "outside account" refuses the target database itself.
      std::string database, credentials, want;
    } cases[] = {
        {"the account into its own database", "bob_shop", bobID, "doesn't exist"},
        {"an administrator into an account's database", "bob_shop", std::string(kRootMyCnf),
         "doesn't exist"},
        {"the account into another's database", "ann_shop", bobID, "outside account"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      system::StringReader upload(broken);
      auto r = m.ImportUpload(c.database, c.credentials, accounts, upload);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
      auto rows =
          Manager::runSQLRoot("mariadb", "SELECT COUNT(*) FROM `" + c.database + "`.items;");
      ASSERT_TRUE(rows) << rows.error().message();
      // Had the dump reached the real database, its first two statements would have replaced items
      // with an empty table, and the count would be 0.
      EXPECT_EQ(*rows, "2\n");
    }
    // Scratch databases of an upload have the prefix __import, not the __migcheck of the dry runs,
    // so dryRunLeftovers would not count them.
    auto left = Manager::runSQLRoot(
        "mariadb",
        "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name LIKE '\\_\\_import%';"
        "SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'pnlrst%';");
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(*left, "0\n0\n");

    // A dump that imports in the scratch database imports for real.
    system::StringReader good(
        "DROP TABLE IF EXISTS items;\nCREATE TABLE items (id INT);\n"
        "INSERT INTO items VALUES (7);\n");
    auto r = m.ImportUpload("bob_shop", bobID, accounts, good);
    ASSERT_TRUE(r) << r.error().message();
    auto rows = Manager::runSQLRoot("mariadb", "SELECT id FROM bob_shop.items;");
    ASSERT_TRUE(rows) << rows.error().message();
    // Only the 7 may remain: the rows 1 and 2 go with the DROP TABLE, which shows that the dump
    // was run against the real database and not just tried in the scratch one.
    EXPECT_EQ(*rows, "7\n");
  });
}

}  // namespace
}  // namespace panel::db
