/*
 * Exercises the PostgreSQL studio at two levels. The first four tests need no server: they feed
 * statements, values and column descriptions to plain functions and compare the returned text or
 * flag. The others run inside WithStudio, which prepares a cluster with a database and a login
 * role, then call Manager methods as that role or as the administrator. Their results are often
 * checked a second time through testing::Query, which looks at the database without going through
 * the studio. Within one such test the steps share a database and build on each other, so their
 * order matters.
 */
#include "internal/pg/sqlui.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>

#include "internal/base/strings.h"
#include "internal/pg/cluster_testing.h"
#include "internal/pg/manager.h"

namespace panel::pg {
namespace {

using testing::Query;

// The two flags part ways on INSERT with RETURNING: it is not a row-returning statement by its
// first word, yet its result has to be read as rows. Keywords count only as whole words, so
// SELECTED and returning_x set neither flag. Leading comments are skipped, and when a comment
// never closes there is no statement left, which gives false for both.
TEST(StudioPG, RowReturning) {
  struct Case {
    const char* stmt;
    bool rows, reads;  // uiRowReturning, uiReadsRows
  } cases[] = {
      {"SELECT 1", true, true},
      {"select\n1", true, true},
      {"(SELECT 1)", true, true},
      {"VALUES (1), (2)", true, true},
      {"values(1)", true, true},
      {"TABLE t", true, true},
      {"SHOW", true, true},
      {"-- why\nSELECT 1", true, true},
      {"/* a */ /* b */ WITH x AS (SELECT 1) SELECT * FROM x", true, true},
      {"SELECTED", false, false},
      {"INSERT INTO t VALUES (1)", false, false},
      {"INSERT INTO t (a) VALUES (1) RETURNING id", false, true},
      {"INSERT INTO t (a) VALUES (1)\nRETURNING\tid", false, true},
      {"UPDATE t SET returning_x = 1", false, false},
      {"", false, false},
      {"/* never closed SELECT 1", false, false},
  };
  for (const Case& c : cases) {
    // Every case runs through the same two expectations, so the trace is what tells which
    // statement failed.
    SCOPED_TRACE(c.stmt);
    EXPECT_EQ(uiRowReturning(c.stmt), c.rows);
    EXPECT_EQ(uiReadsRows(c.stmt), c.reads);
  }
}

// The answer depends on what follows FROM or TO at the top level of a COPY: any form of string
// literal or PROGRAM gives true, STDIN or STDOUT gives false. A quoted identifier "from" is a
// table name and must not be taken for the keyword, and a FROM inside the parenthesised query does
// not count either. An unfinished COPY t FROM gives true, so doubt falls on the refusing side.
// COPY inside a string or as a column name is no COPY statement.
TEST(StudioPG, CopyWithAFileOrAProgram) {
  struct Case {
    const char* stmt;
    bool file;
  } cases[] = {
      {"COPY t FROM '/etc/passwd'", true},
      {"copy t (a, b) from '/etc/passwd' WITH (FORMAT csv)", true},
      {"COPY t TO PROGRAM 'id > /tmp/x'", true},
      {"COPY (SELECT 1 FROM t) TO '/tmp/out'", true},
      {"COPY t FROM E'/etc/passwd'", true},
      {"COPY t FROM $$/etc/passwd$$", true},
      {"COPY t FROM $f$/etc/passwd$f$", true},
      {"COPY t FROM U&'/etc/passwd'", true},
      {"/* a /* nested */ comment */ COPY t FROM '/etc/passwd'", true},
      {"-- note\nCOPY t FROM\n'/etc/passwd'", true},
      {"COPY t FROM /* x */ PROGRAM 'id'", true},
      {"COPY \"from\" FROM '/etc/passwd'", true},
      {"COPY t FROM", true},
      // Where standard_conforming_strings is off, the apostrophe after the backslash is text.
      {"COPY (SELECT 'x\\' ) TO STDOUT --') TO PROGRAM 'id'", true},
      {"COPY t FROM STDIN", false},
      {"COPY t (a, b) FROM stdin WITH (FORMAT csv)", false},
      {"COPY (SELECT a FROM t) TO STDOUT", false},
      {"SELECT 'COPY t FROM ''/etc/passwd'''", false},
      {"SELECT copy FROM t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stmt);
    EXPECT_EQ(uiCopiesFile(c.stmt), c.file);
  }
}

// The expected texts depend on the process time zone, so it is fixed first and removed at the end;
// tzset makes the C library read the change. The loop uses EXPECT_EQ so that a failing case still
// reaches the cleanup, where an ASSERT would return early and leave the zone set for later tests.
TEST(StudioPG, ValueRendering) {
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  // The type id picks the rendering. Values without a zone are shown with +00 and never shifted,
  // while those with an offset move to local time: 2024-01-01 00:30 at +05:30 is 19:00 UTC on 31
  // December, which is 14:00 at -05 in New York. Infinite values pass unchanged. The want for the
  // hex text is built with an explicit length of 3, because a plain literal would stop at its zero
  // byte.
  struct Case {
    unsigned oid;
    const char* text;
    std::string want;
  } cases[] = {
      {16, "t", "t"},
      {16, "f", "f"},
      {1082, "2024-05-01", "2024-05-01 00:00:00+00"},
      {1082, "infinity", "infinity"},
      {1114, "2024-05-01 10:00:00.5", "2024-05-01 10:00:00.5+00"},
      {1114, "-infinity", "-infinity"},
      {1184, "2024-05-01 14:00:00.25+00", "2024-05-01 10:00:00.25-04"},
      {1184, "2024-01-01 00:30:00+05:30", "2023-12-31 14:00:00-05"},
      {17, "\\x41ff00", std::string("A\xff\0", 3)},
      {1700, "12345678901234567890.000001", "12345678901234567890.000001"},
      {25, "O'Brien", "O'Brien"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The long decimal number must come back digit for digit; a detour through a floating-point
    // type would lose its last places.
    EXPECT_EQ(uiVal(c.oid, c.text), c.want);
  }
  ::unsetenv("TZ");
  ::tzset();
}

// Pins the exact SQL text, so a change in spacing, quoting or statement order shows up here before
// a server sees it.
TEST(StudioPG, DesignTexts) {
  UINewColumn id{.Name = "id", .Type = "integer", .AutoIncrement = true, .Index = "PRIMARY"};
  UINewColumn name{.Name = "Name",
                   .Type = "varchar",
                   .Length = "100",
                   .Default = "x",
                   .Comment = "shown name",
                   .Null = true,
                   .Index = "UNIQUE"};
  UINewColumn created{
      .Name = "created", .Type = "timestamptz", .Default = "now()", .Index = "INDEX"};
  // Index decides where a column's index ends up: PRIMARY and UNIQUE become table constraints
  // inside the parentheses, while INDEX needs its own CREATE INDEX after the table exists. Names
  // are folded to lower case, Items to items. The default now() is recognised and written unquoted
  // as NOW(), while x becomes the literal 'x'.
  auto sql = uiCreateTableSQL("Items", {id, name, created});
  ASSERT_TRUE(sql) << sql.error().message();
  EXPECT_EQ(*sql,
            "CREATE TABLE \"public\".\"items\" (\n"
            "  \"id\" serial NOT NULL,\n"
            "  \"name\" varchar(100) NULL DEFAULT 'x',\n"
            "  \"created\" timestamptz NOT NULL DEFAULT NOW(),\n"
            "  PRIMARY KEY (\"id\"),\n"
            "  UNIQUE (\"name\")\n"
            ");\n"
            "COMMENT ON COLUMN \"public\".\"items\".\"name\" IS 'shown name';\n"
            "CREATE INDEX ON \"public\".\"items\" (\"created\");");

  // Each entry feeds one column to uiColumnDef. An auto-increment type turns into its serial
  // counterpart and its length is dropped, so bigint with length 8 gives bigserial. A backslash in
  // a default forces the E'' form with both characters doubled: a\'b becomes E'a\\''b'. Only
  // DefaultExpr passes a default through unquoted. A generated column takes neither NULL nor
  // DEFAULT.
  struct Col {
    const char* name;
    UINewColumn c;
    std::string want;  // the definition, or the error
  } cols[] = {
      {"bigint auto-increment",
       {.Name = "n", .Type = "bigint", .Length = "8", .AutoIncrement = true},
       "\"n\" bigserial NOT NULL"},
      {"smallint auto-increment",
       {.Name = "n", .Type = "smallint", .AutoIncrement = true},
       "\"n\" smallserial NOT NULL"},
      {"quoted default",
       {.Name = "n", .Type = "text", .Default = "O'Brien"},
       "\"n\" text NOT NULL DEFAULT 'O''Brien'"},
      {"backslash default",
       {.Name = "n", .Type = "text", .Default = "a\\'b"},
       "\"n\" text NOT NULL DEFAULT E'a\\\\''b'"},
      {"expression default",
       {.Name = "n", .Type = "int", .Default = "nextval('s')", .DefaultExpr = true},
       "\"n\" int NOT NULL DEFAULT nextval('s')"},
      {"generated wins over null and default",
       {.Name = "g", .Type = "int", .Default = "1", .Null = true, .Generated = "a * 2"},
       "\"g\" int GENERATED ALWAYS AS (a * 2) STORED"},
      {"collation and check",
       {.Name = "n", .Type = "text", .Collation = "en_US.utf8", .Check = "n <> ''"},
       "\"n\" text COLLATE \"en_US.utf8\" NOT NULL CHECK (n <> '')"},
      {"bad length",
       {.Name = "n", .Type = "varchar", .Length = "100;"},
       "invalid length/values for \"n\""},
      {"length leaving its parentheses",
       {.Name = "n", .Type = "varchar", .Length = "1) NULL, x int CHECK (true"},
       "invalid length/values for \"n\""},
      {"length with an open quote",
       {.Name = "n", .Type = "numeric", .Length = "1'"},
       "invalid length/values for \"n\""},
      {"bad type", {.Name = "n", .Type = "int; DROP TABLE x"}, "invalid type for \"n\""},
      {"bad name", {.Name = "order-lines", .Type = "int"}, "invalid column name \"order-lines\""},
      {"bad collation",
       {.Name = "n", .Type = "text", .Collation = "x\" y"},
       "invalid collation for \"n\""},
  };
  // The length check has to look at order as well as balance: "1) NULL, x int CHECK (true" has as
  // many opening as closing parentheses, but the first one closes the type's own.
  for (const Col& c : cols) {
    SCOPED_TRACE(c.name);
    auto def = uiColumnDef(c.c);
    // Success and failure share one expected string, so a case that should fail but succeeds shows
    // its SQL in the mismatch.
    EXPECT_EQ(def ? *def : def.error().message(), c.want);
  }
  // A hyphen, a leading digit and an empty name are each refused. The column list is valid, so the
  // error can only come from the table name.
  for (const char* bad : {"order-lines", "1st", ""}) {
    auto r = uiCreateTableSQL(bad, {id});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid table name");
  }

  // The calls run while the array is initialised, and each result is kept for the loop. Methods
  // and actions are trimmed and matched without regard to case: " gin" and "set null" are
  // accepted. BTREE adds no USING clause, since it is PostgreSQL's default method.
  struct Text {
    const char* name;
    base::Result<std::string> got;
    std::string want;
  } texts[] = {
      {"btree index", pgIndexSQL("items", "", "BTREE", {"a", "B"}, false),
       "CREATE INDEX ON \"public\".\"items\" (\"a\", \"b\")"},
      {"gin unique named", pgIndexSQL("items", "Tags_Idx", " gin", {"tags"}, true),
       "CREATE UNIQUE INDEX \"tags_idx\" ON \"public\".\"items\" USING gin (\"tags\")"},
      {"bitmap", pgIndexSQL("items", "", "bitmap", {"a"}, false),
       "invalid index method \"bitmap\""},
      {"no columns", pgIndexSQL("items", "", "", {}, false), "choose at least one column"},
      {"bad column", pgIndexSQL("items", "", "", {"a b"}, false), "invalid column \"a b\""},
      {"foreign key",
       pgForeignKeySQL("items", "", {"site"}, "Sites", {"id"}, "set null", " cascade"),
       "ALTER TABLE \"public\".\"items\" ADD FOREIGN KEY (\"site\") REFERENCES "
       "\"public\".\"sites\" (\"id\") ON DELETE SET NULL ON UPDATE CASCADE"},
      {"bad action", pgForeignKeySQL("items", "", {"site"}, "sites", {"id"}, "null", ""),
       "invalid referential action \"null\""},
      {"bad referenced table", pgForeignKeySQL("items", "", {"a"}, "x\"y", {"id"}, "", ""),
       "invalid referenced table \"x\\\"y\""},
      {"modify in letter case only",
       uiModifyColumnSQL("items", "Name", {.Name = "name", .Type = "varchar", .Length = "100;"}),
       "ALTER TABLE \"public\".\"items\" ALTER COLUMN \"name\" TYPE varchar USING "
       "\"name\"::varchar;\nALTER TABLE \"public\".\"items\" ALTER COLUMN \"name\" SET NOT "
       "NULL;\nALTER TABLE \"public\".\"items\" ALTER COLUMN \"name\" DROP DEFAULT;\nCOMMENT ON "
       "COLUMN \"public\".\"items\".\"name\" IS NULL;"},
  };
  // In the last case the old name Name and the new name both fold to name, so no RENAME is
  // written. Modify states the whole wanted column: a missing default becomes DROP DEFAULT, a
  // missing comment IS NULL, and Null left false SET NOT NULL.
  for (const Text& t : texts) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.got ? *t.got : t.got.error().message(), t.want);
  }

  // An export of one table never creates the database; the name cannot become a connection
  // string of its own.
  auto args = uiExportArgs({.Role = "ann_app"}, "host=evil", "orders",
                           {.Structure = true, .Data = false, .Drop = true, .CreateDB = true}, "");
  // Structure without data gives --schema-only, and Drop gives --clean together with --if-exists,
  // which pg_dump accepts only alongside --clean. The database goes last as a quoted dbname value,
  // so host=evil stays a name and cannot override the -h given before it.
  std::vector<std::string> want = {"-h",
                                   "/var/run/postgresql",
                                   "-p",
                                   "5432",
                                   "-U",
                                   "ann_app",
                                   "--no-owner",
                                   "--no-privileges",
                                   "--schema-only",
                                   "--clean",
                                   "--if-exists",
                                   "-t",
                                   "\"public\".\"orders\"",
                                   "dbname='host=evil'"};
  EXPECT_EQ(args, want);
}

// The cluster with ann's database ann_store and her login role ann_app (owner level on it).
struct Studio {
  Manager& m;
  // Carries no role or password; the Admin flag alone selects the administrator, who is logged in
  // as postgres.
  Identity admin{.Admin = true};
  Identity ann;
  // Used for the home directory, where the import test looks for a file written by a client
  // running as ann.
  system::UserIDs annIDs;
};

// Builds the fixture and runs the body inside the cluster's callback. The Studio holds a reference
// to that callback's manager, so nothing in it may be kept after the body returns. A failed ASSERT
// here leaves only the inner function: the body is skipped and the test is marked as failed. A
// system account named ann must exist, because the lookup result is dereferenced unchecked.
void WithStudio(const std::function<void(Studio&)>& body) {
  testing::WithCluster([&](testing::Cluster& c) {
    base::NullWriter out;
    auto ids = *system::Lookup("ann");
    ASSERT_TRUE(c.m.CreateDatabase("ann", "store", out));
    // The apostrophe in the password is deliberate test data: it must survive both the statement
    // that creates the role and the later login.
    ASSERT_TRUE(c.m.CreateRole("ann", "app", "s3cret'pw", 0, ids.Home, ids.UID, ids.GID, out));
    // The grant names the role and the database in full, with the ann_ prefix that the two calls
    // above put in front of app and store, and both must exist by then.
    ASSERT_TRUE(c.m.GrantDatabase("ann", "ann_app", "ann_store", "owner", {}, out));
    Studio s{.m = c.m, .ann = {.Role = "ann_app", .Password = "s3cret'pw"}, .annIDs = ids};
    body(s);
  });
}

// Reduces results to their messages so that a whole script can be compared at once; a result that
// carries rows has an empty message.
std::vector<std::string> messages(const std::vector<UIResult>& rs) {
  std::vector<std::string> out;
  for (const UIResult& r : rs) out.push_back(r.Message);
  return out;
}

// Two kinds of failure are kept apart: a script that cannot start, for example for lack of a
// login, returns an error, while a statement that fails leaves its error in the last result and
// the call itself succeeds.
TEST(StudioPG, ScriptsAndIdentities) {
  WithStudio([](Studio& s) {
    Manager& m = s.m;
    // Identities: no role, a wrong password, the administrator in "postgres".
    auto none = m.UIScript({}, "ann_store", "SELECT 1");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), kNoLoginRole);
    auto wrong = m.UIScript({.Role = "ann_app", .Password = "nope"}, "ann_store", "SELECT 1");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().message().find("password authentication failed"), std::string::npos)
        << wrong.error().message();
    // An empty database name takes the administrator to the database postgres.
    auto who = m.UIScript(s.admin, "", "SELECT current_user, current_database()");
    ASSERT_TRUE(who) << who.error().message();
    EXPECT_EQ((*who)[0].Rows->at(0)[0], "postgres");
    EXPECT_EQ((*who)[0].Rows->at(0)[1], "postgres");
    // A script made only of separators holds no statement and is an error rather than an empty
    // list of results.
    EXPECT_FALSE(m.UIScript(s.ann, "ann_store", " ;; "));

