/*
 * Drives the PostgreSQL studio over HTTP, first on a panel without a cluster and then on a running
 * one that withPgStudio builds in a sandbox for each test. pgGet and pgPost send a request with a
 * session cookie and return the parsed JSON, and psqlExec reaches into the cluster past the API.
 * Within a test the steps share one cluster and build on each other: databases, rows and files
 * made early are what later requests read, so moving a step can change what others expect.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/pg/cluster_testing.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/sqlstudio/export_testing.h"
#include "internal/server/sqlstudio/pgsql_api.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server {
namespace {

using json = nlohmann::json;
using servertest::Panel;
using servertest::Reply;
using system::testing::ReadText;
using system::testing::WriteFile;

// A refused operation also answers with status 200 and carries its message in "error", so the
// check here holds for the error cases too. Requests expected to give another status go through
// Panel::Do directly.
json pgGet(Panel& p, const std::string& cookie, const std::string& path) {
  Reply r = p.Do("GET", path, {"-H", "Cookie: " + cookie});
  EXPECT_EQ(r.status, 200) << path;
  return base::ParseJSONText(r.body, false);
}

// The token belongs to the session of the cookie, so it is fetched for each call. op is pasted
// into the path as it is and may carry a query string, as "query?role=bob_x" does.
json pgPost(Panel& p, const std::string& cookie, const std::string& op, const json& body) {
  Reply r = p.Do("POST", "/app/pgsql/" + op,
                 {"-H", "Cookie: " + cookie, "-H", "X-CSRF-Token: " + p.CSRF(cookie), "-H",
                  "Content-Type: application/json", "--data-binary", body.dump()});
  EXPECT_EQ(r.status, 200) << op << " " << r.body;
  return base::ParseJSONText(r.body, false);
}

// EXPECT_EQ of two JSON values, callable with braced arguments.
void expectJSON(const json& got, const json& want) { EXPECT_EQ(got, want); }

// Even a path that is no operation gets the message, because the check for an installed cluster
// comes before the operation's name is looked at.
TEST(PgSQLAPITest, WithoutAClusterEveryPathSaysSo) {
  Panel panel;
  std::string admin = panel.Cookie("root", "admin");
  for (const char* path : {"/app/pgsql/meta", "/app/pgsql/dbs", "/app/pgsql/nothing"}) {
    SCOPED_TRACE(path);
    expectJSON(pgGet(panel, admin, path),
               base::ParseJSONText(R"({"error":"PostgreSQL is not installed"})"));
  }
  Reply page = panel.Do("GET", "/app/pgsql", {"-H", "Cookie: " + admin});
  EXPECT_EQ(page.status, 200);
  // The page loads without a cluster, but it links to the server page and leaves out the studio's
  // boot data.
  EXPECT_NE(page.body.find("href=\"/app/pgserver\""), std::string::npos);
  EXPECT_EQ(page.body.find("sqlstudio-boot"), std::string::npos);
  // The Default plan does not allow PostgreSQL.
  panel.AddAccount("ann");
  expectJSON(panel.Do("GET", "/app/pgsql", {"-H", "Cookie: " + panel.Cookie("ann", "user")}).status,
             403);
}

// A panel over a running PostgreSQL 15 cluster with the accounts ann (the login role ann_app,
// its password in ~ann/.pgpass) and bob (no login role, the database bob_x with a table), both
// on a plan that allows PostgreSQL, and the administrator.
struct PgStudio {
  // The references point at objects local to withPgStudio, so a PgStudio must not be kept beyond
  // the body it is handed to.
  Panel& panel;
  pg::Manager& m;
  system::UserIDs annIDs;
  std::string admin, ann, bob;
};

// Builds the cluster and the accounts, runs body on them and stops the cluster. The setup uses
// ASSERTs inside the lambda, so a step that fails ends it before body is called.
void withPgStudio(const std::function<void(PgStudio&)>& body) {
  // GTEST_SKIP returns from this function and marks the running test as skipped; body is then not
  // called.
  if (!pg::testing::HavePostgres()) GTEST_SKIP() << "postgresql-15 and sudo are not installed";
  system::testing::InSandbox(
      [&] {
        system::testing::TempDir svc("pgsql-api-test");
        system::testing::FakeTools tools;
        pg::testing::PrepareClusterSandbox(svc.path(), tools);
        Panel panel;
        pg::Manager& m = *panel.srv->pgMgr;
        // The plan is a changed copy under a new name, so "Default" stays without PostgreSQL. It
        // is saved before the accounts below refer to it by name.
        model::Plan plan = *panel.srv->plans->Get("Default");
        plan.Name = "WithPG";
        plan.AllowPostgres = true;
        ASSERT_TRUE(panel.srv->plans->Save(plan));
        for (const char* u : {"ann", "bob"}) {
          pg::testing::AddUser(u);
          panel.AddAccount(u);
          // The account has to be loaded again after AddAccount, since the plan is set on its
          // stored record.
          model::Account a = *state::Load<model::Account>(*panel.srv->store, "accounts", u);
          a.Plan = "WithPG";
          ASSERT_TRUE(state::Save(*panel.srv->store, "accounts", u, a));
        }
        base::StringWriter log;
        // A fatal failure inside a helper only returns from that helper; the macro makes it end
        // the setup here as well.
        ASSERT_NO_FATAL_FAILURE(pg::testing::InstallCluster(m, *panel.srv->store, log));
        auto annIDs = *system::Lookup("ann");
        base::NullWriter quiet;
        // The quote in the password has to survive both the SQL that creates the role and the
        // entry in ~/.pgpass, from which each later request of ann's reads it.
        ASSERT_TRUE(
            m.CreateRole("ann", "app", "a'pw", 0, annIDs.Home, annIDs.UID, annIDs.GID, quiet));
        // bob gets a database but no login role. He is the case of an account that cannot act yet,
        // and his database is the foreign one that ann must not reach.
        ASSERT_TRUE(m.CreateDatabase("bob", "x", quiet));
        ASSERT_TRUE(pg::Manager::psqlExec("bob_x",
                                          "CREATE TABLE secret (v int); INSERT INTO "
                                          "secret VALUES (42)"));
        PgStudio s{panel,
                   m,
                   annIDs,
                   panel.Cookie("root", "admin"),
                   panel.Cookie("ann", "user"),
                   panel.Cookie("bob", "user")};
        body(s);
        // An ASSERT that fails in body only returns from body, so the cluster is stopped then too.
        // The immediate mode waits for no client and writes no checkpoint, which is fine for data
        // that is thrown away.
        base::Ignore(system::RunStream(quiet, "pg_ctlcluster",
                                       {"15", "main", "stop", "--", "-m", "immediate"}));
      },
      true);
}

// Follows ann through one long session: create a database, run SQL, design a table, export, import
// and drop. The administrator's requests in between and at the end depend on what she has left
// behind by then.
TEST(PgSQLAPITest, AccountsWorkAsTheirOwnRoles) {
  withPgStudio([](PgStudio& s) {
    Panel& panel = s.panel;
    const std::string &admin = s.admin, &ann = s.ann, &bob = s.bob;
    const system::UserIDs& annIDs = s.annIDs;
    // Without a login role every operation, also "meta" and an unknown one, says so; the
    // page still loads with an empty role list.
    const json noRole =
        json{{"error", "create a PostgreSQL login role first (PostgreSQL → Roles)"}};
    for (const char* path : {"/app/pgsql/meta", "/app/pgsql/dbs", "/app/pgsql/nothing"}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(pgGet(panel, bob, path), noRole);
    }
    Reply bobPage = panel.Do("GET", "/app/pgsql", {"-H", "Cookie: " + bob});
    EXPECT_EQ(bobPage.status, 200);
    EXPECT_NE(bobPage.body.find("\"roles\":"), std::string::npos);
    // The pattern with an opening quote after the bracket would match a list with at least one
    // role, so its absence shows that the list is empty.
    EXPECT_EQ(bobPage.body.find("\"roles\":[\""), std::string::npos);
    Reply annPage = panel.Do("GET", "/app/pgsql", {"-H", "Cookie: " + ann});
    EXPECT_NE(annPage.body.find("\"roles\":[\"ann_app\"]"), std::string::npos);
    EXPECT_NE(annPage.body.find("\"apiBase\":\"/app/pgsql\""), std::string::npos);

    // A new database of ann's is hers in lower case, and her role owns it.
    expectJSON(pgPost(panel, ann, "create-db", {{"name", "  Shop "}}), json{{"ok", true}});
    // The database was asked for as "  Shop ": the name is trimmed, put in lower case and prefixed
    // with the account. The level "owner" comes from the grant that create-db makes for the role.
    expectJSON(pgGet(panel, ann, "/app/pgsql/dbs"),
               base::ParseJSONText(R"({"dbs":["ann_shop"],"levels":{"ann_shop":"owner"}})"));
    // A foreign role is never chosen: ann acts as her own.
    json who = pgPost(panel, ann, "query?role=bob_x",
                      {{"db", "ann_shop"}, {"sql", "SELECT current_user"}});
    EXPECT_EQ(who["results"][0]["rows"], base::ParseJSONText(R"([["ann_app"]])"));
    json script =
        pgPost(panel, ann, "query", {{"db", "ann_shop"}, {"sql", "SELECT 1; SELEC 2; SELECT 3"}});
    // Three statements give two results, because the script stops at the failing second one and
    // "SELECT 3" is never run.
    ASSERT_EQ(script["results"].size(), 2u) << script;
    EXPECT_EQ(script["results"][0]["rows"], base::ParseJSONText(R"([["1"]])"));
    EXPECT_TRUE(script["results"][1]["message"].get<std::string>().starts_with("Error: "));
    EXPECT_EQ(script["results"][1]["rows"], nullptr);
    // Here the request fails as a whole: the reply has a top-level "error", unlike the failed
    // statement above, which is an entry of results.
    json other = pgPost(panel, ann, "query", {{"db", "bob_x"}, {"sql", "SELECT v FROM secret"}});
    EXPECT_NE(other.value("error", ""), "") << other;

    // Table design and rows through the API.
    json cols =
        json::array({{{"name", "id"}, {"type", "integer"}, {"ai", true}, {"index", "PRIMARY"}},
                     {{"name", "name"}, {"type", "varchar"}, {"length", "20"}, {"null", true}}});
    expectJSON(pgPost(panel, ann, "create-table",
                      {{"db", "ann_shop"}, {"name", "Items"}, {"columns", cols}}),
               json{{"ok", true}});
    // The table was created as "Items" and is reached as "items". The row is sent without an id,
    // which the "ai" column fills in with 1, the key that the update below relies on.
    expectJSON(pgPost(panel, ann, "row-insert",
                      {{"db", "ann_shop"}, {"table", "items"}, {"vals", {{"name", "a<b>"}}}}),
               json{{"ok", true}});
    expectJSON(pgPost(panel, ann, "row-update",
                      {{"db", "ann_shop"},
                       {"table", "items"},
                       {"set", {{"name", "b"}}},
                       {"key", {{"id", "1"}}}}),
               json{{"ok", true}});
    // "per=x" is no number, and the page is still served. Values in rows arrive as strings, so the
    // id is "1", while total is a number.
    json page = pgGet(panel, ann, "/app/pgsql/browse?db=ann_shop&table=items&per=x");
    EXPECT_EQ(page["pk"], base::ParseJSONText(R"(["id"])"));
    EXPECT_EQ(page["total"], 1);
    EXPECT_EQ(page["result"]["rows"], base::ParseJSONText(R"([["1","b"]])"));
    expectJSON(pgPost(panel, ann, "ddl",
                      {{"db", "ann_shop"},
                       {"op", "add-index"},
                       {"table", "items"},
                       {"name", "items_name"},
                       {"cols", {"name"}}}),
               json{{"ok", true}});
    json st = pgGet(panel, ann, "/app/pgsql/structure?db=ann_shop&table=items");
    EXPECT_EQ(st["columns"][0]["extra"], "");
    EXPECT_EQ(st["columns"][0]["key"], "PRI");
    EXPECT_EQ(st["foreignKeys"], json::array());
    // One index belongs to the primary key, the other is the items_name just added.
    EXPECT_EQ(st["indexes"].size(), 2u) << st;
    // Adding a check is an operation with its own path and not one of ddl's, so the name is
    // unknown here.
    expectJSON(pgPost(panel, ann, "ddl", {{"db", "ann_shop"}, {"op", "add-check"}}),
               json{{"error", "unknown operation"}});
    // The table "x" does not exist and does no harm: drop-index passes only the index's name on.
    expectJSON(
        pgPost(panel, ann, "ddl",
               {{"db", "ann_shop"}, {"op", "drop-index"}, {"table", "x"}, {"name", "items_name"}}),
        json{{"ok", true}});
    Reply truncate = panel.Do(
        "POST", "/app/pgsql/truncate",
        {"-H", "Cookie: " + ann, "-H", "X-CSRF-Token: " + panel.CSRF(ann), "--data", "{}"});
    // Truncating is reached through ddl only, so as a path it is neither a read nor a write
    // operation.
    EXPECT_EQ(truncate.status, 404);
    expectJSON(pgGet(panel, ann, "/app/pgsql/object-ddl?db=ann_shop&kind=tables&name=items"),
               json{{"error", "unknown object kind \"tables\""}});

    // Export as a gzip download and import into a second database; the client runs as ann.
    Reply dl = panel.Do("GET", "/app/pgsql/export?db=ann_shop", {"-H", "Cookie: " + ann});
    EXPECT_EQ(dl.status, 200);
    EXPECT_EQ(dl.header.Get("Content-Disposition"), "attachment; filename=\"ann_shop.sql.gz\"");
    // The first two bytes of a gzip stream; the export is compressed because the request does not
    // say gzip=0.
    ASSERT_EQ(dl.body.substr(0, 2), "\x1f\x8b");
    std::string dump = panel.tmp / "ann_shop.sql.gz";
    WriteFile(dump, dl.body, 0644);
    expectJSON(pgPost(panel, ann, "create-db", {{"name", "copy"}}), json{{"ok", true}});
    // Sends the file as a multipart form, which is what the import reads, and leaves the status
    // unchecked because it is used for refused files too.
    auto upload = [&](const std::string& db, const std::string& file) {
      Reply up = panel.Do("POST", "/app/pgsql/import",
                          {"-H", "Cookie: " + ann, "-H", "X-CSRF-Token: " + panel.CSRF(ann), "-F",
                           "db=" + db, "-F", "file=@" + file});
      return base::ParseJSONText(up.body, false);
    };
    expectJSON(upload("ann_copy", dump), json{{"ok", true}});
    json copied =
        pgPost(panel, ann, "query", {{"db", "ann_copy"}, {"sql", "SELECT name FROM items"}});
    EXPECT_EQ(copied["results"][0]["rows"], base::ParseJSONText(R"([["b"]])"));
    // The file that the commands below try to write. As long as it does not exist, none of them
    // has reached a shell.
    std::string mark = annIDs.Home + "/who";
    std::string script2 = panel.tmp / "meta.sql";
    // A refused file changes nothing of what came before the refused line.
    WriteFile(script2, "DROP TABLE items;\n\\! id -u > " + mark + "\n", 0644);
    // The expected message quotes the command with its backslash doubled and cut within the path,
    // so it ends at "/home" although the file names all of mark.
    const json refusedMeta{
        {"error",
         "import refused: the dump holds the client command \"\\\\! id -u > /home\" "
         "outside COPY data"}};
    expectJSON(upload("ann_copy", script2), refusedMeta);
    // The administrator's import for ann runs as ann, and refuses the same.
    Reply adminUp = panel.Do("POST", "/app/pgsql/import?user=ann",
                             {"-H", "Cookie: " + admin, "-H", "X-CSRF-Token: " + panel.CSRF(admin),
                              "-F", "db=ann_copy", "-F", "file=@" + script2});
    expectJSON(base::ParseJSONText(adminUp.body, false), refusedMeta);
    EXPECT_FALSE(std::filesystem::exists(mark));
    // The refused file had "DROP TABLE items" ahead of the refused line. The row is still there,
    // so nothing of the file took effect.
    json kept =
        pgPost(panel, ann, "query", {{"db", "ann_copy"}, {"sql", "SELECT name FROM items"}});
    EXPECT_EQ(kept["results"][0]["rows"], base::ParseJSONText(R"([["b"]])")) << kept;
    // A SECURITY DEFINER function runs with the rights of its owner, and COPY TO PROGRAM needs
    // rights that ann_app lacks. If the administrator's import left the function owned by
    // postgres, ann could start a program by calling it.
    std::string definer = panel.tmp / "definer.sql";
    WriteFile(definer,
              "CREATE FUNCTION run(c text) RETURNS void LANGUAGE plpgsql SECURITY DEFINER AS $$\n"
              "BEGIN EXECUTE format('COPY (SELECT 1) TO PROGRAM %L', c); END $$;\n",
              0644);
    Reply fn = panel.Do("POST", "/app/pgsql/import?user=ann",
                        {"-H", "Cookie: " + admin, "-H", "X-CSRF-Token: " + panel.CSRF(admin), "-F",
                         "db=ann_copy", "-F", "file=@" + definer});
    // The import itself succeeds, as creating such a function is allowed; what counts is the call
    // that follows.
    expectJSON(base::ParseJSONText(fn.body, false), json{{"ok", true}});
    json ran = pgPost(panel, ann, "query",
                      {{"db", "ann_copy"}, {"sql", "SELECT run('id > " + mark + "')"}});
    EXPECT_TRUE(ran["results"].back()["message"].get<std::string>().starts_with("Error: ")) << ran;
    EXPECT_FALSE(std::filesystem::exists(mark));
    std::string damaged = panel.tmp / "damaged.sql.gz";
    // The length of 10 covers the two gzip bytes and the eight characters " garbage". The file
    // thus starts like a gzip stream but cannot be unpacked.
    WriteFile(damaged, std::string("\x1f\x8b garbage", 10), 0644);
    EXPECT_NE(upload("ann_copy", damaged).value("error", ""), "");

    // Dropping: only the own account's names; the administrator only account names.
    expectJSON(pgPost(panel, ann, "drop-db", {{"db", "bob_x"}}), json{{"error", "forbidden"}});
    expectJSON(pgPost(panel, ann, "drop-db", {{"db", "ann_copy"}}), json{{"ok", true}});
    // "solo" begins with no account's name and underscore, so no owner is found and even the
    // administrator is refused.
    expectJSON(pgPost(panel, admin, "drop-db", {{"db", "solo"}}),
               json{{"error", "refusing to drop \"solo\""}});
    // Neither the query nor the body names a user, so the owner is empty and CreateDatabase turns
    // the name down.
    expectJSON(pgPost(panel, admin, "create-db", {{"name", "x"}}).value("error", ""),
               "invalid name");

    // The administrator acts as postgres and lists by account.
    expectJSON(pgGet(panel, admin, "/app/pgsql/users"),
               base::ParseJSONText(R"({"users":["ann","bob"]})"));
    expectJSON(pgGet(panel, ann, "/app/pgsql/users"), base::ParseJSONText(R"({"users":[]})"));
    // ann_copy is missing because it was dropped above. The levels are empty since the
    // administrator does not act through a role.
    expectJSON(pgGet(panel, admin, "/app/pgsql/dbs?user=ann"),
               base::ParseJSONText(R"({"dbs":["ann_shop"],"levels":{}})"));
    json procs = pgGet(panel, admin, "/app/pgsql/processlist");
    EXPECT_TRUE(procs["processes"].is_array()) << procs;
    EXPECT_NE(pgGet(panel, ann, "/app/pgsql/processlist").value("error", ""), "");
    json meta = pgGet(panel, admin, "/app/pgsql/meta");
    // The number of entries in pgTypeNames; it has to change together with that list.
    EXPECT_EQ(meta["types"].size(), 26u);
    EXPECT_GT(meta["collations"].size(), 3u);

    // A password gone from ~/.pgpass is no identity.
    ASSERT_EQ(::rename((annIDs.Home + "/.pgpass").c_str(), (annIDs.Home + "/saved").c_str()), 0);
    // The role still exists in the cluster, but without its password the API has no identity for
    // ann. This comes last because no request of hers works afterwards.
    expectJSON(pgGet(panel, ann, "/app/pgsql/dbs"),
               json({{"error", "no stored password for ann_app — set one in PostgreSQL → Roles"}}));
  });
}

// The export dialog's choices as the dump shows them, and the rows of an imported file as
// bound values with the account's role.
// A failed export never passes for a file: one that fails before its first byte answers the
// error, and so does the check the export dialog makes first; one that fails later cuts the
// transfer short.
TEST(PgSQLAPITest, FailedExportsAreNoFiles) {
  withPgStudio([](PgStudio& s) {
    expectJSON(pgPost(s.panel, s.ann, "create-db", {{"name", "main"}}), json{{"ok", true}});
    // A table of postgres's own, which ann_app may not read.
    ASSERT_TRUE(pg::Manager::psqlExec("ann_main", "CREATE TABLE imp3 (a int)"));
    // Plain text instead of gzip is asked for. The dump fails before any output, so the reply can
    // still become an error with status 500 and without a file name.
    Reply r = s.panel.Do("GET", "/app/pgsql/export?db=ann_main&gzip=0", {"-H", "Cookie: " + s.ann});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.header.Get("Content-Disposition"), "");
    json e = base::ParseJSONText(r.body, false);
    EXPECT_NE(e.value("error", "").find("permission denied for table imp3"), std::string::npos)
        << r.body;
    // The same failure found by the check is a normal JSON reply with status 200, which pgGet
    // insists on, unlike the 500 of the download.
    json check = pgGet(s.panel, s.ann, "/app/pgsql/export?db=ann_main&check=1");
    EXPECT_NE(check.value("error", "").find("permission denied for table imp3"), std::string::npos)
        << check;
    ASSERT_TRUE(pg::Manager::psqlExec("ann_main", "DROP TABLE imp3"));
    expectJSON(pgGet(s.panel, s.ann, "/app/pgsql/export?db=ann_main&check=1"), json{{"ok", true}});

    // A dump tool that stops with an error after 2 MB of output.
    system::testing::FakeTools tools;
    tools.Add("pg_dump", "head -c 2000000 /dev/zero | tr '\\0' x; exit 1");
    // curl is run by itself here because its exit status is the thing tested: over HTTP/1.1 a body
    // that ends too early is status 18, while the reply's own status line was sent long before.
    auto cut = httpd::httptest::RunCommand(
        "curl -sk --http1.1 -o /dev/null -H 'Cookie: " + s.ann + "' '" +
        s.panel.https->URL("/app/pgsql/export?db=ann_main&gzip=0") + "'");
    EXPECT_EQ(cut.status, 18) << cut.out;  // "partial file": the transfer ended short
  });
}

// Checks each export option by the text of the resulting dump, then inserts awkward values through
// row-insert and reads them back to see that they arrived unchanged.
TEST(PgSQLAPITest, ExportOptionsAndFileRows) {
  withPgStudio([](PgStudio& s) {
    expectJSON(pgPost(s.panel, s.ann, "create-db", {{"name", "shop"}}), json{{"ok", true}});
    json made = pgPost(s.panel, s.ann, "query",
                       {{"db", "ann_shop"},
                        {"sql",
                         "CREATE TABLE items (id int PRIMARY KEY, name varchar(30)); "
                         "INSERT INTO items VALUES (1, 'a')"}});
    // One result for each of the two statements shows that the script ran to its end.
    ASSERT_EQ(made["results"].size(), 2u) << made;

    // Each query sets only the options its case is about and relies on the defaults for the rest.
    // The expected strings include pg_dump's own wording, such as the COPY line with a tab between
    // 1 and a. For LATIN1 the missing 'UTF8' matters as well, as it shows that the encoding was
    // replaced and not just added.
    const studiotest::ExportCase cases[] = {
        {"one table, data only",
         "db=ann_shop&table=items&structure=0&gzip=0",
         "application/sql",
         "ann_shop.items.sql",
         {"COPY public.items (id, name) FROM stdin;\n1\ta\n"},
         {"CREATE TABLE", "DROP TABLE", "CREATE DATABASE"}},
        {"structure only, with DROP statements",
         "db=ann_shop&data=0&drop=1&gzip=0",
         "application/sql",
         "ann_shop.sql",
         {"DROP TABLE IF EXISTS public.items;", "CREATE TABLE public.items"},
         {"COPY public.items", "CREATE DATABASE"}},
        {"with CREATE DATABASE",
         "db=ann_shop&createdb=1&gzip=0",
         "application/sql",
         "ann_shop.sql",
         {"CREATE DATABASE ann_shop", "\\connect ann_shop"},
         {}},
        {"no CREATE DATABASE for one table",
         "db=ann_shop&table=items&createdb=1&gzip=0",
         "application/sql",
         "ann_shop.items.sql",
         {"CREATE TABLE public.items"},
         {"CREATE DATABASE"}},
        {"the encoding",
         "db=ann_shop&charset=LATIN1&gzip=0",
         "application/sql",
         "ann_shop.sql",
         {"SET client_encoding = 'LATIN1';"},
         {"'UTF8';"}},
    };
    studiotest::ExpectExports(s.panel, s.ann, "/app/pgsql", cases);

    // Each value holds something that pasting it into SQL would trip over: a closing quote, a
    // dollar quote, a backslash, double quotes with a line break.
    const std::string hostile[] = {"'); DROP TABLE items; --", "$$ dollar $$", "back\\slash",
                                   "\"quoted\"\n2nd line"};
    int id = 10;
    // The id is raised before use, so the four rows get 11 to 14, clear of the row with id 1 made
    // above.
    for (const std::string& v : hostile) {
      SCOPED_TRACE(v);
      expectJSON(pgPost(s.panel, s.ann, "row-insert",
                        {{"db", "ann_shop"},
                         {"table", "items"},
                         {"vals", {{"id", std::to_string(++id)}, {"name", v}}}}),
                 json{{"ok", true}});
    }
    // The null flag wins over the empty string sent for name. The third key is no column of the
    // table; it must neither fail the request nor reach the SQL as text.
    expectJSON(pgPost(s.panel, s.ann, "row-insert",
                      {{"db", "ann_shop"},
                       {"table", "items"},
                       {"vals", {{"id", "20"}, {"name", ""}, {"name\") VALUES (99); --", "x"}}},
                       {"nulls", {{"name", true}}}}),
               json{{"ok", true}});
    // "id > 10" leaves out the first row and keeps 11 to 14 and 20 in the order of insertion.
    // current_user is read along to show which role the session has.
    json rows = pgPost(s.panel, s.ann, "query",
                       {{"db", "ann_shop"},
                        {"sql", "SELECT name, current_user FROM items WHERE id > 10 ORDER BY id"}});
    json want = json::array();
    for (const std::string& v : hostile) want.push_back({v, "ann_app"});
    want.push_back({nullptr, "ann_app"});
    EXPECT_EQ(rows["results"][0]["rows"], want);
    // Both halves matter: the API must report an error, and the count taken directly in bob_x must
    // still be the one row from the setup.
    json foreign = pgPost(s.panel, s.ann, "row-insert",
                          {{"db", "bob_x"}, {"table", "secret"}, {"vals", {{"v", "1"}}}});
    EXPECT_NE(foreign.value("error", ""), "") << foreign;
    EXPECT_EQ(pg::Manager::psqlExec("bob_x", "SELECT count(*) FROM secret").value(),
              std::vector<std::string>{"1"});
  });
}

}  // namespace
}  // namespace panel::server
