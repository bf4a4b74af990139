#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/migration/client.h"
#include "internal/migration/verify.h"
#include "internal/restore/restore_testing.h"
#include "internal/server/access/apikey.h"
#include "internal/server/migration/migrate.h"
#include "internal/server/migration/source_panel_testing.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/migration/twohost_testing.h"

namespace panel::server {
namespace {

using servertest::has;
using servertest::Reply;

// The dumps the source serves in place of its dump tool's, by database; the databases without
// one are dumped by the real tool.
struct servedDump {
  std::string db, sql;
};
const servedDump kServed[] = {
    {"bob_coll",
     "CREATE TABLE t (s VARCHAR(10)) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;\n"
     "INSERT INTO t VALUES ('a');\n"},
    {"bob_seq",
     "CREATE SEQUENCE s start with 1 minvalue 1 maxvalue 9223372036854775806 increment by 1 "
     "cache 1000 nocycle ENGINE=InnoDB;\nSELECT SETVAL(`s`, 1, 0);\n"},
    {"bob_evil",
     "CREATE TABLE t (i INT);\nGRANT ALL ON *.* TO CURRENT_USER();\nDROP DATABASE bob_keep;\n"},
    {"bob_empty", ""},
};

// Two panels in one sandbox over one real MariaDB, both with a record of it. On the source bob
// has the databases bob_plain (a table with rows), bob_keep (the same) and those of kServed;
// alice has none. The destination's administrator root and its account owner bob each hold a
// connection to the source.
struct verifyPanels {
  servertest::Panel source, target;
  // The source as another server, for the account owner's connection.
  servertest::ForeignListener foreign{source.srv->Handler()};
  system::testing::FakeTools tools;
  servertest::TempDir fixtures;
  std::string adminConn, ownerConn, rootCookie, bobCookie;