    // A failing statement ends the script with its error.
    auto run = m.UIScript(s.ann, "ann_store", "SELECT 1 AS one; SELEC 2; SELECT 3");
    ASSERT_TRUE(run) << run.error().message();
    // Two results for three statements: the rows of the first and the error of the second. SELECT
    // 3 is never run.
    ASSERT_EQ(run->size(), 2u);
    EXPECT_EQ(*(*run)[0].Columns, std::vector<std::string>{"one"});
    EXPECT_EQ((*run)[0].Rows->at(0)[0], "1");
    EXPECT_TRUE((*run)[1].Message.starts_with("Error: ERROR: syntax error at or near \"SELEC\""))
        << (*run)[1].Message;

    // One connection for the whole script; an open transaction is rolled back at its end.
    auto temp = m.UIScript(s.ann, "ann_store",
                           "CREATE TABLE t (id serial PRIMARY KEY, a int);"
                           "CREATE TEMP TABLE tt (a int); INSERT INTO tt VALUES (5), (6);"
                           "SELECT a FROM tt WHERE a > 5; SELECT a FROM tt WHERE a > 9");
    ASSERT_TRUE(temp) << temp.error().message();
    // The temporary table is visible only to the connection that made it, so the later statements
    // finding its two rows proves that they share one connection.
    EXPECT_EQ(messages(*temp),
              (std::vector<std::string>{"OK — 0 row(s) affected", "OK — 0 row(s) affected",
                                        "OK — 2 row(s) affected", "", ""}));
    EXPECT_EQ((*temp)[3].Rows->size(), 1u);
    // A query that matches nothing still has a row list, an empty one, whereas a statement that
    // returns no rows, such as CREATE TABLE, has none at all. Callers must tell these two apart.
    EXPECT_TRUE((*temp)[4].Rows && (*temp)[4].Rows->empty());
    EXPECT_FALSE((*temp)[0].Rows);
    auto open = m.UIScript(s.ann, "ann_store", "BEGIN; INSERT INTO t (a) VALUES (1)");
    ASSERT_TRUE(open);
    EXPECT_EQ(messages(*open).back(), "OK — 1 row(s) affected");
    // Read over another connection after the script ended, so the row reported as inserted is gone
    // with its transaction.
    EXPECT_EQ(Query("ann_store", "SELECT count(*) FROM t"), "0");

