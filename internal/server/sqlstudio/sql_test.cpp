/*
 * Drives the panel's SQL routes with HTTP requests sent as the account bob or as the
 * administrator, and compares the replies with fixed JSON, text or bytes. Most tests hand a lambda
 * to withStudio, which brings up a MariaDB in a sandbox, sets root's password, builds a
 * StudioPanel and passes it in. Inside one lambda the requests share the same tables, so a later
 * check often counts rows that an earlier step left behind. The first test needs no server: it
 * feeds one list of calls to two result sinks and compares their text. The last two cover a panel
 * without a database server and the choice of credentials file.
 */
#include "internal/server/sqlstudio/sql.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/sqlstudio/export_testing.h"
#include "internal/server/sqlstudio/sql_api.h"
#include "internal/server/sqlstudio/studio_json.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"

namespace panel::server {
namespace {

using json = nlohmann::json;
using servertest::Panel;
using servertest::Reply;
using system::testing::ReadText;
using system::testing::WriteFile;

// The results written as they are read are those written from the held results, byte for
// byte, whatever a script's statements give: rows with NULLs and text to escape, a statement
// without rows, rows past the cap, a statement that fails part way through its rows.
TEST(SQLResultWriter, WritesWhatTheHeldResultsWrite) {
  using Cells = std::vector<db::CellView>;
  // One call on a ResultSink. The kind picks the method, and only that method's arguments are
  // read: columns for kColumns, cells for kRow, the last three for kEnd. The defaults let a case
  // name just the fields its call takes.
  struct Step {
    enum { kColumns, kRow, kEnd, kDrop } kind;
    std::vector<std::string> columns = {};
    Cells cells = {};
    int64_t affected = 0;
    std::string message = {};
    int64_t omitted = 0;
  };
  // Steps follow the order a sink expects: a statement with rows is Columns, its Rows, then End;
  // one without rows is End alone. After a kDrop the next kEnd writes a result without rows, which
  // is how a statement that failed part way reports its error.
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"no statement", {}},
      {"rows with NULLs and markup",
       {{.kind = Step::kColumns, .columns = {"id", "note"}},
        {.kind = Step::kRow, .cells = {"1", std::nullopt}},
        {.kind = Step::kRow, .cells = {"2", "\"<b>\" & \\ \n é"}},
        {.kind = Step::kEnd}}},
      {"no rows, then a statement without rows",
       {{.kind = Step::kColumns, .columns = {"x"}},
        {.kind = Step::kEnd},
        {.kind = Step::kEnd, .affected = 3, .message = "OK — 3 row(s) affected"}}},
      {"rows past the cap",
       {{.kind = Step::kColumns, .columns = {"seq"}},
        {.kind = Step::kRow, .cells = {"1"}},
        {.kind = Step::kEnd, .omitted = 7}}},
      {"a statement failing part way through its rows",
       {{.kind = Step::kEnd, .affected = 1, .message = "OK — 1 row(s) affected"},
        {.kind = Step::kColumns, .columns = {"a"}},
        {.kind = Step::kRow, .cells = {"1"}},
        {.kind = Step::kDrop},
        {.kind = Step::kEnd, .message = "Error: Subquery returns more than 1 row"}}},
      {"the first statement failing part way",
       {{.kind = Step::kColumns, .columns = {"a"}},
        {.kind = Step::kRow, .cells = {"1"}},
        {.kind = Step::kDrop},
        {.kind = Step::kEnd, .message = "Error: lost"}}},
  };
  // The two failing cases check the writer's comma count. With one result finished, Columns writes
  // a comma and counts 2; Drop cuts back to before that comma and counts 1, so the error's End
  // writes the comma once. When the first statement fails, the count returns to 0 and the error
  // gets no comma.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::ResultList held;
    std::string streamed;
    studiojson::ResultWriter writer(streamed);
    // Both sinks receive the same calls through the base class, so any difference in the text
    // comes from the sinks and not from the input.
    for (db::ResultSink* sink : std::initializer_list<db::ResultSink*>{&held, &writer}) {
      for (const Step& s : c.steps) {
        switch (s.kind) {
          case Step::kColumns:
            sink->Columns(s.columns);
            break;
          case Step::kRow:
            sink->Row(s.cells);
            break;
          case Step::kEnd:
            sink->End(s.affected, s.message, s.omitted);
            break;
          case Step::kDrop:
            sink->Drop();
            break;
        }
      }
    }
    // appendResult writes no separators, so the commas are added here, as the writer adds them
    // itself when it begins a result.
    std::string want;
    for (size_t i = 0; i < held.results.size(); ++i) {
      if (i) want += ',';
      studiojson::appendResult(want, held.results[i]);
    }
    // This also shows that the writer gave back its spare room: while rows are open its string is
    // longer than the text, and leftover bytes would make the two differ.
    EXPECT_EQ(streamed, want);
    // The writer leaves the enclosing brackets to its caller, so they are added before parsing.
    // With no statement the text is empty and "[]" is parsed.
    EXPECT_FALSE(base::ParseJSONText("[" + streamed + "]", false).is_discarded()) << streamed;
  }
}

