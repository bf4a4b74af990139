#include "internal/db/sqlui.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "internal/base/temp_dir_testing.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::db {
namespace {

using system::testing::WriteFile;

TEST(StudioCredentials, ParseMyCnf) {
  base::TempDir dir("mycnf");
  struct Case {
    const char* name;
    std::string text;
    std::string user, password;
  } cases[] = {
      {"quoted values with blanks", "[client]\nuser = 'alice'\npassword= 'x y'\n", "alice", "x y"},
      {"username counts as a user line", "username=bob\n", "name=bob", ""},
      {"later lines win, sections not told apart",
       "[client]\nuser=a\npassword=1\n[mysqldump]\nuser=b\npassword=\"2\"", "b", "2"},
      {"comments and other keys ignored", "# user=x\nhost=y\n  user=c  \r\n", "c", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.path() + "/my.cnf";
    WriteFile(path, c.text, 0600);
    MyCnf got = parseMyCnf(path);
    EXPECT_EQ(got.User, c.user);
    EXPECT_EQ(got.Password, c.password);
  }
  // A link at the name, a directory or a missing file cannot be read.
  ASSERT_EQ(::symlink((dir.path() + "/my.cnf").c_str(), (dir.path() + "/link").c_str()), 0);
  for (const std::string& p : {dir.path() + "/link", dir.path(), dir.path() + "/none"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(parseMyCnf(p).User, "");
  }
}

TEST(StudioScripts, RowReturning) {
  struct Case {
    const char* stmt;
    bool rows;
  } cases[] = {
      {"SELECT 1", true},
      {"select\n1", true},
      {"SELECT\t1", true},
      {"(SELECT 1)", true},
      {"  show tables", true},
      {"DESC", true},
      {"WITH x AS (SELECT 1) SELECT * FROM x", true},
      {"SELECT(1)", true},
      {"-- note\nSELECT 1", true},
      {"/* a */ SELECT 1", true},
      {"# x\n(SELECT 1)", true},
      {"SELECTED", false},
      {"INSERT INTO t SELECT 1", false},
      {"-- only a comment", false},
      {"UPDATE t SET a=1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stmt);
    EXPECT_EQ(rowReturning(c.stmt), c.rows);
  }
}

TEST(StudioScripts, FileStatements) {
  struct Case {
    const char* stmt;
    bool files;
  } cases[] = {
      {"LOAD DATA LOCAL INFILE '/root/.my.cnf' INTO TABLE g", true},
      {"load  data\n infile '/etc/shadow' into table g", true},
      {"LOAD XML LOCAL INFILE '/root/.my.cnf' INTO TABLE g", true},
      {"LOAD /* x */ DATA LOCAL INFILE 'f' INTO TABLE g", true},
      {"LOAD -- x\nDATA LOCAL INFILE 'f' INTO TABLE g", true},
      {"/*!LOAD DATA LOCAL INFILE 'f' INTO TABLE g*/", true},
      {"/*M!100100 LOAD XML LOCAL INFILE 'f' INTO TABLE g */", true},
      {"LOAD /*!*/ DATA LOCAL INFILE 'f' INTO TABLE g", true},
      {"SELECT l FROM g INTO OUTFILE '/tmp/out'", true},
      {"SELECT l INTO DUMPFILE '/tmp/out' FROM g", true},
      {"SELECT 1 /*!50000 INTO OUTFILE '/tmp/out' */", true},
      {"SELECT 1--1 INTO OUTFILE '/tmp/out'", true},
      // Where backslashes do not escape (NO_BACKSLASH_ESCAPES), the string ends early.
      {"SELECT 'a\\' INTO OUTFILE '/tmp/out' -- '", true},
      {"SELECT 'LOAD DATA LOCAL INFILE', \"INTO OUTFILE\", `load data`", false},
      {"SELECT 1 -- LOAD DATA\n", false},
      {"SELECT 1 # INTO OUTFILE", false},
      {"SELECT 1 /* LOAD DATA */", false},
      {"SELECT load, data FROM t", false},
      {"SELECT 1 INTO @outfile", false},
      {"LOAD INDEX INTO CACHE t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stmt);
    EXPECT_EQ(touchesFiles(c.stmt), c.files);
  }
}

std::string root = std::string(kRootMyCnf);
const std::string bob = "/home/bob/.my.cnf";

void setUpBob(Manager& m) {
  ASSERT_TRUE(system::CreateUser("bob", "/bin/sh", "/home/bob"));
  ASSERT_TRUE(m.CreateDatabase("bob", "shop", ""));
  ASSERT_TRUE(m.CreateDatabase("bobby", "x", ""));
  ASSERT_TRUE(m.CreateDatabase("", "shared", "").has_value() ||
              Manager::runSQLRoot("mariadb", "CREATE DATABASE shared"));
  ASSERT_TRUE(m.CreateDBUser("bob", "web", "", "pw-b", {}));
  ASSERT_TRUE(m.Grant("bob_shop", "bob_web", "localhost", "ALL PRIVILEGES"));
  ASSERT_TRUE(Manager::runSQLRoot(
      "mariadb",
      "CREATE TABLE bob_shop.items (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20) NOT "
      "NULL, note TEXT, price INT DEFAULT 5);"
      "INSERT INTO bob_shop.items (name, note) VALUES ('a','x'),('b',NULL),('c','z');"
      "CREATE TABLE bob_shop.nokey (v INT); INSERT INTO bob_shop.nokey VALUES (1);"));
}

// Each result as "rows:<n>" or its message, cut to the length of the wanted prefix.
std::vector<std::string> messages(const std::vector<QueryResult>& rs,
                                  const std::vector<std::string>& want) {
  std::vector<std::string> out;
  for (size_t i = 0; i < rs.size(); ++i) {
    const QueryResult& r = rs[i];
    std::string m = r.Columns ? "rows:" + std::to_string(r.Rows->size()) : r.Message;
    if (i < want.size() && m.starts_with(want[i])) m = want[i];
    out.push_back(m);
  }
  return out;
}

// An account's database users create databases only through the panel, which counts them
// against the plan: a script's CREATE DATABASE within the account's names is refused, while
// tables go on being made in the account's databases, those made later included. Users whose
// pattern grant still carries CREATE lose it with the account's next database.
TEST(StudioMySQL, AccountUsersCreateNoDatabaseOfTheirOwn) {
  testing::WithMariaDB([](Manager& m) {
    setUpBob(m);
    ASSERT_TRUE(Manager::runSQLRoot(
        "mariadb",
        "CREATE USER bob_old@localhost IDENTIFIED BY 'pw-o'; GRANT ALL PRIVILEGES ON "
        "`bob\\_%`.* TO bob_old@localhost;"));
    const std::string old = "/home/bob/old.cnf";
    system::testing::WriteFile(old, "[client]\nuser=bob_old\npassword=pw-o\n", 0600);
    ASSERT_EQ(::chown(old.c_str(), system::Lookup("bob")->UID, system::Lookup("bob")->GID), 0);
    ASSERT_TRUE(m.CreateDatabase("bob", "later", ""));
    for (const std::string& who : {bob, old}) {
      SCOPED_TRACE(who);
      auto r = m.RunScript(who, "", "CREATE DATABASE bob_six; CREATE DATABASE bob_seven");
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_TRUE((*r)[0].Message.starts_with("Error: Access denied")) << (*r)[0].Message;
      for (const char* db : {"bob_shop", "bob_later"}) {
        auto t = m.RunScript(who, db, "CREATE TABLE made (a INT); DROP TABLE made");
        ASSERT_TRUE(t) << t.error().message();
        EXPECT_EQ(messages(*t, {}),
                  (std::vector<std::string>{"OK — 0 row(s) affected", "OK — 0 row(s) affected"}))
            << db;
      }
    }
    auto names = m.Databases("bob");
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 2u);
  });
}

TEST(StudioMySQL, ScriptsListsAndRowsAsTheAccount) {
  testing::WithMariaDB([](Manager& m) {
    setUpBob(m);
    // The account's list is what its grants show; the administrator's is narrowed by scope.
    EXPECT_EQ(m.UIListDatabases(bob, "").value(), std::vector<std::string>{"bob_shop"});
    auto admin = m.UIListDatabases(root, "admin").value();
    EXPECT_EQ(admin, std::vector<std::string>{"shared"});
    EXPECT_EQ(m.UIListDatabases(root, "bob").value(), std::vector<std::string>{"bob_shop"});

    struct Script {
      const char* name;
      std::string sql;
      std::vector<std::string> want;
    } scripts[] = {
        {"a failing statement stops the run",
         "SELECT 1; SELEC 2; SELECT 3",
         {"rows:1", "Error: You have an error in your SQL syntax"}},
        {"statements share one connection",
         "CREATE TEMPORARY TABLE t (a INT); INSERT INTO t VALUES (5); SELECT a FROM t",
         {"OK — 0 row(s) affected", "OK — 1 row(s) affected", "rows:1"}},
        {"a SELECT over several lines shows its rows", "SELECT\n1", {"rows:1"}},
        {"a comment before a SELECT", "-- count\nSELECT COUNT(*) FROM items", {"rows:1"}},
        {"only a comment is sent as it stands", "-- nothing", {"OK — 0 row(s) affected"}},
        {"another account's database", "SELECT * FROM bobby_x.t", {"Error: SELECT command denied"}},
    };
    for (const Script& s : scripts) {
      SCOPED_TRACE(s.name);
      auto r = m.RunScript(bob, "bob_shop", s.sql);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(messages(*r, s.want), s.want);
    }
    EXPECT_EQ(m.RunScript(bob, "", " ;\n ").error().message(), "empty query");
    // An open transaction ends with the script: rolled back.
    ASSERT_TRUE(m.RunScript(bob, "bob_shop", "BEGIN; INSERT INTO items (name) VALUES ('t')"));
    auto count = m.RunScript(bob, "bob_shop", "SELECT COUNT(*) FROM items").value();
    EXPECT_EQ(count[0].Rows->at(0).at(0), "3");
    // A large result keeps the first rows and counts the rest.
    auto big = m.RunScript(bob, "bob_shop", "SELECT seq FROM seq_1_to_12345").value();
    ASSERT_EQ(big.size(), 1u);
    ASSERT_TRUE(big[0].Rows) << big[0].Message;
    EXPECT_EQ(big[0].Rows->size(), kResultRowCap);
    EXPECT_EQ(big[0].Omitted, 12345 - static_cast<int64_t>(kResultRowCap));
    // A 10,000-row, 10-column result of every kind of value comes whole.
    {
      auto r = m.RunScript(bob, "bob_shop",
                           "SELECT seq, seq+1, seq+2, seq*3, MD5(seq), CONCAT('row ', seq), "
                           "seq % 7 = 0, NOW(), seq / 3, NULL FROM seq_1_to_10000");
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_TRUE((*r)[0].Rows) << (*r)[0].Message;
      ASSERT_EQ((*r)[0].Rows->size(), 10000u);
    }
    // The deadline cancels the running statement; later ones are not sent.
    auto start = std::chrono::steady_clock::now();
    auto slow = m.RunScript(bob, "", "SELECT SLEEP(20); SELECT 2", std::chrono::seconds(1)).value();
    // Proves the script's deadline (1 s here): far below the statement's own 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_TRUE(slow[0].Message.starts_with("Error: ") || slow[0].Rows) << slow[0].Message;

    // Browse: pages, sorting, filters.
    auto page = m.Browse(bob, "bob_shop", "items", 0, 0, "name", "DESC", "").value();
    EXPECT_EQ(page.PK, std::vector<std::string>{"id"});
    EXPECT_EQ(page.Total, 3);
    ASSERT_EQ(page.Result.Rows->size(), 3u);
    EXPECT_EQ(page.Result.Rows->at(0).at(1), "c");
    EXPECT_EQ(page.Result.Rows->at(1).at(2), std::nullopt);
    auto second = m.Browse(bob, "bob_shop", "items", 2, 2, "id; DROP", "down", "").value();
    ASSERT_EQ(second.Result.Rows->size(), 1u);
    auto filtered = m.Browse(bob, "bob_shop", "items", 1, 30, "", "", "name <> 'a'").value();
    EXPECT_EQ(filtered.Total, 2);
    EXPECT_FALSE(m.Browse(bob, "bob_shop", "items", 1, 30, "", "", "nosuch = 1"));

    // Row edits (the rolled-back insert took id 4): the server fills defaults and auto-increment;
    // keys are compared as text.
    ASSERT_TRUE(
        m.InsertRow(bob, "bob_shop", "items",
                    {{"id", ""}, {"name", "d"}, {"price", ""}, {"note", "n"}, {"bogus", "1"}},
                    {{"note", true}}));
    auto d =
        m.RunScript(bob, "bob_shop", "SELECT id, price, note FROM items WHERE name='d'").value();
    EXPECT_EQ(d[0].Rows->at(0), (std::vector<Cell>{"5", "5", std::nullopt}));
    EXPECT_EQ(m.InsertRow(bob, "bob_shop", "items", {{"bogus", "1"}}, {}).error().message(),
              "no columns");
    ASSERT_TRUE(m.UpdateRow(bob, "bob_shop", "items", {{"name", "e"}, {"note", ""}},
                            {{"note", true}}, {{"id", "1"}}));
    EXPECT_EQ(m.UpdateRow(bob, "bob_shop", "items", {{"name", "x"}}, {}, {{"nosuch", "1"}})
                  .error()
                  .message(),
              "nothing to update / missing key");
    ASSERT_TRUE(m.DeleteRow(bob, "bob_shop", "items", {{"id", "2"}}));
    EXPECT_EQ(m.DeleteRow(bob, "bob_shop", "items", {}).error().message(), "missing key");
    auto rows =
        m.RunScript(bob, "bob_shop", "SELECT id, name, note FROM items ORDER BY id").value();
    EXPECT_EQ(*rows[0].Rows,
              (std::vector<std::vector<Cell>>{
                  {"1", "e", std::nullopt}, {"3", "c", "z"}, {"5", "d", std::nullopt}}));

    auto tables = m.UIListTables(bob, "bob_shop").value();
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].Name, "items");
    EXPECT_EQ(tables[0].Rows, 3);
    auto [cols, idx] = m.Structure(bob, "bob_shop", "items").value();
    ASSERT_EQ(cols.size(), 4u);
    EXPECT_EQ(cols[0].Extra, "auto_increment");
    EXPECT_EQ(cols[3].Default, "5");
    ASSERT_EQ(idx.size(), 1u);
    EXPECT_TRUE(idx[0].Unique);
    EXPECT_EQ(m.Schema(bob, "bob_shop").value().at("items").size(), 4u);
    EXPECT_EQ(m.FKOptions(bob, "bob_shop", "items", "name").value().size(), 3u);
    EXPECT_EQ(m.FKOptions(bob, "bob_shop", "it`ems", "name").error().message(),
              "invalid reference");
  });
}

// The studio's connections are root's process: no file of the host reaches a statement, as an
// account or as the administrator acting for one.
TEST(StudioMySQL, NoFileReachesAStatement) {
  testing::WithMariaDB([](Manager& m) {
    setUpBob(m);
    WriteFile("/etc/panel-test-secret", "root-only line\n", 0600);
    // The server would take LOCAL files: only the client's refusal stands between.
    auto on = m.RunScript(root, "", "SELECT @@local_infile").value();
    ASSERT_EQ(on[0].Rows->at(0).at(0), "1");
    for (const std::string& who : {bob, root}) {
      SCOPED_TRACE(who);
      // The attack as it was sent: the script stops at the refused statement.
      auto r = m.RunScript(who, "bob_shop",
                           "CREATE TABLE g (l TEXT); LOAD DATA LOCAL INFILE '/root/.my.cnf' "
                           "INTO TABLE g; SELECT l FROM g");
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(r->size(), 2u);
      EXPECT_EQ((*r)[1].Message, "Error: " + std::string(kFileStatement));
      for (const std::string& stmt :
           {std::string("LOAD DATA LOCAL INFILE '/etc/shadow' INTO TABLE g"),
            std::string("LOAD XML LOCAL INFILE '/etc/panel-test-secret' INTO TABLE g"),
            std::string("load data local infile '/etc/panel-test-secret' into table g"),
            std::string("/*!LOAD DATA LOCAL INFILE '/root/.my.cnf' INTO TABLE g */"),
            std::string("SELECT 'x' INTO OUTFILE '/tmp/studio-out'"),
            std::string("SELECT 'x' INTO DUMPFILE '/tmp/studio-out'")}) {
        SCOPED_TRACE(stmt);
        auto one = m.RunScript(who, "bob_shop", stmt).value();
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0].Message, "Error: " + std::string(kFileStatement));
      }
      // Sent past the studio's check on the studio's own connection, and on the panel's root
      // connection: the client does not hand out the file.
      auto c = openAs(who);
      ASSERT_TRUE(c) << c.error().message();
      ASSERT_TRUE((*c)->Exec("USE bob_shop"));
      for (const char* stmt : {"LOAD DATA LOCAL INFILE '/root/.my.cnf' INTO TABLE g",
                               "LOAD XML LOCAL INFILE '/etc/panel-test-secret' INTO TABLE g"}) {
        SCOPED_TRACE(stmt);
        EXPECT_FALSE((*c)->Exec(stmt));
      }
      auto rows = (*c)->Query("SELECT COUNT(*) FROM g").value();
      EXPECT_EQ(rows.Rows->at(0).at(0), "0");
      ASSERT_TRUE((*c)->Exec("DROP TABLE g"));
    }
    auto rootConn = open();
    ASSERT_TRUE(rootConn);
    ASSERT_TRUE((*rootConn)->Exec("CREATE TABLE bob_shop.h (l TEXT)"));
    EXPECT_FALSE((*rootConn)->Exec("LOAD DATA LOCAL INFILE '/root/.my.cnf' INTO TABLE bob_shop.h"));
    EXPECT_EQ((*rootConn)->Query("SELECT COUNT(*) FROM bob_shop.h").value().at(0).at(0), "0");
    // A browse filter is no way around: it may not end the panel's statement with a file.
    for (const std::string& who : {bob, root}) {
      auto b =
          m.Browse(who, "bob_shop", "items", 1, 30, "", "", "1 INTO OUTFILE '/tmp/studio-out' -- ");
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(), kFileStatement);
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/studio-out"));
  });
}