    // RETURNING after any white space is read as rows; a statement over several lines too.
    auto ret = m.UIScript(s.ann, "ann_store",
                          "INSERT INTO t (a) VALUES (7)\nRETURNING id, a;"
                          "-- the rows\nSELECT\n  a\nFROM t");
    ASSERT_TRUE(ret) << ret.error().message();
    ASSERT_EQ(ret->size(), 2u);
    EXPECT_EQ(*(*ret)[0].Columns, (std::vector<std::string>{"id", "a"}));
    // The first row is 7 because the earlier INSERT was rolled back. Its id is not checked:
    // PostgreSQL sequences do not roll back, so the number 1 was already used up.
    EXPECT_EQ((*ret)[1].Rows->at(0)[0], "7");

    // A large result keeps the first 10,000 rows and counts the rest.
    auto big = m.UIScript(s.ann, "ann_store", "SELECT g FROM generate_series(1, 10007) g");
    ASSERT_TRUE(big);
    // With 10007 rows generated and 10000 kept, Omitted is 7, and the last kept row is 10000,
    // which shows that the cap keeps the beginning of the result.
    EXPECT_EQ((*big)[0].Rows->size(), kUIRowCap);
    EXPECT_EQ((*big)[0].Omitted, 7);
    EXPECT_EQ((*big)[0].Rows->back()[0], "10000");