// A panel over a running MariaDB with the account bob (system user, bob_shop, the database user
// bob_web in ~bob/.my.cnf), the account ann with ann_shop, and an administrator.
struct StudioPanel {
  // Must stay the first member: the cookies below are made by calls on p, and members are
  // initialised in the order they are declared.
  Panel p;
  std::string admin = p.Cookie("root", "admin");
  std::string bob = p.Cookie("bob", "user");

  // Needs a running server and root's credentials file, which withStudio prepares first. The
  // checks are EXPECT because the fatal ASSERT macros return from the function and can't be used
  // in a constructor.
  StudioPanel() {
    for (const char* u : {"bob", "ann"}) {
      EXPECT_TRUE(system::CreateUser(u, "/bin/sh", std::string("/home/") + u));
      p.AddAccount(u);
      // The account's name becomes the prefix, so "shop" gives bob_shop and ann_shop.
      EXPECT_TRUE(p.srv->mysql->CreateDatabase(u, "shop", ""));
    }
    // WithoutAServer saves no such record, and there the API answers that no SQL server is
    // installed.
    db::Record rec{"mariadb", "mariadb", "", "mariadb", base::Time::Now()};
    EXPECT_TRUE(state::Save(*p.srv->store, "db", "server", rec));
    // "web" becomes bob_web. The grant that follows covers bob_shop alone, so what bob is refused
    // in ann_shop or mysql.user is refused by the server's own rights.
    EXPECT_TRUE(p.srv->mysql->CreateDBUser("bob", "web", "", "pw-b", {}));
    EXPECT_TRUE(p.srv->mysql->Grant("bob_shop", "bob_web", "localhost", "ALL PRIVILEGES"));
    // Later checks count on these values: items starts with three rows, and the single 42 in
    // ann_shop.secret must still be there after bob's attempts to reach it.
    EXPECT_TRUE(db::Manager::runSQLRoot(
        "mariadb",
        "CREATE TABLE bob_shop.items (id INT PRIMARY KEY, name VARCHAR(20));"
        "INSERT INTO bob_shop.items VALUES (1,'a'),(2,'b'),(3,'c');"
        "CREATE TABLE ann_shop.secret (v INT); INSERT INTO ann_shop.secret VALUES (42);"));
  }
  // Status 200 is expected for failures too, since the API reports those as an "error" member.
  // Requests that should give another status call p.Do themselves.
  json Get(const std::string& cookie, const std::string& path) {
    Reply r = p.Do("GET", path, {"-H", "Cookie: " + cookie});
    EXPECT_EQ(r.status, 200) << path;
    return base::ParseJSONText(r.body, false);
  }
  // The operation is appended to the path as it stands, so it may carry a query string such as
  // "query?user=bob". The CSRF token is the one belonging to the same cookie.
  json Post(const std::string& cookie, const std::string& op, const json& body) {
    Reply r = p.Do("POST", "/app/sql/" + op,
                   {"-H", "Cookie: " + cookie, "-H", "X-CSRF-Token: " + p.CSRF(cookie), "-H",
                    "Content-Type: application/json", "--data-binary", body.dump()});
    EXPECT_EQ(r.status, 200) << op << " " << r.body;
    return base::ParseJSONText(r.body, false);
  }
};