TEST(StudioMySQL, ObjectsProcessesRelationsAndGrants) {
  testing::WithMariaDB([](Manager& m) {
    setUpBob(m);
    ASSERT_TRUE(Manager::runSQLRoot(
        "mariadb",
        "CREATE TABLE bob_shop.orders (id INT PRIMARY KEY, item INT, FOREIGN KEY (item) "
        "REFERENCES bob_shop.items (id));"
        "CREATE VIEW bob_shop.cheap AS SELECT name FROM bob_shop.items WHERE price < 10;"
        "CREATE TRIGGER bob_shop.stamp BEFORE INSERT ON bob_shop.orders FOR EACH ROW SET "
        "NEW.item = NEW.item;"));
    // Kinds without objects are left out.
    auto objects = m.UIObjects(bob, "bob_shop").value();
    EXPECT_EQ(objects, (std::map<std::string, std::vector<std::string>>{{"triggers", {"stamp"}},
                                                                        {"views", {"cheap"}}}));
    struct DDL {
      std::string kind, name, want;  // want: a part of the statement, or of the error
      bool ok;
    } ddls[] = {
        {"views", "cheap", "VIEW `bob_shop`.`cheap` AS select", true},
        {"triggers", "stamp", "CREATE DEFINER", true},
        {"view", "cheap", "unknown object kind \"view\"", false},
        {"procedures", "nosuch", "does not exist", false},
    };
    for (const DDL& d : ddls) {
      SCOPED_TRACE(d.kind + " " + d.name);
      auto r = m.UIObjectDDL(bob, "bob_shop", d.kind, d.name);
      ASSERT_EQ(r.has_value(), d.ok);
      EXPECT_NE((d.ok ? *r : r.error().message()).find(d.want), std::string::npos)
          << (d.ok ? *r : r.error().message());
    }
    auto [tables, rels] = m.UIRelations(bob, "bob_shop").value();
    EXPECT_EQ(tables, (std::vector<std::string>{"items", "nokey", "orders"}));
    ASSERT_EQ(rels.size(), 1u);
    EXPECT_EQ(rels[0].RefTable, "items");
    // bob's user sees only its own connection; killing another's is the server's refusal. The
    // server ends the connections of the steps above after they close, so an earlier one may
    // still be listed for a moment.
    auto procs = m.UIProcesses(bob).value();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         procs.size() > 1 && std::chrono::steady_clock::now() < until;
         procs = m.UIProcesses(bob).value())
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(procs.size(), 1u);
    EXPECT_EQ(procs[0].User, "bob_web");
    auto rootProcs = m.UIProcesses(root).value();
    std::string rootID;
    for (const UIProcess& p : rootProcs)
      if (p.User == "root") rootID = p.ID;
    ASSERT_FALSE(rootID.empty());
    for (const char* bad : {"12a", "-1", ""}) {
      SCOPED_TRACE(bad);
      EXPECT_EQ(m.UIKill(bob, bad).error().message(), "invalid process id");
    }
    EXPECT_FALSE(m.UIKill(bob, rootID));
    auto grants = m.UIGrants(bob).value();
    ASSERT_GE(grants.size(), 2u);
    EXPECT_TRUE(grants[0].starts_with("GRANT USAGE ON *.* TO `bob_web`@`localhost`")) << grants[0];
    EXPECT_TRUE(std::any_of(grants.begin(), grants.end(), [](const std::string& g) {
      return g.find("ON `bob_shop`.* TO `bob_web`") != std::string::npos;
    }));
    EXPECT_NE(m.ShowCreate(bob, "bob_shop", "items").value().find("CREATE TABLE `items`"),
              std::string::npos);
    auto engines = m.Engines(bob);
    EXPECT_NE(std::find(engines.begin(), engines.end(), "InnoDB"), engines.end());
    EXPECT_EQ(m.Engines("/home/nobody/.my.cnf"), (std::vector<std::string>{"InnoDB", "MyISAM"}));
  });
}