    // COPY from the client ends with an error instead of waiting for data.
    auto copy = m.UIScript(s.ann, "ann_store", "COPY t (a) FROM STDIN; SELECT 1");
    ASSERT_TRUE(copy);
    // Only one result, because the COPY error ends the script before SELECT 1.
    ASSERT_EQ(copy->size(), 1u);
    EXPECT_TRUE(copy->front().Message.starts_with("Error: ")) << copy->front().Message;

    // The deadline cancels the running statement.
    auto c = uiConnect(uiDeadline(std::chrono::milliseconds(700)), s.ann, "ann_store");
    ASSERT_TRUE(c) << c.error().message();
    auto start = std::chrono::steady_clock::now();
    auto slow = (*c)->Query("SELECT pg_sleep(20)");
    ASSERT_FALSE(slow);
    EXPECT_NE(slow.error().message().find("timeout"), std::string::npos)
        << slow.error().message();
    // Proves the connection's deadline (700 ms here): far below the statement's own 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // A 10,000-row, 10-column result of every kind of value comes whole.
    auto r = m.UIScript(s.ann, "ann_store",
                        "SELECT g, g+1, g+2, g*3, md5(g::text), 'row ' || g, g % 7 = 0, "
                        "now(), g::numeric / 3, NULL FROM generate_series(1, 10000) g");
    ASSERT_TRUE(r);
    // Exactly as many rows as the cap allows, so this is the boundary at which nothing may be cut
    // off.
    ASSERT_EQ((*r)[0].Rows->size(), 10000u);
  });
}