// The skip returns from this function only, so a test should do all its work inside body and
// nothing after the call.
void withStudio(const std::function<void(StudioPanel&)>& body) {
  if (!db::testing::HaveMariaDB()) GTEST_SKIP() << "mariadb-server is not installed";
  system::testing::InSandbox(
      [&] {
        db::testing::MountServerDirs();
        // A failed ASSERT returns from this lambda, so body is not run against a server that did
        // not start.
        ASSERT_TRUE(db::testing::StartMariaDB()) << ReadText("/run/mysqld/error.log");
        std::string pw = db::generateRootPassword();
        base::NullWriter log;
        // Root gets its password over the socket before the credentials file exists. The file
        // written next must hold the same password, and both must be in place before StudioPanel
        // connects as root.
        ASSERT_TRUE(db::Manager::runSQLSocket(
            log, "mariadb", "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + pw + "';"));
        WriteFile(std::string(db::kRootMyCnf), db::rootMyCnf(pw), 0600);
        StudioPanel sp;
        body(sp);
      },
      true);
}

// Each result as "rows:<n>", "Error: " or the first eight bytes of its message.
std::vector<std::string> resultSummary(const json& reply) {
  std::vector<std::string> out;
  // A reply such as {"error": ...} has no results; returning its whole text makes the failed
  // comparison show what came back.
  if (!reply.contains("results")) return {"no results: " + reply.dump()};
  for (const json& r : reply["results"]) {
    std::string m = r["message"].get<std::string>();
    // An empty row array still counts as rows and gives "rows:0"; only null rows lead to the
    // message. The dash in "OK — 3 row(s) affected" takes three bytes, so eight bytes end after
    // the first digit: "OK — 3". A count of 12 would read "OK — 1". Errors keep only their prefix,
    // so the server's wording does not matter.
    out.push_back(r["rows"].is_array()       ? "rows:" + std::to_string(r["rows"].size())
                  : m.starts_with("Error: ") ? "Error: "
                                             : m.substr(0, 8));
  }
  return out;
}

// The attacks on the studio as they were sent, as the account and as the administrator acting
// for it: no byte of a root-only file comes back, and an administrator's import of root's
// stored code into bob_shop gives bob nothing of mysql.user.
TEST(SQLAPITest, NoFileAndNoRootDefinerReachTheAccount) {
  withStudio([](StudioPanel& t) {
    const std::string attack =
        "CREATE TABLE g (l TEXT); LOAD DATA LOCAL INFILE '/root/.my.cnf' INTO TABLE g; SELECT l "
        "FROM g";
    // Each identity starts without the table g: the DROP at the end of a round lets the script's
    // CREATE TABLE succeed again in the next.
    for (const std::string& who : {t.bob, t.admin}) {
      for (const std::string& sql :
           {attack, std::string("LOAD DATA LOCAL INFILE '/etc/shadow' INTO TABLE g"),
            std::string("LOAD XML LOCAL INFILE '/root/.my.cnf' INTO TABLE g"),
            std::string("SELECT l FROM g INTO OUTFILE '/tmp/studio-outfile'")}) {
        SCOPED_TRACE(sql);
        // The administrator names the account to act for in the query string; bob's own requests
        // need no name.
        std::string path = who == t.admin ? "query?user=bob" : "query";
        json r = t.Post(who, path, {{"db", "bob_shop"}, {"sql", sql}});
        ASSERT_TRUE(r.contains("results")) << r;
        // The last result is checked because the first script gets as far as creating g before it
        // is refused.
        EXPECT_EQ(r["results"].back()["message"], "Error: " + std::string(db::kFileStatement));
        EXPECT_EQ(r.dump().find("password"), std::string::npos) << r;
      }
      // The DROP succeeds only if g exists, which shows that CREATE TABLE ran and that the refusal
      // came at the LOAD statement.
      json drop = t.Post(who, "query", {{"db", "bob_shop"}, {"sql", "DROP TABLE g"}});
      EXPECT_EQ(resultSummary(drop), std::vector<std::string>{"OK — 0"});
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/studio-outfile"));

    // A procedure with SQL SECURITY DEFINER runs with its definer's rights. If root stayed the
    // definer, bob's CALL would read mysql.user.
    std::string dump = t.p.tmp / "definer.sql";
    WriteFile(dump,
              "DELIMITER ;;\nCREATE DEFINER=`root`@`localhost` PROCEDURE p1() SQL SECURITY "
              "DEFINER SELECT user, password FROM mysql.user ;;\nDELIMITER ;\n",
              0644);
    Reply up = t.p.Do("POST", "/app/sql/import?user=bob",
                      {"-H", "Cookie: " + t.admin, "-H", "X-CSRF-Token: " + t.p.CSRF(t.admin), "-F",
                       "db=bob_shop", "-F", "file=@" + dump});
    // The import itself succeeds, so the protection has to show in the call below: bob_web has
    // rights on bob_shop only, and the SELECT inside p1 must fail.
    EXPECT_EQ(base::ParseJSONText(up.body, false), base::ParseJSONText(R"({"ok":true})"))
        << up.body;
    json call = t.Post(t.bob, "query", {{"db", "bob_shop"}, {"sql", "CALL p1()"}});
    EXPECT_EQ(resultSummary(call), std::vector<std::string>{"Error: "}) << call;
    EXPECT_EQ(call.dump().find("root"), std::string::npos) << call;
  });
}

// The steps build on each other. The table items starts as 1 a, 2 b, 3 c; the edit turns row 2
// into B, the delete removes row 1, and the export then carries the two rows that the count after
// the import expects. Moving a step changes the numbers expected further down.
TEST(SQLAPITest, TheAccountWorksWithItsOwnIdentityOnly) {
  withStudio([](StudioPanel& t) {
    EXPECT_EQ(t.Get(t.bob, "/app/sql/dbs"), base::ParseJSONText(R"({"dbs":["bob_shop"]})"));
    // The administrator's "user" narrows the list; for an account it is ignored.
    EXPECT_EQ(t.Get(t.admin, "/app/sql/dbs?user=ann"),
              base::ParseJSONText(R"({"dbs":["ann_shop"]})"));
    EXPECT_EQ(t.Get(t.bob, "/app/sql/dbs?user=ann"),
              base::ParseJSONText(R"({"dbs":["bob_shop"]})"));
    EXPECT_EQ(t.Get(t.bob, "/app/sql/users"), base::ParseJSONText(R"({"users":[]})"));

    // The scripts run in this order on the same tables: the last one looks for row 9, which the
    // one before it inserted without a COMMIT.
    struct Query {
      const char* name;
      std::string db, sql;
      std::vector<std::string> want;
    } queries[] = {
        {"a failing statement stops the script",
         "bob_shop",
         "SELECT 1; SELEC 2; SELECT 3",
         {"rows:1", "Error: "}},
        {"a statement failing after its first rows leaves none of them",
         "bob_shop",
         "SELECT 1; SELECT id, (SELECT v FROM (SELECT 1 v UNION ALL SELECT 2) s WHERE i.id = 3) "
         "FROM items i ORDER BY id; SELECT 3",
         {"rows:1", "Error: "}},
        {"another account's data", "", "SELECT * FROM ann_shop.secret", {"Error: "}},
        {"a transaction left open is rolled back",
         "bob_shop",
         "BEGIN; INSERT INTO items VALUES (9,'z')",
         {"OK — 0", "OK — 1"}},
        {"nothing of it stays", "bob_shop", "SELECT * FROM items WHERE id = 9", {"rows:0"}},
    };
    // In the second script the subquery yields nothing for ids 1 and 2 but two rows for id 3, so
    // the error comes after two rows were already read. The summary then holds SELECT 1 and the
    // error, with no rows of the failed statement and no SELECT 3.
    for (const Query& q : queries) {
      SCOPED_TRACE(q.name);
      EXPECT_EQ(resultSummary(t.Post(t.bob, "query", {{"db", q.db}, {"sql", q.sql}})), q.want);
    }
    // A script of white space alone is refused before there are any results, even with no database
    // named.
    EXPECT_EQ(t.Post(t.bob, "query", {{"sql", " \n "}}),
              base::ParseJSONText(R"({"error":"empty query"})"));

    // Browse and edit a cell: the key is the primary key the browse named.
    json page =
        t.Get(t.bob, "/app/sql/browse?db=bob_shop&table=items&page=x&per=2&sort=id&dir=desc");
    // "page=x" is not a number and still gives the first page. With two rows per page in
    // descending order that page is ids 3 and 2.
    EXPECT_EQ(page["pk"], base::ParseJSONText(R"(["id"])"));
    // The total counts the whole table, not the two rows on the page.
    EXPECT_EQ(page["total"], 3);
    EXPECT_EQ(page["result"]["rows"], base::ParseJSONText(R"([["3","c"],["2","b"]])"));
    // Key values travel as text, the form in which browse returns its cells, although id is an
    // INT.
    EXPECT_EQ(t.Post(t.bob, "row-update",
                     {{"db", "bob_shop"},
                      {"table", "items"},
                      {"set", {{"name", "B"}}},
                      {"key", {{"id", "2"}}}}),
              base::ParseJSONText(R"({"ok":true})"));
    // Deleting stops at the first key that fails; the rows before it are gone.
    json del = t.Post(t.bob, "row-delete",
                      {{"db", "bob_shop"},
                       {"table", "items"},
                       {"keys", json::array({{{"id", "1"}}, {{"nosuch", "3"}}, {{"id", "3"}}})}});
    EXPECT_EQ(del, base::ParseJSONText(R"({"error":"missing key"})"));
    json left = t.Post(t.bob, "query", {{"db", "bob_shop"}, {"sql", "SELECT id, name FROM items"}});
    // Row 1 went before the failure, row 2 carries the earlier edit, and row 3 is still there
    // because its key came after the one naming no column.
    EXPECT_EQ(left["results"][0]["rows"], base::ParseJSONText(R"([["2","B"],["3","c"]])"));
    // Row edits on another account's table are the server's refusal.
    json foreign = t.Post(t.bob, "row-delete",
                          {{"db", "ann_shop"}, {"table", "secret"}, {"keys", {{{"v", "42"}}}}});
    // Only the presence of an error is checked, since its text is the server's own.
    EXPECT_TRUE(foreign.contains("error")) << foreign.dump();

    // Databases: created under the account's own name whatever "user" says; dropped only when
    // the account owns the name.
    EXPECT_EQ(t.Post(t.bob, "create-db", {{"name", "blog"}, {"user", "ann"}}),
              base::ParseJSONText(R"({"ok":true})"));
    // "blog" became bob_blog, not ann_blog, and the list comes sorted by name.
    EXPECT_EQ(t.Get(t.admin, "/app/sql/dbs?user=bob"),
              base::ParseJSONText(R"({"dbs":["bob_blog","bob_shop"]})"));
    // Dropping uses the panel's root connection, which MariaDB would not refuse, so the panel's
    // own name check has to give this answer.
    EXPECT_EQ(t.Post(t.bob, "drop-db", {{"db", "ann_shop"}}),
              base::ParseJSONText(R"({"error":"forbidden"})"));
    EXPECT_EQ(t.Post(t.bob, "drop-db", {{"db", "bob_blog"}}),
              base::ParseJSONText(R"({"ok":true})"));
    // The administrator sends no "user" here, so there is no account to create the database for.
    EXPECT_EQ(t.Post(t.admin, "create-db", {{"name", "x"}}).value("error", ""), "invalid name");

    // Unknown operations.
    for (const char* path : {"/app/sql/truncate", "/app/sql/", "/app/sql/dbs/x"}) {
      SCOPED_TRACE(path);
      // Sent through p.Do because Get expects status 200. The path "dbs/x" shows that an operation
      // must match the whole rest of the path, not just its start.
      Reply r = t.p.Do("GET", path, {"-H", "Cookie: " + t.bob});
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(base::TrimSpace(r.body), "404 page not found");
    }

    // Export of bob_shop as a gzip download, imported back as bob: the client runs as bob.
    Reply dl = t.p.Do("GET", "/app/sql/export?db=bob_shop", {"-H", "Cookie: " + t.bob});
    EXPECT_EQ(dl.status, 200);
    EXPECT_EQ(dl.header.Get("Content-Type"), "application/gzip");
    EXPECT_EQ(dl.header.Get("Content-Disposition"), "attachment; filename=\"bob_shop.sql.gz\"");
    std::string dump = t.p.tmp / "bob_shop.sql.gz";
    WriteFile(dump, dl.body, 0644);
    // The table is dropped as root so that only the import can bring its rows back; otherwise the
    // count below would pass without it.
    ASSERT_TRUE(db::Manager::runSQLRoot("mariadb", "DROP TABLE bob_shop.items;"));
    Reply up = t.p.Do("POST", "/app/sql/import",
                      {"-H", "Cookie: " + t.bob, "-H", "X-CSRF-Token: " + t.p.CSRF(t.bob), "-F",
                       "db=bob_shop", "-F", "file=@" + dump});
    EXPECT_EQ(up.body, "{\"ok\":true}\n");
    json back = t.Post(t.bob, "query", {{"db", "bob_shop"}, {"sql", "SELECT COUNT(*) FROM items"}});
    EXPECT_EQ(back["results"][0]["rows"], base::ParseJSONText(R"([["2"]])"));
    // Into another account's database the client, running as bob, is refused by the server.
    Reply into = t.p.Do("POST", "/app/sql/import",
                        {"-H", "Cookie: " + t.bob, "-H", "X-CSRF-Token: " + t.p.CSRF(t.bob), "-F",
                         "db=ann_shop", "-F", "file=@" + dump});
    EXPECT_NE(into.body.find("\"error\""), std::string::npos) << into.body;
    // Read as root, past bob's identity, to confirm that the refused import left ann's row as it
    // was.
    EXPECT_EQ(db::Manager::runSQLRoot("mariadb", "SELECT v FROM ann_shop.secret").value(), "42\n");

    // A symbolic link in place of ~/.my.cnf, even to the root credentials, is no identity.
    ASSERT_EQ(::rename("/home/bob/.my.cnf", "/home/bob/saved.cnf"), 0);
    ASSERT_EQ(::symlink("/root/.my.cnf", "/home/bob/.my.cnf"), 0);
    const std::string none = std::string(db::kNoCredentials);
    EXPECT_EQ(t.Get(t.bob, "/app/sql/dbs").value("error", ""), none);
    // Without credentials the export answers with a JSON error at status 200 instead of starting a
    // download.
    EXPECT_EQ(t.Get(t.bob, "/app/sql/export?db=bob_shop").value("error", ""), none);
    ASSERT_EQ(::unlink("/home/bob/.my.cnf"), 0);
    ASSERT_EQ(::rename("/home/bob/saved.cnf", "/home/bob/.my.cnf"), 0);
    // With the file back in place bob is accepted again, so the earlier refusal was not
    // remembered.
    EXPECT_EQ(t.Get(t.bob, "/app/sql/dbs"), base::ParseJSONText(R"({"dbs":["bob_shop"]})"));
  });
}

// The export dialog's choices, each as the dump shows it.
TEST(SQLAPITest, ExportOptions) {
  withStudio([](StudioPanel& t) {
    // Each case lists its query, the content type and file name, then the text that must appear in
    // the dump and the text that must not. All use gzip=0 so that the dump can be searched as
    // plain text.
    const studiotest::ExportCase cases[] = {
        {"one table, data only",
         "db=bob_shop&table=items&structure=0&gzip=0",
         "application/sql",
         "bob_shop.items.sql",
         {"INSERT INTO `items` VALUES", "(3,'c')"},
         {"CREATE TABLE", "DROP TABLE", "CREATE DATABASE"}},
        {"structure only, with DROP statements",
         "db=bob_shop&data=0&drop=1&gzip=0",
         "application/sql",
         "bob_shop.sql",
         {"DROP TABLE IF EXISTS `items`", "CREATE TABLE `items`"},
         {"INSERT INTO", "CREATE DATABASE"}},
        {"with CREATE DATABASE and its DROP",
         "db=bob_shop&drop=1&createdb=1&gzip=0",
         "application/sql",
         "bob_shop.sql",
         {"DROP DATABASE IF EXISTS `bob_shop`",
          "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `bob_shop`", "USE `bob_shop`",
          "INSERT INTO `items`"},
         {}},
        {"no CREATE DATABASE for one table",
         "db=bob_shop&table=items&createdb=1&gzip=0",
         "application/sql",
         "bob_shop.items.sql",
         {"CREATE TABLE `items`"},
         {"CREATE DATABASE", "DROP TABLE"}},
        {"the character set",
         "db=bob_shop&charset=latin1&gzip=0",
         "application/sql",
         "bob_shop.sql",
         {"SET NAMES latin1"},
         {"SET NAMES utf8"}},
    };
    studiotest::ExpectExports(t.p, t.bob, "/app/sql", cases);
    // A character set that is no plain name starts no dump: the refusal is the answer, not an
    // empty file.
    Reply bad = t.p.Do("GET", "/app/sql/export?db=bob_shop&gzip=0&charset=latin1%20--no-data",
                       {"-H", "Cookie: " + t.bob});
    // The decoded value is "latin1 --no-data", a name followed by a space and an option. The
    // status can still be 500 because nothing of a download has been sent, and the missing
    // Content-Disposition confirms it.
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(bad.header.Get("Content-Disposition"), "");
    EXPECT_EQ(bad.body, "{\"error\":\"invalid character set\"}\n");
    // The export dialog's check of the same export says so first; a sound one passes it.
    Reply checked = t.p.Do("GET", "/app/sql/export?db=bob_shop&check=1&charset=latin1%20--no-data",
                           {"-H", "Cookie: " + t.bob});
    EXPECT_EQ(checked.body, "{\"error\":\"invalid character set\"}\n");
    Reply sound = t.p.Do("GET", "/app/sql/export?db=bob_shop&check=1", {"-H", "Cookie: " + t.bob});
    // With check=1 a valid export returns this short answer in place of the dump.
    EXPECT_EQ(sound.body, "{\"ok\":true}\n");
  });
}

// Rows of an imported file reach the table as bound values, with the account's identity.
TEST(SQLAPITest, RowInsertsOfAFile) {
  withStudio([](StudioPanel& t) {
    // The values hold characters that carry meaning in SQL text: quotes, a backtick, a semicolon,
    // a backslash and a line break. Each must come back unchanged.
    const std::string hostile[] = {"'); DROP TABLE items; --", "back`tick", "semi;colon\\",
                                   "\"quoted\"\n2nd line"};
    // Incremented before use, so the rows get ids 11 to 14, clear of the seeded 1 to 3 and matched
    // by "id > 10" below.
    int id = 10;
    for (const std::string& v : hostile) {
      SCOPED_TRACE(v);
      // The name column is VARCHAR(20), so the value is cut to fit: the first becomes "'); DROP
      // TABLE items". The values are plain ASCII, so cutting by bytes cannot split a character.
      EXPECT_EQ(t.Post(t.bob, "row-insert",
                       {{"db", "bob_shop"},
                        {"table", "items"},
                        {"vals", {{"id", std::to_string(++id)}, {"name", v.substr(0, 20)}}}}),
                base::ParseJSONText(R"({"ok":true})"));
    }
    // An empty cell sent as NULL; a key that names no column is left out.
    EXPECT_EQ(t.Post(t.bob, "row-insert",
                     {{"db", "bob_shop"},
                      {"table", "items"},
                      {"vals", {{"id", "20"}, {"name", ""}, {"name`) VALUES (99); --", "x"}}},
                      {"nulls", {{"name", true}}}}),
              base::ParseJSONText(R"({"ok":true})"));
    // When no key names a column the insert is refused, rather than adding a row of defaults.
    EXPECT_EQ(t.Post(t.bob, "row-insert",
                     {{"db", "bob_shop"}, {"table", "items"}, {"vals", {{"nosuch", "1"}}}}),
              base::ParseJSONText(R"({"error":"no columns"})"));
    json rows =
        t.Post(t.bob, "query",
               {{"db", "bob_shop"}, {"sql", "SELECT name FROM items WHERE id > 10 ORDER BY id"}});
    json want = json::array();
    // The braces make a row of one cell, the shape in which the reply holds its rows. Ordering by
    // id keeps them in the order they were inserted.
    for (const std::string& v : hostile) want.push_back({v.substr(0, 20)});
    // Row 20 was sent with an empty name and a true flag in "nulls", so it reads back as null and
    // not as an empty string.
    want.push_back({nullptr});
    EXPECT_EQ(rows["results"][0]["rows"], want);
    // Another account's table refuses the account's identity.
    json foreign = t.Post(t.bob, "row-insert",
                          {{"db", "ann_shop"}, {"table", "secret"}, {"vals", {{"v", "1"}}}});
    EXPECT_NE(foreign.value("error", ""), "") << foreign;
    // One row is what the fixture put there, so the refused insert added nothing.
    EXPECT_EQ(db::Manager::runSQLRoot("mariadb", "SELECT COUNT(*) FROM ann_shop.secret").value(),
              "1\n");
  });
}

TEST(SQLAPITest, LargeResultsAreCappedAndQuick) {
  withStudio([](StudioPanel& t) {
    // 10,000 rows of 10 columns, and a result over the cap.
    std::string cols;
    // Builds "seq*0,seq*1,...,seq*9". The seq_1_to_N tables come from MariaDB's sequence engine
    // and need no data loaded.
    for (int i = 0; i < 10; ++i) cols += (i ? "," : "") + std::string("seq*") + std::to_string(i);
    // The measured time covers the whole round trip, including parsing the reply. It is printed
    // and not compared with a limit, so a slow machine does not fail the test.
    auto start = std::chrono::steady_clock::now();
    json rows = t.Post(t.admin, "query",
                       {{"db", "bob_shop"}, {"sql", "SELECT " + cols + " FROM seq_1_to_10000"}});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(rows["results"][0]["rows"].size(), 10000u);
    // 10,000 rows are exactly the cap, and "omitted" is written only when it is above zero, so a
    // result that just fits must not have it.
    EXPECT_FALSE(rows["results"][0].contains("omitted"));
    std::printf("query: 10,000 rows x 10 columns in %.3f s (%.0f rows/s)\n", secs, 10000 / secs);
    json capped =
        t.Post(t.admin, "query", {{"db", "bob_shop"}, {"sql", "SELECT seq FROM seq_1_to_25000"}});
    EXPECT_EQ(capped["results"][0]["rows"].size(), db::kResultRowCap);
    // Rows past the cap are counted though not returned: 25,000 less the 10,000 kept.
    EXPECT_EQ(capped["results"][0]["omitted"], 15000);
  });
}

// A query's answer, byte for byte, as the browser gets it: cells of every kind (NULLs, text
// beyond ASCII, quotes and backslashes, markup, control characters, U+2028 and U+2029, bytes
// that are not UTF-8, decimals and date-times), an empty result, a statement without rows and
// a failing one; the same each time a script runs: the first of the administrator's, on a new
// connection, and every later one, on the connection kept from the one before.
TEST(SQLAPITest, AQueryAnswersTheSameBytesOnANewAndOnAKeptConnection) {
  withStudio([](StudioPanel& t) {
    // The table is made as root because the fixture has none with these column types. Row 1 holds
    // bytes that are not UTF-8, row 2 is all NULL after its key, and rows 3 and 4 hold the text
    // that needs escaping.
    ASSERT_TRUE(db::Manager::runSQLRoot(
        "mariadb",
        "CREATE TABLE bob_shop.kinds (id INT PRIMARY KEY, name VARCHAR(60), total "
        "DECIMAL(10,2), placed DATETIME, raw VARBINARY(8)) CHARSET utf8mb4;"
        "INSERT INTO bob_shop.kinds VALUES "
        "(1, 'Zoë «日本»', -12.50, '2026-01-02 03:04:05', x'FF00C3'),"
        "(2, NULL, NULL, NULL, NULL),"
        "(3, 'say \"hi\" it''s \\\\ back <b>&</b>', 0, '1999-12-31 23:59:59', ''),"
        "(4, CONCAT('tab\\tnl\\ncr\\rnul\\0', CHAR(1, 8, 12, 31, 127 USING utf8mb4), "
        "_utf8mb4 0xE280A8E280A9, 'é'), 1234567.89, '2026-12-25 23:59:59', 'ab');"));
    struct Case {
      const char* name;
      std::string sql, want;
    } cases[] = {
        {"cells of every kind", "SELECT * FROM kinds ORDER BY id",
         R"({"results":[{"columns":["id","name","total","placed","raw"],"rows":[)"
         R"(["1","Zoë «日本»","-12.50","2026-01-02 03:04:05","\ufffd\u0000\ufffd"],)"
         R"(["2",null,null,null,null],)"
         R"(["3","say \"hi\" it's \\ back \u003cb\u003e\u0026\u003c/b\u003e","0.00",)"
         R"("1999-12-31 23:59:59",""],)"
         R"(["4","tab\tnl\ncr\rnul\u0000\u0001\b\f\u001f)"
         "\x7f"
         R"(\u2028\u2029é","1234567.89","2026-12-25 23:59:59","ab"]],"affected":0,"message":""}]})"
         "\n"},
        {"an empty result, a statement without rows and a failing one",
         "SELECT id FROM kinds WHERE id < 0; UPDATE kinds SET total = -total WHERE id = 1; "
         "SELECT 1.50 AS d, NULL AS n; SELEC 2",
         R"({"results":[{"columns":["id"],"rows":[],"affected":0,"message":""},)"
         R"({"columns":null,"rows":null,"affected":1,"message":"OK — 1 row(s) affected"},)"
         R"({"columns":["d","n"],"rows":[["1.50",null]],"affected":0,"message":""},)"
         R"({"columns":null,"rows":null,"affected":0,"message":"Error: You have an error in )"
         R"(your SQL syntax; check the manual that corresponds to your MariaDB server version )"
         R"(for the right syntax to use near 'SELEC 2' at line 1"}]})"
         "\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each script must give the same answer twice. The UPDATE negates total, so -12.50 becomes
      // 12.50 and then -12.50 again: one row changes in both runs. Setting a fixed value would
      // report 0 rows the second time.
      for (const char* run : {"the first time", "the second time"}) {
        SCOPED_TRACE(run);
        json body = {{"db", "bob_shop"}, {"sql", c.sql}};
        // The raw reply is used because parsing it would hide differences in escapes and member
        // order.
        Reply r = t.p.Do("POST", "/app/sql/query",
                         {"-H", "Cookie: " + t.admin, "-H", "X-CSRF-Token: " + t.p.CSRF(t.admin),
                          "-H", "Content-Type: application/json", "--data-binary", body.dump()});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.want);
      }
    }
  });
}