  verifyPanels() {
    servertest::OpenMigrationAPI(source);
    EXPECT_TRUE(target.srv->cfg.Update([](config::Config& c) { c.Auth.AdminUsers = {"root"}; }));
    db::Record rec{"mariadb", "mariadb", "", "mariadb", base::Time::Now()};
    EXPECT_TRUE(state::Save(*source.srv->store, "db", "server", rec));
    EXPECT_TRUE(state::Save(*target.srv->store, "db", "server", rec));
    for (const char* user : {"alice", "bob"}) servertest::AddSourceAccount(source, user);
    std::string sql;
    for (const char* db : {"bob_plain", "bob_keep"})
      sql += fmt::format(
          "CREATE DATABASE {0}; CREATE TABLE {0}.t (i INT PRIMARY KEY, s TEXT); "
          "INSERT INTO {0}.t VALUES (1, 'one'), (2, 'two');",
          db);
    for (const servedDump& d : kServed) {
      sql += "CREATE DATABASE " + d.db + ";";
      system::testing::WriteFile(fixtures / (d.db + ".sql"), d.sql, 0644);
    }
    auto made = db::Manager::runSQLRoot("mariadb", sql);
    EXPECT_TRUE(made) << made.error().message();
    tools.Add("mariadb-dump", "for a; do db=$a; done\nf='" + fixtures.path.string() +
                                  "/'$db.sql\nif [ -f \"$f\" ]; then cat \"$f\"; else exec "
                                  "/usr/bin/mariadb-dump \"$@\"; fi");
    target.AddAccount("bob");
    adminConn = saveConn("root", "root", source.https->URL(""));
    ownerConn = saveConn("bob", "bob", foreign.URL());
    rootCookie = target.Cookie("root", "admin");
    bobCookie = target.Cookie("bob", "user");
  }
  // A connection of owner on the destination to the source at url with a key the source
  // issued to keyOwner.
  std::string saveConn(const std::string& owner, const std::string& keyOwner,
                       const std::string& url) {
    auto k = source.srv->apiKeys->createAPIKey(keyOwner, "migration", "rw", {});
    EXPECT_TRUE(k);
    model::PanelConn c;
    c.Owner = owner;
    c.Label = "old box";
    c.URL = url;
    c.Token = k->Token;
    c.Fingerprint = *migration::probeFingerprint(c.URL);
    auto saved = target.srv->panelConns->savePanelConn(c);
    EXPECT_TRUE(saved);
    return saved ? saved->ID : "";
  }
  std::unique_ptr<migration::migClient> client() {
    auto cc = target.srv->panelConns->migClientFor("root", adminConn);
    EXPECT_TRUE(cc);
    return cc ? std::move(cc->first) : nullptr;
  }
  // What a check may leave behind: files in var, scratch databases, temporary users.
  std::string leftovers() {
    std::string var = target.srv->cfg.Path("var");
    std::string out;
    for (const char* prefix : {"verify-", "conv-"})
      for (const std::string& f : restore::testing::entriesWithPrefix(var, prefix)) out += f + "\n";
    auto left = db::Manager::runSQLRoot(
        "mariadb",
        "SELECT schema_name FROM information_schema.schemata WHERE schema_name LIKE "
        "'\\_\\_migcheck%';"
        "SELECT user FROM mysql.user WHERE user LIKE 'pnlrst%';");
    return out + (left ? *left : left.error().message());
  }
  Reply Detail(const std::string& cookie, const std::string& conn, const std::string& account) {
    return target.Do("GET",
                     "/app/migrate/detail?conn=" + conn + "&account=" + account + "&stack=verify",
                     {"-H", "Cookie: " + cookie, "-H", "HX-Request: true"});
  }
};

void withVerifyPanels(const std::function<void(verifyPanels&)>& body) {
  if (!db::testing::HaveMariaDB()) GTEST_SKIP() << "mariadb-server is not installed";
  servertest::InUserSandbox(
      47000,
      [&] {
        db::testing::StartMariaDBAsInstalled();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        verifyPanels p;
        ASSERT_FALSE(::testing::Test::HasFailure());
        body(p);
      },
      /*net=*/true);
}

TEST(MigrateVerify, ChecksEachDumpAsItIsAndConverted) {
  withVerifyPanels([](verifyPanels& p) {
    auto c = p.client();
    ASSERT_TRUE(c);
    struct Case {
      const char* db;
      const char* verdict;
      bool asIs, converted, blocked;
      const char* errHas;  // in the failing column(s)
      std::vector<std::string> changes;
    } cases[] = {
        {"bob_plain", "asis", true, true, false, "", {}},
        {"bob_coll",
         "convert",
         false,
         true,
         false,
         "Unknown collation: 'utf8mb4_0900_ai_ci'",
         {"normalized collations to utf8mb4_general_ci"}},
        {"bob_seq",
         "asis",
         true,
         true,
         true,
         "",
         {"uses a sequence (not portable — review this database)"}},
        {"bob_evil", "blocked", false, false, false, "Access denied", {}},
        {"bob_empty", "blocked", false, false, false, "fetch dump: the dump is empty", {}},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.db);
      auto rows = p.target.srv->migVerifier->migrateVerifyDBs(*c, "bob", {k.db});
      ASSERT_EQ(rows.size(), 1u);
      const migration::MigrateVerifyResult& r = rows[0];
      EXPECT_EQ(r.Name, k.db);
      EXPECT_EQ(r.Kind, "mysql");
      EXPECT_EQ(r.Verdict, k.verdict);
      EXPECT_EQ(r.AsIsOK, k.asIs) << r.AsIsErr;
      EXPECT_EQ(r.ConvertOK, k.converted) << r.ConvertErr;
      EXPECT_EQ(r.Blocked, k.blocked);
      EXPECT_EQ(r.Changes, k.changes);
      if (!k.asIs) EXPECT_NE(r.AsIsErr.find(k.errHas), std::string::npos) << r.AsIsErr;
      if (!k.converted) EXPECT_NE(r.ConvertErr.find(k.errHas), std::string::npos) << r.ConvertErr;
      EXPECT_EQ(p.leftovers(), "");
      auto kept = db::Manager::runSQLRoot("mariadb", "SELECT COUNT(*) FROM bob_keep.t;");
      ASSERT_TRUE(kept) << kept.error().message();
      EXPECT_EQ(*kept, "2\n");
    }
  });
}

TEST(MigrateVerify, ChoosesTheDatabasesOfTheAccount) {
  withVerifyPanels([](verifyPanels& p) {
    migration::Verifier& v = *p.target.srv->migVerifier;
    // The same engine here: no conversion decision, so every database of the manifest.
    std::vector<std::string> names;
    for (const auto& r : v.migVerifyFor("root", p.adminConn, "bob", true)) names.push_back(r.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"bob_coll", "bob_empty", "bob_evil", "bob_keep",
                                               "bob_plain", "bob_seq"}));
    EXPECT_TRUE(v.migVerifyFor("root", p.adminConn, "alice", true).empty());
    EXPECT_TRUE(v.migVerifyFor("root", p.adminConn, "nobody-there", true).empty());
    // Another user's connection is not found.
    EXPECT_TRUE(v.migVerifyFor("bob", p.adminConn, "bob", false).empty());

    // No server here: every row blocked, nothing downloaded.
    ASSERT_TRUE(p.target.srv->store->Delete("db", "server"));
    std::string before = p.tools.calls();
    auto rows = v.migVerifyFor("root", p.adminConn, "bob", true);
    ASSERT_EQ(rows.size(), 6u);
    for (const auto& r : rows) {
      SCOPED_TRACE(r.Name);
      EXPECT_EQ(r.Verdict, "blocked");
      EXPECT_EQ(r.AsIsErr, "not installed");
      EXPECT_EQ(r.ConvertErr, "not installed");
    }
    EXPECT_EQ(p.tools.calls(), before);
    EXPECT_EQ(p.leftovers(), "");
  });
}

