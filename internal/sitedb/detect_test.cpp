// Site database detection: every known file as a table over an in-memory document root, the
// environment cases, the name match, and the account's real files read as the owner.

#include "internal/sitedb/detect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "internal/files/files.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::sitedb {
namespace {

using system::testing::TempDir;
using system::testing::WriteFile;

// A document root held in memory; every read is recorded.
struct FakeRoot {
  std::map<std::string, std::string> files;
  // Paths in the order asked for, including those that were not found, so a test can count
  // attempts or prove there were none.
  std::vector<std::string> reads;
  ReadCap reader() {
    // The reader captures this, so the FakeRoot must stay alive and in place while the reader is
    // used.
    return [this](const std::string& rel) -> std::optional<std::string> {
      reads.push_back(rel);
      auto it = files.find(rel);
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
  }
};

// A site whose backend is not "proxy", so detectSiteDB skips the environment and goes straight to
// the files.
model::Site phpSite() {
  model::Site s;
  s.Backend.Type = "php";
  return s;
}

// Runs the whole detection for each row, so a row checks the file's parser together with its place
// in the search order. The expected source is empty when no file settled an engine, even if a name
// was found.
TEST(SiteDB, KnownFilesOneByOne) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    bool mysql, pg;
    std::set<std::string> names;
    const char* source;
  };
  // The sqlite row shows how results add up: "sqlite3" sets no engine but "nc" is kept, then
  // LocalSettings.php adds MySQL and "bob_mw" and becomes the source. In the row with public and
  // htdocs, the content "x" is enough, because wp-config.php implies MySQL whatever it holds.
  const Case cases[] = {
      {"wordpress",
       {{"wp-config.php", "define( 'DB_NAME', 'bob_wp' );"}},
       true,
       false,
       {"bob_wp"},
       "wp-config.php"},
      {"wordpress without DB_NAME",
       {{"wp-config.php", "<?php // nothing"}},
       true,
       false,
       {},
       "wp-config.php"},
      {".env with a URL",
       {{".env", "APP=x\nDATABASE_URL=\"postgresql://u:p@localhost/bob_app?x=1\"\n"}},
       false,
       true,
       {"bob_app"},
       ".env"},
      {".env with a connection",
       {{".env", "DB_CONNECTION=mysql\nDB_DATABASE='bob_l'\n"}},
       true,
       false,
       {"bob_l"},
       ".env"},
      {"piwigo without layer",
       {{"local/config/database.inc.php", "$conf['db_base'] = 'bob_pw';"}},
       true,
       false,
       {"bob_pw"},
       "local/config/database.inc.php"},
      {"piwigo on pgsql",
       {{"local/config/database.inc.php", "$conf['dblayer'] = 'pgsql'; $conf['db_base']='p';"}},
       false,
       true,
       {"p"},
       "local/config/database.inc.php"},
      {"nextcloud",
       {{"config/config.php", "'dbtype' => 'pgsql', 'dbname' => 'bob_nc',"}},
       false,
       true,
       {"bob_nc"},
       "config/config.php"},
      {"sqlite nextcloud goes on to mediawiki",
       {{"config/config.php", "'dbtype' => 'sqlite3', 'dbname' => 'nc',"},
        {"LocalSettings.php", "$wgDBtype = \"mysql\"; $wgDBname = \"bob_mw\";"}},
       true,
       false,
       {"nc", "bob_mw"},
       "LocalSettings.php"},
      {"phpbb",
       {{"config.php", "$dbms = 'phpbb\\db\\driver\\mysqli'; $dbname = 'bob_bb';"}},
       false,
       false,
       {"bob_bb"},
       ""},
      {"generic dbtype",
       {{"config.php", "$dbtype = 'mysqli'; $dbname = 'bob_g';"}},
       true,
       false,
       {"bob_g"},
       "config.php"},
      {"magento",
       {{"app/etc/env.php", "'dbname' => 'bob_mg',"}},
       true,
       false,
       {"bob_mg"},
       "app/etc/env.php"},
      {"drupal",
       {{"sites/default/settings.php", "'driver' => 'pgsql', 'database' => 'bob_dr',"}},
       false,
       true,
       {"bob_dr"},
       "sites/default/settings.php"},
      {"rails",
       {{"config/database.yml", "production:\n  adapter: postgresql\n  database: 'bob_r'\n"}},
       false,
       true,
       {"bob_r"},
       "config/database.yml"},
      {"joomla",
       {{"configuration.php", "public $dbtype = 'mysqli'; public $db = 'bob_j';"}},
       true,
       false,
       {"bob_j"},
       "configuration.php"},
      {".env only in current",
       {{"current/.env", "DB_CONNECTION=pgsql\n"}},
       false,
       true,
       {},
       "current/.env"},
      {"public before htdocs",
       {{"public/wp-config.php", "x"}, {"htdocs/.env", "DB_CONNECTION=pgsql"}},
       true,
       false,
       {},
       "public/wp-config.php"},
      {"nothing", {{"index.html", "<html>"}}, false, false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each row, with an empty read record.
    FakeRoot root{c.files, {}};
    siteDBScope s = detectSiteDB(phpSite(), root.reader());
    EXPECT_EQ(s.MySQL, c.mysql);
    EXPECT_EQ(s.PG, c.pg);
    EXPECT_EQ(s.Names, c.names);
    EXPECT_EQ(s.Source, c.source);
  }
  // Nothing settles: every file of every directory is tried once.
  FakeRoot none{};
  detectSiteDB(phpSite(), none.reader());
  // Five directories times ten known files makes 50 reads; adding to either list changes this
  // number.
  EXPECT_EQ(none.reads.size(), 50u);
}

// Covers the three outcomes of the environment step: an engine ends the search, a name alone lets
// it go on to the files, and each supported variable sets the expected engine.
TEST(SiteDB, ApplicationEnvironmentFirst) {
  model::Site app;
  app.Backend.Type = "proxy";
  app.App.Runtime = "node";
  // The lower-case key checks that names of variables are compared without regard to case.
  app.App.EnvVars = {{"database_url", "postgres://u:p@db/shop"}, {"OTHER", "x"}};
  // This file would set MySQL if it were read, so the checks below would notice a search that did
  // not stop at the environment.
  FakeRoot root{{{"wp-config.php", "x"}}, {}};
  siteDBScope s = detectSiteDB(app, root.reader());
  EXPECT_TRUE(s.PG);
  EXPECT_FALSE(s.MySQL);
  EXPECT_EQ(s.Names, (std::set<std::string>{"shop"}));
  EXPECT_EQ(s.Source, "app environment");
  // The environment gave an engine, so not one file was asked for.
  EXPECT_TRUE(root.reads.empty());

  // A name without an engine goes on to the files and stays.
  app.App.EnvVars = {{"DB_NAME", "bob_named"}, {"DB_DATABASE", "  "}};
  // The blank DB_DATABASE adds no name. wp-config.php then supplies MySQL but no name of its own,
  // so "bob_named" from the environment stands alone.
  siteDBScope named = detectSiteDB(app, root.reader());
  EXPECT_TRUE(named.MySQL);
  EXPECT_EQ(named.Names, (std::set<std::string>{"bob_named"}));
  EXPECT_EQ(named.Source, "wp-config.php");

  struct EnvCase {
    const char* key;
    const char* value;
    bool mysql, pg;
  };
  // "MariaDB" checks that the engine word ignores case, and the empty MYSQL_DATABASE that the key
  // alone is enough. "sqlite" and "not a url" must leave both flags unset.
  const EnvCase envs[] = {
      {"DB_CONNECTION", "MariaDB", true, false},  {"DB_DRIVER", "pgsql", false, true},
      {"DB_ENGINE", "sqlite", false, false},      {"MYSQL_DATABASE", "", true, false},
      {"POSTGRES_DB", "x", false, true},          {"DB_URL", "mysql2://h/x", true, false},
      {"DATABASE_URL", "not a url", false, false}};
  for (const EnvCase& c : envs) {
    SCOPED_TRACE(c.key);
    // A new scope for each case, since flags set by an earlier one would never be cleared.
    siteDBScope e;
    detectFromEnvVars({{c.key, c.value}}, e);
    EXPECT_EQ(e.MySQL, c.mysql);
    EXPECT_EQ(e.PG, c.pg);
  }
}

TEST(SiteDB, NamesMatchDatabases) {
  siteDBScope s;
  s.Names = {"shop"};
  struct Case {
    const char* db;
    bool want;
  };
  // "bob_shop" has the account's prefix before the name, "shop2" merely contains it, and "store"
  // shares only its first letters with "shop" and must fail.
  const Case cases[] = {{"shop", true}, {"bob_shop", true}, {"shop2", true}, {"store", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    EXPECT_EQ(s.matches(c.db), c.want);
  }
  // A scope without names does not narrow the choice.
  EXPECT_TRUE(siteDBScope{}.matches("anything"));
}

// The account's files are read as the account: a link planted as wp-config.php never makes
// root read another file, and a FIFO never hangs the reader.
TEST(SiteDB, ReadsTheAccountsFilesAsTheAccount) {
  system::testing::InSandbox([] {
    TempDir home("sitedb-test");
    const std::string site = home.str() + "/www/site";
    // Stands outside the account's home and is readable by root alone; its database name would
    // show up in the result if the link below were followed.
    WriteFile("/root/secret.php", "define('DB_NAME', 'root_secret');", 0600);
    // The one readable configuration file, placed in a later directory so that detection has to
    // get past the planted link first.
    WriteFile(site + "/public/.env", "DB_CONNECTION=pgsql\nDB_DATABASE=bob_env\n");
    ASSERT_EQ(::symlink("/root/secret.php", (site + "/wp-config.php").c_str()), 0);
    std::filesystem::create_directories(site + "/htdocs");
    // Opening a FIFO for reading normally blocks until a writer comes, and here none ever does.
    ASSERT_EQ(::mkfifo((site + "/htdocs/wp-config.php").c_str(), 0644), 0);
    // The files were made by the test's own user, while the tree is opened for 65534, so they are
    // handed over first.
    ASSERT_EQ(std::system(("chown -R 65534:65534 " + home.str()).c_str()), 0);
    auto tree =
        files::Tree::Open({.Dir = home.str(), .Writable = home.str(), .UID = 65534, .GID = 65534});
    ASSERT_TRUE(tree) << tree.error().message();
    ReadCap read = treeReader(*tree, "www/site");
    EXPECT_FALSE(read("wp-config.php").has_value());
    // Asked for directly, because the detection below settles in public and never gets as far as
    // htdocs.
    EXPECT_FALSE(read("htdocs/wp-config.php").has_value());
    // The refused link counts as a missing file, so the search passes on from the root to
    // public/.env.
    siteDBScope s = detectSiteDB(phpSite(), read);
    EXPECT_TRUE(s.PG);
    EXPECT_FALSE(s.MySQL);
    EXPECT_EQ(s.Names, (std::set<std::string>{"bob_env"}));
    EXPECT_EQ(s.Source, "public/.env");
    // A big file gives its first 64 KiB.
    WriteFile(site + "/big.php", std::string(100000, 'x'));
    // Written after the recursive chown above, so it needs its own change of owner.
    ASSERT_EQ(::chown((site + "/big.php").c_str(), 65534, 65534), 0);
    // Of the 100000 bytes written, 65536 come back.
    EXPECT_EQ(read("big.php")->size(), kReadCap);
  });
}

}  // namespace
}  // namespace panel::sitedb