// COPY with a file or a program is refused for every identity; a second statement hidden from
// the script's splitter is refused by the server.
TEST(StudioPG, NoFileOrProgramReachesAStatement) {
  WithStudio([](Studio& s) {
    Manager& m = s.m;
    // The table stays empty throughout, so a count of 0 later shows that no COPY FROM loaded
    // anything.
    ASSERT_TRUE(m.UIScript(s.ann, "ann_store", "CREATE TABLE g (l text)"));
    // Both identities must get the same message, which shows that the refusal does not rest on the
    // privileges the server gives a role.
    for (const Identity* who : {&s.ann, &s.admin}) {
      SCOPED_TRACE(who->Admin ? "administrator" : "account");
      for (const char* stmt :
           {"COPY g FROM '/etc/passwd'", "COPY g TO PROGRAM 'id > /tmp/pg-copy-program'",
            "copy g from program 'id > /tmp/pg-copy-program'", "COPY g TO '/tmp/pg-copy-out'",
            "COPY (SELECT 1) TO '/tmp/pg-copy-out'", "COPY g FROM $$/etc/passwd$$"}) {
        SCOPED_TRACE(stmt);
        auto r = m.UIScript(*who, "ann_store", stmt);
        // The refusal counts as a failed statement: the call succeeds and the message sits in its
        // only result.
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0].Message, "Error: " + std::string(kCopyFile));
      }
      // "#" is a comment to the splitter and an operator to the server.
      auto smuggled = m.UIScript(*who, "ann_store",
                                 "SELECT 1 # 2; COPY g TO PROGRAM 'id > /tmp/pg-copy-program'");
      ASSERT_TRUE(smuggled) << smuggled.error().message();
      // Only the prefix is checked, since this refusal comes from the server and its wording
      // belongs to the server.
      EXPECT_TRUE(smuggled->back().Message.starts_with("Error: ")) << smuggled->back().Message;
      auto n = m.UIScript(*who, "ann_store", "SELECT count(*) FROM g").value();
      EXPECT_EQ(n[0].Rows->at(0).at(0), "0");
      // COPY to the client stays allowed, so the check refuses files and programs and not COPY as
      // such.
      auto out = m.UIScript(*who, "ann_store", "COPY g TO STDOUT");
      ASSERT_TRUE(out);
      EXPECT_EQ(out->front().Message, "OK — 0 row(s) affected");
    }
    // The messages alone would not prove that nothing ran, so the files the statements would have
    // written are looked for too. Both paths must be absent before the test starts.
    EXPECT_FALSE(std::filesystem::exists("/tmp/pg-copy-program"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/pg-copy-out"));
  });
}