TEST(SQLAPITest, WithoutAServer) {
  Panel p;
  std::string admin = p.Cookie("root", "admin");
  // An operation that does not exist gets the same answer as a real one, so the check for a server
  // comes before the operation is looked up; with a server it would be a 404.
  for (const char* path : {"/app/sql/dbs", "/app/sql/nosuch"}) {
    SCOPED_TRACE(path);
    Reply r = p.Do("GET", path, {"-H", "Cookie: " + admin});
    EXPECT_EQ(r.body, "{\"error\":\"no SQL server installed\"}\n");
  }
  Reply page = p.Do("GET", "/app/sql", {"-H", "Cookie: " + admin});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("No SQL server installed."), std::string::npos);
  EXPECT_NE(page.body.find(R"(href="/app/dbserver")"), std::string::npos);
  // The page should offer the link to the server page but load none of the studio's own start data
  // or static files.
  EXPECT_EQ(page.body.find("sqlstudio-boot"), std::string::npos);
  EXPECT_EQ(page.body.find("/static/sqlstudio/"), std::string::npos);
}

TEST(SQLAPITest, IdentityFiles) {
  system::testing::InSandbox([] {
    ASSERT_TRUE(system::CreateUser("bob", "/bin/sh", "/home/bob"));
    auto ids = system::Lookup("bob").value();
    auth::Session bob{.User = "bob", .Role = "user", .Expires = {}};
    auth::Session admin{.User = "root", .Role = "admin", .Expires = {}};
    // The administrator's role alone selects root's file; this test has written no such file.
    EXPECT_EQ(dbDefaultsFor(admin), "/root/.my.cnf");
    EXPECT_EQ(dbDefaultsFor(bob), "");
    WriteFile("/home/bob/.my.cnf", "[client]\nuser=bob_web\n", 0600);
    // The file exists and has mode 0600, but its owner is wrong. The chown below is the only
    // change before the same path is accepted, so ownership is what decides.
    EXPECT_EQ(dbDefaultsFor(bob), "");  // root's file in bob's home
    ASSERT_EQ(
        ::chown("/home/bob/.my.cnf", static_cast<uid_t>(ids.UID), static_cast<gid_t>(ids.GID)), 0);
    EXPECT_EQ(dbDefaultsFor(bob), "/home/bob/.my.cnf");
    ASSERT_EQ(::unlink("/home/bob/.my.cnf"), 0);
    ASSERT_EQ(::symlink("/root/.my.cnf", "/home/bob/.my.cnf"), 0);
    // A symbolic link is refused even though it sits at the very path that was accepted a moment
    // ago.
    EXPECT_EQ(dbDefaultsFor(bob), "");
    // A session whose user does not exist on the system gets an empty path, the same answer as for
    // an unusable file.
    EXPECT_EQ(dbDefaultsFor({.User = "nosuch", .Role = "user", .Expires = {}}), "");
  });
}

}  // namespace
}  // namespace panel::server