// The one cell of a script's one row, or its message.
std::string cellOf(const Manager& m, const std::string& identity, const std::string& sql,
                   const std::string& database = "bob_shop") {
  auto r = m.RunScript(identity, database, sql);
  if (!r) return "FAILED: " + r.error().message();
  const QueryResult& last = r->back();
  if (!last.Rows || last.Rows->empty()) return last.Message;
  return last.Rows->front().front().value_or("NULL");
}

// A script runs on a connection kept from the last script of the same account, database user
// and password alone, its session reset in between; a password changed or a user dropped
// through the panel closes that user's kept connections, which the server would let go on.
TEST(StudioMySQL, AKeptConnectionServesItsOwnIdentityAlone) {
  testing::WithMariaDB([](Manager& m) {
    setUpBob(m);
    auto bobIDs = system::Lookup("bob").value();
    ASSERT_TRUE(system::CreateUser("ann", "/bin/sh", "/home/ann"));
    ASSERT_TRUE(m.CreateDatabase("ann", "wiki", ""));
    ASSERT_TRUE(m.CreateDBUser("ann", "web", "", "pw-a", {}));
    ASSERT_TRUE(m.CreateDBUser("bob", "ro", "", "pw-r", {}));
    const std::string ann = "/home/ann/.my.cnf";
    // bob's identity file naming user with password, owned by bob.
    auto bobNames = [&](const std::string& user, const std::string& password) {
      WriteFile(bob, "[client]\nuser=" + user + "\npassword=" + password + "\n", 0600);
      ASSERT_EQ(
          ::chown(bob.c_str(), static_cast<uid_t>(bobIDs.UID), static_cast<gid_t>(bobIDs.GID)), 0);
    };
    bobNames("bob_web", "pw-b");
    const std::string id = "SELECT CONNECTION_ID()";
    std::string kept = cellOf(m, bob, id);
    EXPECT_EQ(cellOf(m, bob, id), kept) << "bob's connection was not kept";

    // What one script leaves in its session the next does not find.
    EXPECT_EQ(cellOf(m, bob, "SET @left = 'x'; SELECT GET_LOCK('bob_lock', 0)"), "1");
    EXPECT_EQ(cellOf(m, bob, "SELECT @left"), "NULL");
    EXPECT_EQ(cellOf(m, root, "SELECT IS_FREE_LOCK('bob_lock')", ""), "1");
    EXPECT_EQ(cellOf(m, bob, "CREATE TEMPORARY TABLE t (a INT); SELECT COUNT(*) FROM t"), "0");
    EXPECT_EQ(cellOf(m, bob, "CREATE TEMPORARY TABLE t (a INT); SELECT COUNT(*) FROM t"), "0");
    EXPECT_EQ(cellOf(m, bob, id), kept);

    struct Case {
      const char* name;
      std::function<void()> change;
      std::string identity, database, user;  // user: who the script runs as; empty: refused
    } cases[] = {
        {"another account", [] {}, ann, "ann_wiki", "ann_web@localhost"},
        {"another user of the account", [&] { bobNames("bob_ro", "pw-r"); }, bob, "bob_shop",
         "bob_ro@localhost"},
        {"the same user with another password", [&] { bobNames("bob_web", "guess"); }, bob,
         "bob_shop", ""},
        {"the password changed through the panel",
         [&] {
           bobNames("bob_web", "pw-b");
           ASSERT_EQ(cellOf(m, bob, id), kept);
           ASSERT_TRUE(m.SetDBUserPassword("bob_web", "localhost", "pw-new"));
           bobNames("bob_web", "pw-b");  // as the file was before
         },
         bob, "bob_shop", ""},
        {"the user dropped through the panel",
         [&] {
           ASSERT_TRUE(m.SetDBUserPassword("bob_web", "localhost", "pw-b"));
           kept = cellOf(m, bob, id);
           ASSERT_EQ(cellOf(m, bob, id), kept);
           ASSERT_TRUE(m.DropDBUser("bob_web", "localhost"));
         },
         bob, "bob_shop", ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.change();
      std::string who = cellOf(m, c.identity, "SELECT CURRENT_USER()", c.database);
      if (c.user.empty()) {
        EXPECT_TRUE(who.starts_with("FAILED: Access denied")) << who;
        continue;
      }
      EXPECT_EQ(who, c.user);
      EXPECT_NE(cellOf(m, c.identity, id, c.database), kept);
    }
  });
}

// A kept connection's next script in the database it uses sends no statement to choose it; one
// that left it in another database, or in none, has its database chosen again.
TEST(StudioMySQL, AKeptConnectionUsesItsScriptsDatabase) {
  testing::WithMariaDB([](Manager& m) {
    setUpBob(m);
    auto questions = [] {
      auto out = Manager::runSQLRoot("mariadb", "SHOW GLOBAL STATUS LIKE 'Questions'");
      return out ? int64_t{std::atoll(out->substr(out->find('\t') + 1).c_str())} : int64_t{-1};
    };
    const int64_t first = questions();
    const int64_t counting = questions() - first;  // what each count itself adds
    auto sent = [&](const std::string& sql, const std::string& database) {
      int64_t before = questions();
      std::string cell = cellOf(m, root, sql, database);
      return std::pair<std::string, int64_t>{cell, questions() - before - counting};
    };
    // The first script opens the connection and chooses its database; the next, on it kept,
    // sends one statement fewer.
    auto opened = sent("SELECT DATABASE()", "bob_shop");
    ASSERT_EQ(opened.first, "bob_shop");
    EXPECT_EQ(sent("SELECT DATABASE()", "bob_shop"),
              (std::pair<std::string, int64_t>{"bob_shop", opened.second - 1}));
    struct Case {
      const char* name;
      std::string script, database;  // what runs, then a script in bob_shop
    } cases[] = {
        {"a script of another database", "SELECT 1", "shared"},
        {"a script that changes database", "USE shared", "bob_shop"},
        {"a script that changes it in a comment the server runs", "/*!40000 USE shared */",
         "bob_shop"},
        {"a script that drops the database in use",
         "CREATE DATABASE bob_tmp; USE bob_tmp; DROP DATABASE bob_tmp", "bob_shop"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      cellOf(m, root, c.script, c.database);
      EXPECT_EQ(cellOf(m, root, "SELECT DATABASE()", "bob_shop"), "bob_shop");
    }
  });
}

// A script's deadline cancels that script's statement alone, whichever deadline is due first and
// whatever ran before on its connection; a script that ended in time is not cancelled later on
// the connection it was kept on.
TEST(StudioMySQL, ADeadlineCancelsItsOwnScriptAlone) {
  testing::WithMariaDB([](Manager& m) {
    setUpBob(m);
    using std::chrono::seconds;
    const std::string kCancelled =
        "Error: Query execution was interrupted (the script ran out of its time)";
    auto sleep = [&](int s, seconds deadline) {
      auto r = m.RunScript(root, "bob_shop", "SELECT SLEEP(" + std::to_string(s) + ")", deadline);
      if (!r) return "FAILED: " + r.error().message();
      return r->back().Rows ? r->back().Rows->at(0).at(0).value_or("NULL") : r->back().Message;
    };
    const std::string id = cellOf(m, root, "SELECT CONNECTION_ID()");
    struct Case {
      const char* name;
      int sleeps;
      seconds deadline;
      std::string want;
    } cases[] = {
        {"a script that ends in time", 0, seconds(1), "0"},
        {"the next on its kept connection once that deadline has passed", 2, seconds(30), "0"},
        {"a script past its deadline", 20, seconds(1), kCancelled},
        {"the next script after the cancel", 0, seconds(30), "0"},
    };
    // A script that ran out of its deadline answers the cancel's error; one that the cancel
    // missed would answer its sleep's "0", so the answers show which deadline held.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(sleep(c.sleeps, c.deadline), c.want);
    }
    EXPECT_NE(cellOf(m, root, "SELECT CONNECTION_ID()"), id)
        << "a cancelled script's connection was kept";

    // Two scripts at once: the later one's earlier deadline is watched as soon as it starts.
    std::string patient, hasty;
    std::thread first([&] { patient = sleep(3, seconds(30)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Its cancel shows its own deadline held: watched only from the patient one's 30 s, its 20 s
    // sleep would have ended first and answered "0".
    hasty = sleep(20, seconds(1));
    first.join();
    EXPECT_EQ(hasty, kCancelled);
    EXPECT_EQ(patient, "0");
  });
}

// What a script sends beside its statements: a new connection's log-in and the reset that ends
// the script; on a kept connection that reset alone (its soundness is told by its socket).
TEST(StudioMySQL, AScriptSendsItsStatementsAndNoMore) {
  testing::WithMariaDB([](Manager& m) {
    setUpBob(m);
    auto status = [](const char* name) {
      auto out =
          Manager::runSQLRoot("mariadb", std::string("SHOW GLOBAL STATUS LIKE '") + name + "'");
      return out ? int64_t{std::atoll(out->substr(out->find('\t') + 1).c_str())} : int64_t{-1};
    };
    struct Sent {
      int64_t admin, selects;
      bool operator==(const Sent&) const = default;
    };
    auto now = [&] { return Sent{status("Com_admin_commands"), status("Com_select")}; };
    const Sent first = now(), second = now();
    const Sent counting{second.admin - first.admin, second.selects - first.selects};
    struct Case {
      const char* name;
      std::string database;
      Sent want;
    } cases[] = {
        {"a script of a database, on a new connection", "bob_shop", {1, 1}},
        {"a script of no database, always on a new connection", "", {1, 1}},
        {"the next script, on the kept connection", "bob_shop", {1, 1}},
        {"the one after", "bob_shop", {1, 1}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Sent before = now();
      ASSERT_EQ(cellOf(m, root, "SELECT 7", c.database), "7");
      Sent after = now();
      EXPECT_EQ(after.admin - before.admin - counting.admin, c.want.admin);
      EXPECT_EQ(after.selects - before.selects - counting.selects, c.want.selects);
    }
  });
}

// A kept connection that the server ended while it was idle is not lent: the next script runs on
// a new one and answers, whoever ended it and however.
TEST(StudioMySQL, AKeptConnectionTheServerEndedIsNotLent) {
  testing::WithMariaDB([](Manager& m) {
    setUpBob(m);
    const std::string id = "SELECT CONNECTION_ID()";
    auto alive = [](const std::string& conn) {
      auto out = Manager::runSQLRoot(
          "mariadb", "SELECT COUNT(*) FROM information_schema.processlist WHERE id = " + conn);
      return !out || *out != "0\n";
    };
    auto kill = [](const std::string& conn) {
      ASSERT_TRUE(Manager::runSQLRoot("mariadb", "KILL " + conn));
    };
    struct Case {
      const char* name;
      std::string identity;
      std::function<void()> before;  // before the connection is opened
      std::function<void(const std::string& conn)> end;
    } cases[] = {
        {"killed by the administrator", root, [] {}, kill},
        {"killed by its own user", bob, [] {},
         [&](const std::string& conn) {
           auto r = m.RunScript(bob, "", "KILL " + conn);
           ASSERT_TRUE(r) << r.error().message();
           EXPECT_EQ(r->back().Message, "OK — 0 row(s) affected");
         }},
        {"past the server's idle time-out", root,
         [] {
           ASSERT_TRUE(Manager::runSQLRoot("mariadb", "SET GLOBAL wait_timeout = 3"));
           dropKeptAs("root");  // opened with the time-out before
         },
         [](const std::string&) {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.before();
      std::string kept = cellOf(m, c.identity, id);
      ASSERT_EQ(cellOf(m, c.identity, id), kept) << "the connection was not kept";
      c.end(kept);
      while (alive(kept)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string next = cellOf(m, c.identity, id);
      EXPECT_FALSE(next.starts_with("FAILED") || next.starts_with("Error")) << next;
      EXPECT_NE(next, kept);
    }
    ASSERT_TRUE(Manager::runSQLRoot("mariadb", "SET GLOBAL wait_timeout = DEFAULT"));
  });
}

TEST(StudioMySQL, IdentitiesThatActBeyondTheAccountAreRefused) {
  testing::WithMariaDB([](Manager& m) {
    setUpBob(m);
    auto uid = system::Lookup("bob").value();
    // A link to the root credentials counts as no identity file.
    ASSERT_EQ(::rename(bob.c_str(), "/home/bob/my.cnf"), 0);
    ASSERT_EQ(::symlink("/root/.my.cnf", bob.c_str()), 0);
    EXPECT_EQ(m.UIListDatabases(bob, "").error().message(), kNoCredentials);
    ASSERT_EQ(::unlink(bob.c_str()), 0);
    EXPECT_EQ(m.RunScript(bob, "", "SELECT 1").error().message(), kNoCredentials);
    // The panel connects as the system user root: a file of bob's naming the server's root
    // (whose socket login needs no password) or another account's user is refused.
    for (const char* user : {"root", "ann_web", "bobby_x"}) {
      SCOPED_TRACE(user);
      WriteFile(bob, std::string("[client]\nuser=") + user + "\npassword=\n", 0600);
      ASSERT_EQ(::chown(bob.c_str(), static_cast<uid_t>(uid.UID), static_cast<gid_t>(uid.GID)), 0);
      auto r = m.UIListDatabases(bob, "");
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("not one of account bob"), std::string::npos);
    }
  });
}

}  // namespace
}  // namespace panel::db
