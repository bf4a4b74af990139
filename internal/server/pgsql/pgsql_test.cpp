/*
 * Drives the panel's PostgreSQL pages through HTTP requests and checks what each one leaves
 * behind. The first test covers two parsing helpers, the next two use a panel with no cluster, and
 * three more go through withAccountPage, which builds a sandbox, a panel, a plan and a live
 * cluster before it hands the panel and its manager to the test body. A request carries a session
 * cookie, and a POST also carries the csrf token obtained for that same cookie. Outcomes are read
 * in the reply, in the panel's records and, on a live cluster, by SQL. The last test calls the
 * removal of old majors directly, with the package and cluster tools replaced.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/db/dump.h"
#include "internal/pg/cluster_testing.h"
#include "internal/plan/plan.h"
#include "internal/server/page_kit.h"
#include "internal/server/pgsql/pgdatabases.h"
#include "internal/server/pgsql/pgserver.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/testkit/regex.h"

namespace panel::server {
namespace {

using testkit::Regex;

using servertest::Panel;
using servertest::Reply;

TEST(PGPages, LevelAndPresetParsing) {
  // One row per form: the level as sent, the ticked boxes, then the level and flags expected back.
  // Boxes count for "custom" alone, so readonly with p_select=on still yields no flags. A box has
  // to be exactly "on": p_temp=yes leaves its flag false. An empty or unknown level falls back to
  // "owner", the boxes ignored.
  struct L {
    const char* level;
    std::map<std::string, std::string> boxes;
    const char* want;
    pg::Privs flags;
  } levels[] = {
      {"custom",
       {{"p_select", "on"}, {"p_ddl", "on"}, {"p_temp", "yes"}},
       "custom",
       {.Select = true, .DDL = true}},
      {"custom", {}, "custom", {}},
      {"readonly", {{"p_select", "on"}}, "readonly", {}},
      {"readwrite", {}, "readwrite", {}},
      {"", {}, "owner", {}},
      {"superuser", {{"p_ddl", "on"}}, "owner", {}},
  };
  for (const L& l : levels) {
    SCOPED_TRACE(l.level);
    // The callback stands in for a form lookup: a box that was not sent reads as an empty string,
    // not as an error.
    auto [level, flags] = pgParseLevel(l.level, [&](std::string_view k) {
      auto it = l.boxes.find(std::string(k));
      return it == l.boxes.end() ? std::string() : it->second;
    });
    EXPECT_EQ(level, l.want);
    EXPECT_EQ(flags, l.flags);
  }

  struct P {
    const char* preset;
    const char* addr;
    bool ok;
    const char* cidr;  // empty: no rule
  } presets[] = {
      {"ip", "203.0.113.10", true, "203.0.113.10/32"},
      {"ip", "2001:db8::1", true, "2001:db8::1/128"},
      {"ip", "198.51.100.0/24", true, "198.51.100.0/24"},
      {"ip", "", true, ""},
      {"any", "", true, "0.0.0.0/0"},
      {"local", "203.0.113.10", true, ""},
      {"ip", "1.2.3.4 x", false, ""},
      {"ip", "1.2.3.4\nhost all all 0.0.0.0/0 trust", false, ""},
      {"ip", "example.org", false, ""},
      {"ip", "10.0.0.1/40", false, ""},
  };
  for (const P& p : presets) {
    SCOPED_TRACE(std::string(p.preset) + " " + p.addr);
    // The result has two layers: the outer one says whether the input was accepted, the inner one
    // whether there is a rule.
    auto r = pgPresetCIDR(p.preset, p.addr);
    ASSERT_EQ(r.has_value(), p.ok);
    // A refused preset has no inner value, so reading it below would be invalid.
    if (!p.ok) continue;
    EXPECT_EQ(r->has_value() ? (*r)->CIDR : std::string(), p.cidr);
  }
}

TEST(PGPages, ServerPageBeforeInstallAndItsJobs) {
  Panel panel;
  std::string admin = panel.Cookie("root", "admin");
  // The tab name is made up on purpose: an unknown tab has to give a normal page, not an error.
  Reply page = panel.Do("GET", "/app/pgserver?tab=bogus", {"-H", "Cookie: " + admin});
  ASSERT_EQ(page.status, 200) << page.body;
  // The pattern has nothing between the options, so it also fixes their order, newest first, and
  // the newest as the preselected one.
  Regex versions(
      "<option value=\"postgres-17\" selected>PostgreSQL 17</option>"
      "<option value=\"postgres-16\">PostgreSQL 16</option>"
      "<option value=\"postgres-15\">PostgreSQL 15</option>"
      "<option value=\"postgres-14\">PostgreSQL 14</option>");
  EXPECT_TRUE(versions.Finds(page.body)) << page.body;
  // A settings field must not appear while there is no server to apply it to.
  EXPECT_EQ(page.body.find("name=\"d_work_mem\""), std::string::npos);

  // An unknown action renders the page as a GET does.
  Reply other = panel.Do(
      "POST", "/app/pgserver",
      {"-H", "Cookie: " + admin, "--data", "csrf=" + panel.CSRF(admin) + "&action=nothing"});
  EXPECT_EQ(other.status, 200);
  EXPECT_NE(other.body.find("postgres-17"), std::string::npos);

  // An install of a key the catalog lacks runs as a job in the lane "pg" and fails there.
  Reply job = panel.Do("POST", "/app/pgserver",
                       {"-H", "Cookie: " + admin, "--data",
                        "csrf=" + panel.CSRF(admin) + "&action=install&variant=postgres-13"});
  // The POST succeeds as a request even though the install cannot: it redirects to the job, and
  // the failure shows up in the job's state alone.
  ASSERT_EQ(job.status, 303);
  std::string loc = job.header.Get("Location");
  // The question mark is escaped to match literally; the group captures the job id, such as j1,
  // which the wait and the state lookup below need.
  testkit::Groups m = Regex("/app/pgserver\\?job=(j[0-9]+)").Match(loc);
  ASSERT_FALSE(m.empty()) << loc;
  (void)panel.srv->jobs->Wait(m[1]);
  // Read after the wait above, since before that the job might still be running.
  EXPECT_EQ(panel.srv->jobs->JobInfo(m[1])->State, "failed");

  // Account users cannot open the administrators' page.
  panel.AddAccount("ann");
  std::string ann = panel.Cookie("ann", "user");
  EXPECT_EQ(panel.Do("GET", "/app/pgserver", {"-H", "Cookie: " + ann}).status, 403);
}

TEST(PGPages, AccountPageRefusalsAndTargets) {
  Panel panel;
  panel.AddAccount("ann");
  // The second account's name begins with ann's own prefix, "ann_". A database called
  // ann_shop_blog therefore looks like ann's by prefix alone, and the checks below need it to
  // count as ann_shop's.
  panel.AddAccount("ann_shop");
  std::string admin = panel.Cookie("root", "admin");
  // The Default plan does not allow PostgreSQL: the page, actions and downloads are refused.
  std::string ann = panel.Cookie("ann", "user");
  EXPECT_EQ(panel.Do("GET", "/app/pgdatabases", {"-H", "Cookie: " + ann}).status, 403);
  EXPECT_EQ(panel.Do("GET", "/app/pgdatabases?dump=ann_x", {"-H", "Cookie: " + ann}).status, 403);

  // Without a cluster the page says so; a user that names no account falls back to the first.
  Reply page = panel.Do("GET", "/app/pgdatabases?user=nobody", {"-H", "Cookie: " + admin});
  // The administrator gets the page for ann although ann herself was refused just above, so the
  // plan does not shut administrators out.
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("PostgreSQL is not installed on this server yet"), std::string::npos);
  EXPECT_NE(page.body.find("<option value=\"ann\" selected>ann</option>"), std::string::npos)
      << page.body;

  // A name that is another account's is refused inline, with what was typed kept.
  Reply refused = panel.Do(
      "POST", "/app/pgdatabases",
      {"-H", "Cookie: " + admin, "--data",
       "csrf=" + panel.CSRF(admin) + "&action=db-create&tab=databases&user=ann&name=Shop"});
  // A refusal answers 422 with the page itself instead of a redirect, which is why the message is
  // looked for in this same body.
  EXPECT_EQ(refused.status, 422);
  EXPECT_NE(refused.body.find("Create database failed: invalid name"), std::string::npos)
      << refused.body;
  // No cluster runs here, so neither ann_app nor ann_web exists in one. The reply must still name
  // the missing privileges, so that check cannot depend on finding the role or the database.
  Reply custom = panel.Do("POST", "/app/pgdatabases",
                          {"-H", "Cookie: " + admin, "--data",
                           "csrf=" + panel.CSRF(admin) +
                               "&action=grant-add&tab=access&user=ann&role=ann_app&db=ann_web&"
                               "level=custom"});
  EXPECT_EQ(custom.status, 422);
  EXPECT_NE(custom.body.find("Pick at least one privilege for a custom access level."),
            std::string::npos);
  // Another account's database is not downloadable.
  EXPECT_EQ(
      panel.Do("GET", "/app/pgdatabases?user=ann&dump=ann_shop_blog", {"-H", "Cookie: " + admin})
          .status,
      403);
}

// A panel over a running PostgreSQL 15 cluster with the accounts ann and ann_shop on a plan
// that allows PostgreSQL; the cluster is stopped afterwards.
void withAccountPage(const std::function<void(Panel&, pg::Manager&)>& body) {
  // The skip returns from this helper, not from its caller. That is enough because each test using
  // it does nothing after the call; code added after the call would still run.
  if (!pg::testing::HavePostgres()) GTEST_SKIP() << "postgresql-15 and sudo are not installed";
  system::testing::InSandbox(
      [&] {
        // Locals are destroyed in reverse order, so the panel goes away before the fake tools and
        // the directory declared ahead of it.
        system::testing::TempDir svc("pg-page-test");
        system::testing::FakeTools tools;
        pg::testing::PrepareClusterSandbox(svc.path(), tools);
        Panel panel;
        pg::Manager& m = *panel.srv->pgMgr;
        for (const char* u : {"ann", "ann_shop"}) {
          pg::testing::AddUser(u);
          panel.AddAccount(u);
        }
        // Edits a copy of the Default plan, so the limits stay those of Default and just the name
        // and the PostgreSQL switch differ. The accounts below refer to the plan by this name, so
        // the two strings must match.
        model::Plan plan = *panel.srv->plans->Get("Default");
        plan.Name = "WithPG";
        plan.AllowPostgres = true;
        ASSERT_TRUE(panel.srv->plans->Save(plan));
        for (const char* u : {"ann", "ann_shop"}) {
          // Loads the whole record, changes one field and writes it all back, so the account's
          // other fields survive.
          model::Account a = *state::Load<model::Account>(*panel.srv->store, "accounts", u);
          a.Plan = "WithPG";
          ASSERT_TRUE(state::Save(*panel.srv->store, "accounts", u, a));
        }
        base::StringWriter log;
        // A fatal failure inside InstallCluster returns from that function alone. The macro passes
        // it on and ends this lambda, so the body never runs against a cluster that did not come
        // up.
        ASSERT_NO_FATAL_FAILURE(pg::testing::InstallCluster(m, *panel.srv->store, log));
        body(panel, m);
        base::NullWriter quiet;
        // A failed ASSERT in the body returns from the body alone, so the cluster is still stopped
        // here. Immediate mode skips the orderly shutdown, and the result is ignored so that a
        // failed stop does not fail the test.
        base::Ignore(system::RunStream(quiet, "pg_ctlcluster",
                                       {"15", "main", "stop", "--", "-m", "immediate"}));
      },
      true);
}

// The account page over a live cluster: ann assigns her role to her database; refusals come
// back inline with the chosen role, database, level and privileges kept, and change nothing.
TEST(PGPages, AccountPageAssignsOnALiveCluster) {
  withAccountPage([](Panel& panel, pg::Manager& m) {
    std::string ann = panel.Cookie("ann", "user");
    std::string shop = panel.Cookie("ann_shop", "user");
    // The cookie is a parameter because the token must belong to the session that sends the form;
    // two accounts post in this test.
    auto post = [&](const std::string& cookie, const std::string& form) {
      return panel.Do(
          "POST", "/app/pgdatabases",
          {"-H", "Cookie: " + cookie, "--data", "csrf=" + panel.CSRF(cookie) + "&" + form});
    };
    // The form takes the short name; the account's prefix is added, so "store" is ann_store from
    // here on.
    Reply made = post(ann, "action=db-create&tab=databases&name=store");
    ASSERT_EQ(made.status, 303) << made.body.substr(0, 3000);
    // The password decodes to a:b\c. Colon and backslash are the two characters that need escaping
    // in a .pgpass line.
    ASSERT_EQ(post(ann, "action=role-create&tab=roles&login=app&password=a:b%5Cc").status, 303);
    ASSERT_EQ(post(shop, "action=db-create&tab=databases&name=blog").status, 303);

    // A blank password is generated and shown once, with its copy button, on the roles tab;
    // it is the one ~/.pgpass holds, and neither a later visit nor the records show it.
    auto shownPassword = [](const Reply& r) {
      // Matches a code element holding exactly 24 letters or digits. A page without one gives an
      // empty string, which the callers test for.
      testkit::Groups m = Regex(R"(<code class="rec-val">([A-Za-z0-9]{24})</code>)").Search(r.body);
      return m.empty() ? std::string() : m[1];
    };
    std::string home = panel.srv->kit->homeOf("ann")->home;
    Reply generated = post(ann, "action=role-create&tab=roles&login=web&password=");
    // Status 200, not 303: the password has to be in this very reply, because the page a redirect
    // leads to does not show it.
    ASSERT_EQ(generated.status, 200) << generated.body.substr(0, 3000);
    EXPECT_NE(generated.body.find("Password generated for ann_web"), std::string::npos);
    EXPECT_NE(generated.body.find("data-panel-action=\"copy-rec\""), std::string::npos);
    std::string pw = shownPassword(generated);
    ASSERT_FALSE(pw.empty()) << generated.body.substr(0, 3000);
    EXPECT_EQ(pg::ReadPgpassPassword(home, "ann_web"), pw);
    // Here the login is the full role name ann_web, whereas role-create took the short "web".
    Reply changed = post(ann, "action=role-password&tab=roles&login=ann_web&password=");
    ASSERT_EQ(changed.status, 200);
    std::string pw2 = shownPassword(changed);
    EXPECT_FALSE(pw2.empty());
    EXPECT_NE(pw2, pw);
    EXPECT_EQ(pg::ReadPgpassPassword(home, "ann_web"), pw2);
    Reply later = panel.Do("GET", "/app/pgdatabases?tab=roles", {"-H", "Cookie: " + ann});
    EXPECT_EQ(later.body.find(pw2), std::string::npos);
    EXPECT_EQ(later.body.find("Password generated"), std::string::npos);
    // With -l grep prints the names of matching files, so empty output means no file under the
    // panel's directory holds the password. It consists of letters and digits, so it needs no
    // quoting in the command.
    auto grep = httpd::httptest::RunCommand("grep -rl " + pw2 + " " + panel.dir.path.string());
    EXPECT_EQ(grep.out, "") << "the password is stored in the panel's records";
    // A typed password goes back to the roles tab as before.
    EXPECT_EQ(post(ann, "action=role-password&tab=roles&login=ann_web&password=Typed-1234")
                  .header.Get("Location"),
              "/app/pgdatabases?tab=roles");
    // The table belongs to ann, not to ann_app. An owner holds all privileges on its table, so
    // ownership by ann_app would hide what the read-only level grants.
    ASSERT_TRUE(
        pg::Manager::psqlExec("ann_store", "CREATE TABLE t (v int); ALTER TABLE t OWNER TO ann"));

    // The kept fragments show how the form is redrawn: p_select followed directly by the closing
    // bracket is an unticked box, while p_insert followed by "checked" is a ticked one. Where the
    // database or role is another account's, the row lists the other choices and does not expect
    // that name to be selected.
    struct Refused {
      const char* name;
      std::string form, err;
      std::vector<std::string> kept;  // what the form shows again
    } refused[] = {
        {"custom level without privileges",
         "role=ann_app&db=ann_store&level=custom",
         "Pick at least one privilege for a custom access level.",
         {R"(<option value="ann_app" selected>)", R"(<option value="ann_store" selected>)",
          R"(<option value="custom" selected>)", R"(name="p_select"><span)"}},
        {"another account's database",
         "role=ann_app&db=ann_shop_blog&level=readwrite",
         "Assign failed: ",
         {R"(<option value="ann_app" selected>)", R"(<option value="readwrite" selected>)"}},
        {"another account's role",
         "role=ann_shop_x&db=ann_store&level=custom&p_insert=on",
         "Assign failed: ",
         {R"(<option value="ann_store" selected>)", R"(<option value="custom" selected>)",
          R"(name="p_insert" checked)"}},
    };
    for (const Refused& c : refused) {
      SCOPED_TRACE(c.name);
      Reply r = post(ann, "action=grant-add&tab=access&" + c.form);
      EXPECT_EQ(r.status, 422);
      EXPECT_NE(r.body.find(c.err), std::string::npos) << r.body.substr(0, 3000);
      for (const std::string& k : c.kept) {
        EXPECT_NE(r.body.find(k), std::string::npos) << k;
      }
      // Checked after each row, so a grant that slipped through is reported under the row that
      // caused it. It relies on ann_app having no assignment yet, so these rows must stay ahead of
      // the read-only assignment below.
      EXPECT_TRUE(m.DatabasesForRole("ann", "ann_app").empty());
    }

    // Read-only: ann_app reads and may not write; the access tab lists the assignment.
    Reply assigned =
        post(ann, "action=grant-add&tab=access&role=ann_app&db=ann_store&level=readonly");
    EXPECT_EQ(assigned.status, 303);
    EXPECT_EQ(assigned.header.Get("Location"), "/app/pgdatabases?tab=access");
    EXPECT_EQ(m.DatabasesForRole("ann", "ann_app"), std::vector<std::string>{"ann_store"});
    // Joins two booleans into one string: SELECT allowed and INSERT denied give "true" and
    // "false", hence "truefalse". Table t existed before the assignment, so the grant has to reach
    // existing tables too.
    EXPECT_EQ(pg::testing::Query("ann_store",
                                 "SELECT has_table_privilege('ann_app', 't', 'SELECT')::text "
                                 "|| has_table_privilege('ann_app', 't', 'INSERT')::text"),
              "truefalse");
    Reply page = panel.Do("GET", "/app/pgdatabases?tab=access", {"-H", "Cookie: " + ann});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("ann_app"), std::string::npos);
  });
}

// An upload on the account page that is refused or cut off leaves ann's table as it was and
// says why; the next upload imports.
TEST(PGPages, AccountPageUploadThatFailsChangesNothing) {
  withAccountPage([](Panel& panel, pg::Manager& m) {
    base::NullWriter out;
    auto ann = *system::Lookup("ann");
    // CreateDatabase and CreateRole take the short names, while GrantDatabase takes the full ones,
    // ann_app and ann_store.
    ASSERT_TRUE(m.CreateDatabase("ann", "store", out));
    ASSERT_TRUE(m.CreateRole("ann", "app", "a:b", 0, ann.Home, ann.UID, ann.GID, out));
    ASSERT_TRUE(m.GrantDatabase("ann", "ann_app", "ann_store", "owner", {}, out));
    ASSERT_TRUE(
        pg::testing::PsqlAs("ann", "ann_app", "ann_store",
                            "CREATE TABLE keep (a int); INSERT INTO keep VALUES (1), (2), (3)"));
    std::string cookie = panel.Cookie("ann", "user");
    // Sends the file as a multipart form (-F), unlike the --data posts elsewhere, and under the
    // given name, so a case chooses its extension: .sql or .sql.gz.
    auto upload = [&](const std::string& name, const std::string& content) {
      std::string file = panel.tmp / name;
      system::testing::WriteFile(file, content, 0644);
      return panel.Do(
          "POST", "/app/pgdatabases",
          {"-H", "Cookie: " + cookie, "-F", "csrf=" + panel.CSRF(cookie), "-F", "action=db-import",
           "-F", "tab=databases", "-F", "db=ann_store", "-F", "file=@" + file});
    };
    // Both failing uploads begin with this. If any of it were kept, the table would be missing or
    // would no longer hold three rows, so a count of 3 shows that statements ahead of the failure
    // were not kept either.
    const std::string wipe = "DROP TABLE keep;\nCREATE TABLE keep (a int);\n";
    base::StringWriter gz;
    db::GzipWriter zip(&gz);
    ASSERT_TRUE(zip.Write(wipe + "INSERT INTO keep VALUES (9);\n"));
    // Finish writes the end of the stream, so it must come before gz.str() is read below.
    ASSERT_TRUE(zip.Finish());
    // The first banner is escaped twice: the message quotes the command, which doubles its
    // backslash, and HTML turns the quotes into &#34;. The second file loses its last 4 bytes. A
    // gzip stream ends with a 4-byte checksum and a 4-byte length, so all the SQL can still be
    // unpacked and the damage shows at the very end.
    struct Case {
      const char* name;
      std::string file, content, banner;
    } cases[] = {
        {"a client command after the wipe", "shell.sql", wipe + "\\! id\nSELECT 1;\n",
         "Import failed: import refused: the dump holds the client command "
         "&#34;\\\\! id&#34; outside COPY data"},
        {"a compressed file cut off after the wipe", "cut.sql.gz",
         gz.str().substr(0, gz.str().size() - 4),
         "Import failed: gzip: unexpected end of the compressed stream"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Reply r = upload(c.file, c.content);
      EXPECT_NE(r.status, 303);
      EXPECT_NE(r.body.find(c.banner), std::string::npos) << r.body.substr(0, 3000);
      EXPECT_EQ(pg::testing::Query("ann_store", "SELECT count(*) FROM keep"), "3");
    }
    // Here the backslash line is legitimate: \. ends the COPY data, so the refusal of client
    // commands must not catch it.
    Reply good = upload("good.sql", wipe + "COPY keep (a) FROM stdin;\n7\n\\.\n");
    EXPECT_EQ(good.status, 303) << good.body.substr(0, 3000);
    // A single 7 shows that the old rows 1, 2 and 3 were replaced and that the 9 from the cut file
    // never arrived.
    EXPECT_EQ(pg::testing::Query("ann_store", "SELECT string_agg(a::text, ',') FROM keep"), "7");
  });
}

// After PostgreSQL is reinstalled, the access records still name the old cluster's roles and
// databases: they block no new assignment on the Access tab, each can be removed, and a role
// the new cluster lacks cannot be assigned again.
TEST(PGPages, AccessTabAfterAReinstall) {
  withAccountPage([](Panel& panel, pg::Manager& m) {
    std::string ann = panel.Cookie("ann", "user");
    auto post = [&](const std::string& form) {
      return panel.Do("POST", "/app/pgdatabases",
                      {"-H", "Cookie: " + ann, "--data", "csrf=" + panel.CSRF(ann) + "&" + form});
    };
    // Databases and roles come before the assignments that name them. Three records result:
    // ann_app on ann_store, ann_ro on ann_store and ann_app on ann_old. The passwords are typed,
    // so role-create answers 303 like the rest.
    for (const char* form :
         {"action=db-create&tab=databases&name=store", "action=db-create&tab=databases&name=old",
          "action=role-create&tab=roles&login=app&password=App-12345",
          "action=role-create&tab=roles&login=ro&password=Ro-123456",
          "action=grant-add&tab=access&role=ann_app&db=ann_store&level=owner",
          "action=grant-add&tab=access&role=ann_ro&db=ann_store&level=readonly",
          "action=grant-add&tab=access&role=ann_app&db=ann_old&level=owner"}) {
      SCOPED_TRACE(form);
      Reply r = post(form);
      ASSERT_EQ(r.status, 303) << r.body.substr(0, 3000);
    }
    base::StringWriter log;
    // Removes the cluster while the panel and its store live on, which is how the three records
    // outlast the roles they name.
    ASSERT_TRUE(m.Uninstall(log)) << log.str();
    ASSERT_NO_FATAL_FAILURE(pg::testing::InstallCluster(m, *panel.srv->store, log));
    // Of the old names only ann_store comes back; ann_old, ann_app and ann_ro stay absent from the
    // new cluster.
    ASSERT_EQ(post("action=db-create&tab=databases&name=store").status, 303);
    ASSERT_EQ(post("action=role-create&tab=roles&login=web&password=Web-12345").status, 303);

    // The records still list ann_app and ann_ro on this same database, so the assignment must
    // succeed without those two roles existing.
    Reply assigned = post("action=grant-add&tab=access&role=ann_web&db=ann_store&level=readwrite");
    EXPECT_EQ(assigned.status, 303) << assigned.body.substr(0, 3000);
    EXPECT_EQ(pg::testing::Query(
                  "", "SELECT has_database_privilege('ann_web', 'ann_store', 'CONNECT')::text"),
              "true");
    // Repeats an assignment the records already hold. The stored entry must not pass for proof
    // that the role exists.
    Reply gone = post("action=grant-add&tab=access&role=ann_ro&db=ann_store&level=readonly");
    EXPECT_EQ(gone.status, 422);
    EXPECT_NE(gone.body.find("Assign failed: role &#34;ann_ro&#34; does not exist"),
              std::string::npos)
        << gone.body.substr(0, 3000);

    // The stale entries, of a role and of a database the cluster lacks, are removed.
    for (const char* form : {"action=grant-remove&tab=access&role=ann_ro&db=ann_store",
                             "action=grant-remove&tab=access&role=ann_app&db=ann_old",
                             "action=grant-remove&tab=access&role=ann_app&db=ann_store"}) {
      SCOPED_TRACE(form);
      Reply r = post(form);
      EXPECT_EQ(r.status, 303) << r.body.substr(0, 3000);
    }
    // Three old records and one new make four; the refused ann_ro attempt added none and three
    // were removed, so one is left. The size is asserted first because the entries are then read
    // by index.
    std::vector<pg::DBGrant> left = m.loadGrants("ann").Grants;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].Role, "ann_web");
    EXPECT_EQ(left[0].DB, "ann_store");
  });
}

TEST(PGPages, RemoveOrphanMajorsTakesOnlyDigitMajorsOnce) {
  Panel panel;
  pg::Manager& m = *panel.srv->pgMgr;
  std::vector<std::string> purged;
  // Replaces the package removal with a stub that notes the names and reports success, so no
  // package is touched and the order can be compared.
  m.host.aptPurge = [&](base::Writer&, const std::vector<std::string>& pkgs) -> base::Result<void> {
    for (const auto& p : pkgs) purged.push_back(p);
    return {};
  };
  // This record makes 15 the active major, the one the call below must leave alone.
  ASSERT_TRUE(state::Save(*panel.srv->store, "pg", "server",
                          pg::Record{"postgres-15", "15", "postgresql@15-main",
                                     "/var/lib/postgresql/15/main", base::Time::Now()}));
  system::testing::FakeTools tools;
  tools.Add("pg_dropcluster");
  base::StringWriter log;
  // Traced through the list: 15 is refused as active, 14 is removed, the second 14 is skipped,
  // "x;" is reported as no major, and 13 is still reached. Refused entries are logged and do not
  // turn the result into a failure.
  ASSERT_TRUE(removeOrphanPGMajors(m, "15 14 14 x; 13", log));
  // Each removed major purges two packages, server and client, and 14 appears once although it was
  // listed twice.
  EXPECT_EQ(purged, (std::vector<std::string>{"postgresql-14", "postgresql-client-14",
                                              "postgresql-13", "postgresql-client-13"}));
  EXPECT_EQ(tools.calls(), "pg_dropcluster --stop 14 main\npg_dropcluster --stop 13 main\n");
  EXPECT_NE(log.str().find("!! refusing to remove the active PostgreSQL major 15\n"),
            std::string::npos);
  EXPECT_NE(log.str().find("!! not a PostgreSQL major: x;"), std::string::npos) << log.str();
}

}  // namespace
}  // namespace panel::server