// One long story over the tables sites and items. Later steps rely on the rows and names left by
// earlier ones, so inserting or moving a step can change the counts and positions expected further
// down.
TEST(StudioPG, TablesRowsAndDesign) {
  WithStudio([](Studio& s) {
    Manager& m = s.m;
    const Identity& ann = s.ann;
    ASSERT_TRUE(m.UICreateTable(
        ann, "ann_store", "Sites",
        {{.Name = "id", .Type = "integer", .AutoIncrement = true, .Index = "PRIMARY"},
         {.Name = "host", .Type = "text", .Null = true}}));
    ASSERT_TRUE(m.UICreateTable(
        ann, "ann_store", "items",
        {{.Name = "id", .Type = "bigint", .AutoIncrement = true, .Index = "PRIMARY"},
         {.Name = "name", .Type = "varchar", .Length = "40", .Comment = "shown", .Index = "UNIQUE"},
         {.Name = "qty", .Type = "integer", .Default = "1"},
         {.Name = "site", .Type = "integer", .Null = true},
         {.Name = "seen", .Type = "timestamp", .Null = true}}));
    // A create whose index the server refuses leaves no table behind.
    auto refused = m.UICreateTable(ann, "ann_store", "docs",
                                   {{.Name = "body", .Type = "json", .Index = "INDEX"}});
    // PostgreSQL has no default btree operator class for json, so the table definition itself is
    // valid and it is the index that fails.
    ASSERT_FALSE(refused);
    EXPECT_EQ(Query("ann_store", "SELECT count(*) FROM pg_class WHERE relname='docs'"), "0");

    // Rows: empty values into columns with defaults are left to the server.
    ASSERT_TRUE(m.UIInsertRow(ann, "ann_store", {{"host", "a.example"}, {"id", ""}}, "sites", {}));
    // The empty id and qty take their defaults, giving qty 1, and the unknown column nope is
    // dropped without an error.
    ASSERT_TRUE(m.UIInsertRow(ann, "ann_store",
                              {{"id", ""},
                               {"name", "O'Brien"},
                               {"qty", ""},
                               {"site", "1"},
                               {"seen", "2024-05-01 10:00:00.5"},
                               {"nope", "x"}},
                              "items", {}));
    // The null mark wins over the value sent with it: site is stored as NULL, not 9. The foreign
    // key added later depends on this, since sites has no row 9.
    ASSERT_TRUE(m.UIInsertRow(ann, "ann_store", {{"name", "b"}, {"qty", "5"}, {"site", "9"}},
                              "items", {{"site", true}}));
    // Here the empty site has neither a default nor a null mark, so the empty text reaches the
    // server, which cannot read it as an integer.
    auto bad = m.UIInsertRow(ann, "ann_store", {{"name", "c"}, {"site", ""}}, "items", {});
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("invalid input syntax for type integer"),
              std::string::npos);
    EXPECT_EQ(m.UIInsertRow(ann, "ann_store", {{"nope", "x"}}, "items", {}).error().message(),
              "no columns");

    // The two zeros still give both rows. Sorting by qty downwards puts the row b with 5 before
    // O'Brien with 1, and the columns come in table order, so index 2 is qty, 3 is site and 4 is
    // seen.
    auto page = m.UIBrowse(ann, "ann_store", "items", 0, 0, "qty", "DESC", "");
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->PK, std::vector<std::string>{"id"});
    EXPECT_EQ(page->Total, 2);
    ASSERT_EQ(page->Result.Rows->size(), 2u);
    EXPECT_EQ(page->Result.Rows->at(0)[2], "5");
    EXPECT_EQ(page->Result.Rows->at(0)[3], std::nullopt);
    EXPECT_EQ(page->Result.Rows->at(1)[4], "2024-05-01 10:00:00.5+00");
    // An unknown sort column and direction are ignored rather than refused, while the filter is
    // applied to the total as well as to the rows.
    auto filtered = m.UIBrowse(ann, "ann_store", "items", 1, 1, "bogus", "up", "qty = 1");
    ASSERT_TRUE(filtered);
    EXPECT_EQ(filtered->Total, 1);
    EXPECT_EQ(filtered->Result.Rows->at(0)[1], "O'Brien");
    // The filter is free SQL text, so this one tries to end the query and start another. The call
    // must fail, and the count after it shows that the table still stands.
    auto second = m.UIBrowse(ann, "ann_store", "items", 1, 1, "", "", "true; DROP TABLE items");
    ASSERT_FALSE(second);
    EXPECT_EQ(Query("ann_store", "SELECT count(*) FROM items"), "2");

    // The unknown key ghost is dropped and the row is found by name alone. The null mark clears
    // seen, so the query below reads 8 followed by the dash that stands for NULL.
    ASSERT_TRUE(m.UIUpdateRow(ann, "ann_store", {{"qty", "8"}, {"seen", ""}}, "items",
                              {{"seen", true}}, {{"name", "O'Brien"}, {"ghost", "1"}}));
    EXPECT_EQ(Query("ann_store",
                    "SELECT qty::text || coalesce(seen::text,'-') FROM items WHERE "
                    "name='O''Brien'"),
              "8-");
    // With ghost dropped no key is left, and the update must be refused, since without a condition
    // it would change every row. The delete below follows the same rule.
    EXPECT_EQ(m.UIUpdateRow(ann, "ann_store", {{"qty", "1"}}, "items", {}, {{"ghost", "1"}})
                  .error()
                  .message(),
              "nothing to update / missing key");
    EXPECT_EQ(m.UIDeleteRow(ann, "ann_store", {{"ghost", "1"}}, "items").error().message(),
              "missing key");

    // Design operations, each checked before anything is sent.
    ASSERT_TRUE(m.UIAddForeignKey(ann, "ann_store", "items", "items_site_fk", {"site"}, "sites",
                                  {"id"}, "set null", ""));
    auto fks = m.UIForeignKeys(ann, "ann_store", "items");
    ASSERT_TRUE(fks);
    ASSERT_EQ(fks->size(), 1u);
    EXPECT_EQ((*fks)[0].Def, "FOREIGN KEY (site) REFERENCES sites(id) ON DELETE SET NULL");
    auto fkMap = m.UIForeignKeyMap(ann, "ann_store", "items");
    ASSERT_TRUE(fkMap);
    EXPECT_EQ((*fkMap)["site"].Table, "sites");
    auto opts = m.UIFKOptions(ann, "ann_store", "Sites", "id");
    ASSERT_TRUE(opts);
    EXPECT_EQ(*opts, std::vector<std::string>{"1"});
    EXPECT_EQ(m.UIFKOptions(ann, "ann_store", "order-lines", "id").error().message(),
              "invalid reference");
    // Holds for the present rows, whose qty is 8 and 5; ADD CONSTRAINT would fail on a row that
    // breaks the check.
    ASSERT_TRUE(m.UIAddCheck(ann, "ann_store", "items", "items_qty_check", "qty > 0"));
    auto checks = m.UIChecks(ann, "ann_store", "items");
    ASSERT_TRUE(checks);
    ASSERT_EQ(checks->size(), 1u);
    EXPECT_EQ((*checks)[0].Name, "items_qty_check");
    // The name given is that of the check constraint: the method drops a constraint by name,
    // whatever its kind.
    ASSERT_TRUE(m.UIDropForeignKey(ann, "ann_store", "items", "items_qty_check"));
    ASSERT_TRUE(m.UIAddIndex(ann, "ann_store", false, "items", "items_qty", "", {"qty"}));
    // Renames qty to amount and changes type, default, nullability and comment in one call; from
    // here on the column is known by its new name.
    ASSERT_TRUE(m.UIModifyColumn(
        ann, "ann_store", "items", "qty",
        {.Name = "Amount", .Type = "bigint", .Default = "2", .Comment = "how many", .Null = true}));
    auto st = m.UIStructure(ann, "ann_store", "items");
    ASSERT_TRUE(st);
    auto amount = std::find_if(st->first.begin(), st->first.end(),
                               [](const UIColumn& c) { return c.Name == "amount"; });
    ASSERT_NE(amount, st->first.end());
    EXPECT_EQ(amount->Type, "bigint");
    EXPECT_EQ(amount->Null, "YES");
    // The default was sent as the quoted text '2', and PostgreSQL stores it with a cast to the
    // column's type.
    EXPECT_EQ(amount->Default, "'2'::bigint");
    EXPECT_EQ(amount->Comment, "how many");
    // The index keeps its own name after the column is renamed, but it now reports the new column
    // name.
    EXPECT_TRUE(std::any_of(st->second.begin(), st->second.end(), [](const UIIndex& i) {
      return i.Name == "items_qty" && i.Column == "amount" && !i.Unique;
    }));
    ASSERT_TRUE(m.UIDropIndex(ann, "ann_store", "items_qty"));
    ASSERT_TRUE(
        m.UIAddColumn(ann, "ann_store", "items", {.Name = "note", .Type = "text", .Null = true}));
    ASSERT_TRUE(m.UIDropColumn(ann, "ann_store", "items", "note"));
    ASSERT_TRUE(m.UIAlterTableComment(ann, "ann_store", "items", "the stock"));
    ASSERT_TRUE(m.UIMaintain(ann, "ann_store", "items", "Vacuum "));
    EXPECT_EQ(m.UIMaintain(ann, "ann_store", "items", "optimize").error().message(),
              "invalid maintenance operation");
    ASSERT_TRUE(m.UICopyTable(ann, "ann_store", true, "items", "items_copy"));
    ASSERT_TRUE(m.UIRenameTable(ann, "ann_store", "items_copy", "Backup"));
    ASSERT_TRUE(m.UITruncateTable(ann, "ann_store", "backup"));
    auto tables = m.UITables(ann, "ann_store");
    ASSERT_TRUE(tables);
    // The copy, renamed to backup, joins items and sites; the refused docs table must not appear.
    // The list is sorted by name, which the fixed positions below rely on.
    ASSERT_EQ(tables->size(), 3u);
    EXPECT_EQ((*tables)[0].Name, "backup");
    EXPECT_EQ((*tables)[0].Rows, 0);
    EXPECT_EQ((*tables)[1].Name, "items");
    EXPECT_EQ((*tables)[1].Rows, 2);
    EXPECT_EQ((*tables)[1].Comment, "the stock");
    ASSERT_TRUE(m.UIDropTable(ann, "ann_store", "backup"));
    auto schema = m.UISchema(ann, "ann_store");
    ASSERT_TRUE(schema);
    EXPECT_EQ((*schema)["sites"], (std::vector<std::string>{"id", "host"}));

    auto ddl = m.UIShowCreate(ann, "ann_store", "items");
    ASSERT_TRUE(ddl) << ddl.error().message();
    EXPECT_NE(ddl->find("CREATE TABLE public.items"), std::string::npos) << *ddl;
    auto denied = m.UIShowCreate({.Role = "ann_app", .Password = "nope"}, "ann_store", "items");
    ASSERT_FALSE(denied);
    // The prefix shows that the text comes from pg_dump, which logs in with the given identity, so
    // a wrong password fails here as well.
    EXPECT_TRUE(denied.error().message().starts_with("pg_dump: ")) << denied.error().message();

    // Export as ann and import into a second database; an import runs its client as ann.
    base::StringWriter dump;
    ASSERT_TRUE(m.UIExport(ann, "ann_store", "", {}, "", false, dump));
    EXPECT_NE(dump.str().find("O'Brien"), std::string::npos);
    base::StringWriter gz;
    ASSERT_TRUE(m.UIExport(ann, "ann_store", "sites", {}, "UTF8", true, gz));
    // The two bytes that open every gzip stream show that the output was compressed.
    EXPECT_EQ(gz.str().substr(0, 2), "\x1f\x8b");
    base::NullWriter out;
    ASSERT_TRUE(m.CreateDatabase("ann", "copy", out));
    // The new database needs its own grant before ann_app can create the imported tables in it.
    ASSERT_TRUE(m.GrantDatabase("ann", "ann_app", "ann_copy", "owner", {}, out));
    system::StringReader in(dump.str());
    auto imported = m.UIImport(ann, "ann_copy", in, "ann");
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(Query("ann_copy", "SELECT count(*) FROM items"), "2");
    // The file would lie in ann's own home, where a client running as ann could write it; in a
    // directory closed to ann its absence would prove nothing.
    std::string mark = s.annIDs.Home + "/uid";
    // A client command is refused, and nothing of the import stands: neither the statements
    // before it nor those after.
    system::StringReader escape("CREATE TABLE before (x int);\n\\! id -u > " + mark +
                                "\nCREATE TABLE after (x int);\n");
    auto failed = m.UIImport(ann, "ann_copy", escape, "ann");
    ASSERT_FALSE(failed);
    // The message quotes the command with its backslash doubled, hence four backslashes in this
    // literal.
    EXPECT_TRUE(failed.error().message().starts_with(
        "import refused: the dump holds the client command \"\\\\! id -u > "))
        << failed.error().message();
    EXPECT_FALSE(std::filesystem::exists(mark));
    // string_agg over no rows is NULL, which Query returns as an empty text; a surviving table
    // would show up by name.
    EXPECT_EQ(Query("ann_copy",
                    "SELECT string_agg(relname, ',') FROM pg_class WHERE relname IN "
                    "('before', 'after')"),
              "");
  });
}