// The verify stack of the account detail, for the administrator and for an account owner, who
// finds only their own connection.
TEST(MigrateVerify, ShowsTheCheckInTheDetail) {
  withVerifyPanels([](verifyPanels& p) {
    Reply admin = p.Detail(p.rootCookie, p.adminConn, "bob");
    ASSERT_EQ(admin.status, 200);
    EXPECT_FALSE(has(admin, "</html>"));  // the fragment alone
    for (const char* text :
         {"Database import check — bob", ">bob_coll</th>", "Import converted",
          "normalized collations to utf8mb4_general_ci", "Import as it is",
          "Uses a sequence, which no conversion makes portable.", "Cannot be imported",
          "fetch dump: the dump is empty", "Unknown collation"})
      EXPECT_TRUE(has(admin, text)) << text << "\n" << admin.body.substr(0, 4000);
    EXPECT_FALSE(has(admin, "migv."));  // every text from the catalogue

    Reply others = p.Detail(p.bobCookie, p.adminConn, "bob");
    ASSERT_EQ(others.status, 200);
    EXPECT_TRUE(has(others, "No MySQL or MariaDB databases to check"));
    EXPECT_FALSE(has(others, "bob_coll"));
    Reply own = p.Detail(p.bobCookie, p.ownerConn, "bob");
    EXPECT_TRUE(has(own, ">bob_plain</th>")) << own.body.substr(0, 3000);

    // Followed without the page script: the same in a page.
    Reply page = p.target.Do(
        "GET", "/app/migrate/detail?conn=" + p.ownerConn + "&account=alice&stack=verify",
        {"-H", "Cookie: " + p.bobCookie});
    EXPECT_TRUE(has(page, "</html>"));
    EXPECT_TRUE(has(page, "No MySQL or MariaDB databases to check"));

    // The MySQL stack offers the check.
    Reply mysql =
        p.target.Do("GET", "/app/migrate/detail?conn=" + p.adminConn + "&account=bob&stack=mysql",
                    {"-H", "Cookie: " + p.rootCookie, "-H", "HX-Request: true"});
    EXPECT_TRUE(has(mysql, "hx-get=\"/app/migrate/detail?conn=" + p.adminConn +
                               "&amp;account=bob&amp;stack=verify\""))
        << mysql.body.substr(0, 3000);
    EXPECT_EQ(p.leftovers(), "");
  });
}

}  // namespace
}  // namespace panel::server