TEST(StudioPG, ObjectsAndAdministration) {
  WithStudio([](Studio& s) {
    Manager& m = s.m;
    const Identity& ann = s.ann;
    // A kind without any objects has no entry in the map at all, so callers must test for the key
    // instead of expecting an empty list.
    EXPECT_EQ(m.UIObjects(ann, "ann_store")->count("views"), 0u);
    // Only the call is asserted, not the single statements. A statement that fails shows up in the
    // expectations below, which need the view, the type and both tables.
    ASSERT_TRUE(m.UIScript(ann, "ann_store",
                           "CREATE TABLE a (x int, y int, PRIMARY KEY (x, y));"
                           "CREATE TABLE b (p int, q int, FOREIGN KEY (p, q) REFERENCES a (x, y));"
                           "CREATE VIEW \"Recent View\" AS SELECT x FROM a;"
                           "CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')"));
    // Created outside the studio so that ann_app holds the table only through a grant, which is
    // what the grants list below has to show. Query reports a failure as text containing ERR.
    ASSERT_TRUE(Query("ann_store",
                      "CREATE TABLE owned (v int); GRANT SELECT, INSERT ON owned TO "
                      "ann_app")
                    .find("ERR") == std::string::npos);
    auto objects = m.UIObjects(ann, "ann_store");
    ASSERT_TRUE(objects);
    EXPECT_EQ((*objects)["views"], std::vector<std::string>{"Recent View"});
    EXPECT_EQ((*objects)["types"], std::vector<std::string>{"mood"});
    EXPECT_EQ((*objects)["extensions"], std::vector<std::string>{"plpgsql"});
    EXPECT_EQ(objects->count("functions"), 0u);

    // The last three entries are failures: an unknown trigger and an unknown view fail with kind
    // and name in front of the error, and tables is not a kind this method serves.
    struct DDL {
      const char* kind;
      const char* name;
      std::string want;  // a prefix of the text, or of the error
    } ddls[] = {
        {"views", "Recent View", "CREATE OR REPLACE VIEW \"Recent View\" AS  SELECT a.x"},
        {"types", "mood", "CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');"},
        {"extensions", "plpgsql", "CREATE EXTENSION IF NOT EXISTS plpgsql;  -- installed version"},
        {"triggers", "none", "triggers \"none\": no rows in result set"},
        {"views", "none", "views \"none\": ERROR: relation \"public.none\" does not exist"},
        {"tables", "a", "unknown object kind \"tables\""},
    };
    for (const DDL& d : ddls) {
      SCOPED_TRACE(d.kind);
      auto r = m.UIObjectDDL(ann, "ann_store", d.kind, d.name);
      std::string got = r ? *r : r.error().message();
      EXPECT_TRUE(got.starts_with(d.want)) << got;
    }

    auto er = m.UIRelations(ann, "ann_store");
    ASSERT_TRUE(er);
    EXPECT_EQ(er->first, (std::vector<std::string>{"a", "b", "owned"}));
    EXPECT_EQ(er->second.size(), 4u);
    auto grants = m.UIGrants(ann, "ann_store");
    ASSERT_TRUE(grants);
    // The privileges come back in a fixed order, INSERT first, although the GRANT named SELECT
    // first.
    EXPECT_NE(std::find(grants->begin(), grants->end(), "owned → INSERT, SELECT"), grants->end());

    // Backends: the studio's own connection is not listed; account roles cannot reach the
    // database "postgres".
    auto procs = m.UIProcesses(s.admin);
    ASSERT_TRUE(procs) << procs.error().message();
    // The marker is a call the studio's own listing query contains, so finding it in an entry
    // would mean that the list includes its own connection.
    for (const UIProcess& p : *procs) EXPECT_EQ(p.Info.find("pg_backend_pid()"), std::string::npos);
    EXPECT_FALSE(m.UIProcesses(ann));
    EXPECT_EQ(m.UIKill(s.admin, "12a").error().message(), "invalid pid");
    // A well-formed pid is accepted even if no such backend runs; only text that is not a number
    // is refused.
    EXPECT_TRUE(m.UIKill(s.admin, "999999"));
    // Collations come back as a plain list with no error to check, so ann gets a short list of
    // three where UIProcesses fails for her.
    EXPECT_EQ(m.UICollations(ann).size(), 3u);
    EXPECT_GT(m.UICollations(s.admin).size(), 3u);

    auto all = m.UIDatabasesScoped("");
    ASSERT_TRUE(all);
    // An empty scope lists the account databases; the cluster's own database postgres is left out.
    EXPECT_EQ(*all, std::vector<std::string>{"ann_store"});
    base::NullWriter out;
    ASSERT_TRUE(m.CreateDatabase("ann_shop", "x", out));
    // Scoping goes by name prefix, so ann also sees ann_shop_x, which was created for the account
    // ann_shop, while ann_shop does not see ann_store.
    EXPECT_EQ(*m.UIDatabasesScoped("ann"), (std::vector<std::string>{"ann_shop_x", "ann_store"}));
    EXPECT_EQ(*m.UIDatabasesScoped("ann_shop"), std::vector<std::string>{"ann_shop_x"});
  });
}

}  // namespace
}  // namespace panel::pg
