#include "internal/server/databases/databases.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/dashboard/dashboard.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/i18n/i18n.h"
#include "internal/metrics/dbsizes.h"
#include "internal/plan/plan.h"
#include "internal/server/databases/dbserver.h"
#include "internal/server/jobs/dashboard.h"
#include "internal/server/page_kit.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/wire/wire.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;
using system::testing::ReadText;
using system::testing::WriteFile;

TEST(DatabasesHelpers, Ownership) {
  struct Own {
    const char *user, *name;
    bool want;
  } owns[] = {
      {"bob", "bob_shop", true},      {"bob", "bob_x_y", true}, {"bob", "bobby_shop", false},
      {"bob", "ann_shop", false},     {"bob", "bob", false},    {"bob", "_bob_x", false},
      {"bob_x", "bob_x_shop", false},  // an account with "_" owns no MySQL names
  };
  for (const Own& c : owns) {
    SCOPED_TRACE(std::string(c.user) + " " + c.name);
    EXPECT_EQ(ownsDBName(c.user, c.name), c.want);
  }
}

TEST(DBServerHelpers, LimitsMemoryAndPowerDNS) {
  struct Num {
    const char* in;
    int64_t lo, hi, want;
  } nums[] = {{"250000", 0, 100000, 100000},
              {" 42 ", 0, 100000, 42},
              {"-3", 0, 1024, 0},
              {"", 0, 1024, 0},
              {"12abc", 0, 1024, 0},
              {"5000000000", 0, 4000000000, 4000000000},
              {"99999999999999999999999", 0, 4000000000, 4000000000}};
  for (const Num& c : nums) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clampField(c.in, c.lo, c.hi), c.want);
  }
  base::TempDir dir("dbserver-test");
  std::string mem = dir.path() + "/meminfo";
  WriteFile(mem, "MemFree: 10 kB\nMemTotal:       16315060 kB\n", 0644);
  EXPECT_EQ(memTotalMB(mem), 15932);
  EXPECT_EQ(memTotalMB(dir.path() + "/none"), 4096);
  WriteFile(mem, "MemTotal: lots\n", 0644);
  EXPECT_EQ(memTotalMB(mem), 4096);

  auto en = i18n::For("en");
  std::vector<DBDirectiveRow> rows = dbTuningDirectives(*en, db::Settings{}, 4096);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].Key, "innodb_buffer_pool_mb");
  EXPECT_EQ(rows[1].Max, 4096);
  EXPECT_EQ(rows[1].Recommend, "1365");
  EXPECT_EQ(rows[0].Recommend, "200");
  EXPECT_EQ(rows[0].Value, "");
  EXPECT_EQ(dbTuningDirectives(*en, db::Settings{}, 1000)[1].Recommend, "250");
  EXPECT_EQ(dbTuningDirectives(*en, db::Settings{}, 400)[1].Recommend, "128");

  struct PDNS {
    const char* text;
    bool want;
  } confs[] = {
      {"launch=gmysql\n", true}, {"# gmysql-host=127.0.0.1\n", true}, {"launch=bind\n", false}};
  for (const PDNS& c : confs) {
    SCOPED_TRACE(c.text);
    WriteFile(dir.path() + "/pdns.conf", c.text, 0644);
    EXPECT_EQ(powerDNSUsesMySQL({dir.path() + "/pdns.conf", dir.path() + "/missing"}), c.want);
  }
  EXPECT_FALSE(powerDNSUsesMySQL({dir.path() + "/missing"}));
}

// A panel over a running MariaDB in a sandbox whose record is in the panel's store, with the
// accounts bob and ann (system users with homes) and an administrator.
struct DBPanel {
  Panel p;
  std::string admin = p.Cookie("root", "admin");
  std::string bob = p.Cookie("bob", "user");
  std::string ann = p.Cookie("ann", "user");

  DBPanel() {
    for (const char* u : {"bob", "ann"}) {
      EXPECT_TRUE(system::CreateUser(u, "/bin/sh", std::string("/home/") + u));
      p.AddAccount(u);
    }
    db::Record rec{"mariadb", "mariadb", "", "mariadb", base::Time::Now()};
    EXPECT_TRUE(state::Save(*p.srv->store, "db", "server", rec));
  }
  Reply Post(const std::string& cookie, const std::string& form,
             std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-H", "Cookie: " + cookie, "--data",
                                     "csrf=" + p.CSRF(cookie) + "&" + form};
    args.insert(args.end(), extra.begin(), extra.end());
    return p.Do("POST", "/app/databases", args);
  }
  Reply Upload(const std::string& cookie, const std::string& database, const std::string& file) {
    return p.Do(
        "POST", "/app/databases",
        {"-H", "Cookie: " + cookie, "-F", "csrf=" + p.CSRF(cookie), "-F", "action=db-upload", "-F",
         "tab=databases", "-F", "db=" + database, "-F", "file=@" + file});
  }
  Reply Get(const std::string& cookie, const std::string& query = "") {
    return p.Do("GET", "/app/databases" + query, {"-H", "Cookie: " + cookie});
  }
};

void withServerPanel(const std::function<void(DBPanel&)>& body) {
  if (!db::testing::HaveMariaDB()) GTEST_SKIP() << "mariadb-server is not installed";
  system::testing::InSandbox(
      [&] {
        db::testing::MountServerDirs();
        ASSERT_TRUE(db::testing::StartMariaDB()) << ReadText("/run/mysqld/error.log");
        std::string pw = db::generateRootPassword();
        base::NullWriter log;
        ASSERT_TRUE(db::Manager::runSQLSocket(
            log, "mariadb", "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + pw + "';"));
        WriteFile(std::string(db::kRootMyCnf), db::rootMyCnf(pw), 0600);
        DBPanel dp;
        body(dp);
      },
      true);
}

std::string sql(const std::string& q) {
  auto out = db::Manager::runSQLRoot("mariadb", q);
  return out ? std::string(base::TrimSpace(*out)) : "FAILED: " + out.error().message();
}

TEST(DatabasesPageTest, AnAccountActsOnlyOnItsOwnObjects) {
  withServerPanel([](DBPanel& t) {
    // Creating as the account: the owner is always the signed-in account.
    Reply made = t.Post(t.bob, "action=db-create&tab=databases&name=shop&owner=ann");
    EXPECT_EQ(made.status, 303);
    EXPECT_EQ(made.header.Get("Location"),
              "/app/databases?tab=databases&flash=Database+bob_shop+created.");
    EXPECT_EQ(t.Post(t.ann, "action=db-create&name=shop").status, 303);
    EXPECT_EQ(sql("SHOW DATABASES LIKE '%shop'"), "ann_shop\nbob_shop");
    made = t.Post(t.bob, "action=user-create&tab=users&name=web&password=pw-b%27x");
    EXPECT_EQ(made.status, 303);
    EXPECT_EQ(made.header.Get("Location"),
              "/app/databases?tab=users&flash=Database+user+bob_web+created.");
    // The tab it leads to says what was made.
    Reply shown = t.Get(t.bob, made.header.Get("Location").substr(std::size("/app/databases") - 1));
    EXPECT_NE(shown.body.find("Database user bob_web created."), std::string::npos) << shown.body;
    EXPECT_EQ(t.Post(t.ann, "action=user-create&name=web&password=pw-a").status, 303);
    auto asBob = system::RunOutputFull(
        "runuser", {"-u", "bob", "--", "mariadb", "--defaults-file=/home/bob/.my.cnf", "-NBe",
                    "SELECT CURRENT_USER()"});
    EXPECT_EQ(base::TrimSpace(asBob.text), "bob_web@localhost");

    // Bob's page lists bob's objects only.
    Reply page = t.Get(t.bob, "?tab=users");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(">bob_shop<"), std::string::npos);
    EXPECT_NE(page.body.find(">bob_web<"), std::string::npos);
    EXPECT_EQ(page.body.find("ann_"), std::string::npos);
    Reply all = t.Get(t.admin);
    EXPECT_NE(all.body.find(">ann_shop<"), std::string::npos);
    EXPECT_NE(all.body.find(">bob_shop<"), std::string::npos);

    // Another account's objects: no change, back to the tab.
    struct Foreign {
      std::string form, location;
    } foreign[] = {
        {"action=db-delete&name=ann_shop", "/app/databases?tab=databases"},
        {"action=user-delete&user=ann_web%40localhost", "/app/databases?tab=users"},
        {"action=user-password&user=ann_web%40localhost&password=x", "/app/databases?tab=users"},
    };
    for (const Foreign& c : foreign) {
      SCOPED_TRACE(c.form);
      Reply r = t.Post(t.bob, c.form);
      EXPECT_EQ(r.status, 303);
      EXPECT_EQ(r.header.Get("Location"), c.location);
    }
    EXPECT_EQ(sql("SHOW DATABASES LIKE 'ann_shop'"), "ann_shop");
    auto asAnn = system::RunOutputFull(
        "runuser",
        {"-u", "ann", "--", "mariadb", "--defaults-file=/home/ann/.my.cnf", "-NBe", "SELECT 1"});
    EXPECT_TRUE(asAnn.err) << asAnn.text;  // ann's password is unchanged

    // Refusals come back as 422 with the form open and what was typed.
    struct Refused {
      std::string form, err, kept;
    } refused[] = {
        {"action=grant&tab=users&db=bob_shop&user=ann_web%40localhost&privs=SELECT",
         "outside your account", R"(name="privs" value="SELECT" checked)"},
        {"action=grant&tab=users&db=ann_shop&user=bob_web&privs=SELECT", "outside your account",
         ""},
        // A grant on a database that does not exist would stay behind for one made later.
        {"action=grant&tab=users&db=bob_nothere&user=bob_web&privs=SELECT",
         "There is no database named bob_nothere.", R"(name="privs" value="SELECT" checked)"},
        {"action=grant&tab=users&db=bob_shop&user=bob_nobody&privs=SELECT",
         "There is no database user named bob_nobody.", ""},
        {"action=db-create&tab=databases&name=sh-op", "invalid name", R"(value="sh-op")"},
        {"action=db-create&tab=databases&name=sh-op&charset=latin1", "invalid name",
         "<option selected>latin1</option>"},
        {"action=user-create&tab=users&name=we%20b&password=x", "invalid name", R"(value="we b")"},
    };
    for (const Refused& c : refused) {
      SCOPED_TRACE(c.form);
      Reply r = t.Post(t.bob, c.form);
      EXPECT_EQ(r.status, 422);
      EXPECT_NE(r.body.find(c.err), std::string::npos) << r.body.substr(0, 2000);
      EXPECT_NE(r.body.find(R"(<div class="notice err" role="alert">)" + c.err), std::string::npos);
      if (!c.kept.empty()) {
        EXPECT_NE(r.body.find(c.kept), std::string::npos);
      }
    }
    // The grant form's suggestions: the account's own names only, whatever is typed.
    struct Suggested {
      const std::string& cookie;
      std::string query, body;
      int status;
    } suggested[] = {
        {t.bob, "?suggest=databases&q=shop", R"({"names":["bob_shop"],"more":false})", 200},
        {t.bob, "?suggest=databases&q=ann", R"({"names":[],"more":false})", 200},
        {t.bob, "?suggest=users&q=web", R"({"names":["bob_web@localhost"],"more":false})", 200},
        {t.ann, "?suggest=users", R"({"names":["ann_web@localhost"],"more":false})", 200},
        {t.bob, "?suggest=tables&q=shop", "", 400},
    };
    for (const Suggested& c : suggested) {
      SCOPED_TRACE(c.query);
      Reply r = t.Get(c.cookie, c.query);
      EXPECT_EQ(r.status, c.status);
      if (c.status == 200) EXPECT_EQ(base::TrimSpace(r.body), c.body);
    }

    // The administrator's owner is an account or the administrator.
    for (const char* form : {"action=db-create&tab=databases&owner=ghost&name=shop",
                             "action=user-create&tab=users&owner=ghost&name=web&password=pw"}) {
      SCOPED_TRACE(form);
      Reply r = t.Post(t.admin, form);
      EXPECT_EQ(r.status, 422);
      EXPECT_NE(r.body.find("There is no account named ghost."), std::string::npos);
    }
    EXPECT_EQ(sql("SHOW DATABASES LIKE 'ghost%'"), "");
    EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user LIKE 'ghost%'"), "0");

    // The administrator's cross-account grant is refused by the same-account rule.
    Reply cross = t.Post(t.admin, "action=grant&db=bob_shop&user=ann_web%40localhost");
    EXPECT_EQ(cross.status, 422);
    EXPECT_NE(cross.body.find("database and user must belong to the same account"),
              std::string::npos);

    // A grant of fewer privileges keeps what the user had there; without "@" the host is
    // localhost.
    // What a user holds on a database, for the form's pre-fill: only of the account's own.
    Reply held = t.Get(t.bob, "?privs=bob_shop&user=bob_web%40localhost");
    EXPECT_EQ(held.status, 200);
    EXPECT_NE(held.body.find(R"("SELECT")"), std::string::npos) << held.body;
    EXPECT_EQ(t.Get(t.bob, "?privs=ann_shop&user=ann_web%40localhost").status, 403);
    EXPECT_EQ(t.Get(t.bob, "?privs=bob_shop&user=ann_web%40localhost").status, 403);
    EXPECT_EQ(t.Get(t.ann, "?privs=bob_shop&user=bob_web").status, 403);
    Reply granted = t.Post(t.bob, "action=grant&tab=users&db=bob_shop&user=bob_web&privs=SELECT");
    EXPECT_EQ(granted.status, 200);
    EXPECT_NE(granted.body.find("Privileges granted to bob_web on bob_shop"), std::string::npos);
    auto create = system::RunOutputFull(
        "runuser", {"-u", "bob", "--", "mariadb", "--defaults-file=/home/bob/.my.cnf", "-NBe",
                    "CREATE TABLE bob_shop.t (v TEXT); INSERT INTO bob_shop.t VALUES ('x')"});
    EXPECT_TRUE(create.err) << create.text;

    // Downloads: bob's own database as a gzip that creates it; another's is forbidden.
    std::string dump = t.p.tmp / "dump.sql.gz";
    Reply dl = t.p.Do("GET", "/app/databases?dump=bob_shop", {"-H", "Cookie: " + t.bob});
    WriteFile(dump, dl.body, 0644);
    EXPECT_EQ(dl.status, 200);
    EXPECT_EQ(dl.header.Get("Content-Type"), "application/gzip");
    EXPECT_EQ(dl.header.Get("Content-Disposition"), "attachment; filename=\"bob_shop.sql.gz\"");
    auto text = system::RunOutputFull("sh", {"-c", "gunzip -c " + dump});
    EXPECT_NE(text.text.find("CREATE DATABASE"), std::string::npos);
    EXPECT_EQ(t.Get(t.bob, "?dump=ann_shop").status, 403);
    // A refused name starts no dump: the refusal is the answer, not an empty file.
    Reply sys = t.p.Do("GET", "/app/databases?dump=mysql", {"-H", "Cookie: " + t.admin});
    EXPECT_EQ(sys.status, 500);
    EXPECT_EQ(sys.header.Get("Content-Disposition"), "");
    EXPECT_EQ(sys.body, "{\"error\":\"invalid database\"}\n");

    // Uploads run as bob with bob's identity file: the dump imports, a shell escape does not run.
    ASSERT_TRUE(db::Manager::runSQLRoot("mariadb", "DROP TABLE bob_shop.t;"));
    Reply up = t.Upload(t.bob, "bob_shop", dump);
    EXPECT_EQ(up.status, 200);
    EXPECT_NE(up.body.find("Imported into bob_shop"), std::string::npos);
    EXPECT_EQ(sql("SELECT v FROM bob_shop.t"), "x");
    std::string shell = t.p.tmp / "shell.sql";
    WriteFile(shell, "\\! touch /tmp/pwned-by-import\nSELECT 1;\n", 0644);
    Reply esc = t.Upload(t.bob, "bob_shop", shell);
    EXPECT_EQ(esc.status, 422);
    EXPECT_NE(esc.body.find("import failed: "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("/tmp/pwned-by-import"));
    EXPECT_EQ(t.Upload(t.bob, "ann_shop", dump).status, 422);
    EXPECT_NE(t.Upload(t.bob, "ann_shop", dump).body.find("forbidden"), std::string::npos);
    // The administrator's upload into bob_shop runs as bob: root as the definer of a procedure
    // becomes bob's user, and bob's call of it reads nothing of mysql.user.
    std::string definer = t.p.tmp / "definer.sql";
    WriteFile(definer,
              "DELIMITER ;;\nCREATE DEFINER=`root`@`localhost` PROCEDURE p1() SQL SECURITY "
              "DEFINER SELECT user, password FROM mysql.user ;;\nDELIMITER ;\n",
              0644);
    Reply adminUp = t.Upload(t.admin, "bob_shop", definer);
    EXPECT_NE(adminUp.body.find("Imported into bob_shop"), std::string::npos)
        << adminUp.body.substr(0, 3000);
    EXPECT_EQ(sql("SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_NAME='p1'"),
              "bob_web@localhost");
    auto called = system::RunOutputFull(
        "runuser", {"-u", "bob", "--", "mariadb", "--defaults-file=/home/bob/.my.cnf", "-NBe",
                    "CALL bob_shop.p1()"});
    EXPECT_FALSE(called.err) << called.text;
    EXPECT_EQ(called.text.find("root"), std::string::npos) << called.text;
    // An identity file that is a link to the root credentials fails before a client starts.
    ASSERT_EQ(::unlink("/home/bob/.my.cnf"), 0);
    ASSERT_EQ(::symlink("/root/.my.cnf", "/home/bob/.my.cnf"), 0);
    Reply link = t.Upload(t.bob, "bob_shop", dump);
    EXPECT_EQ(link.status, 422);
    EXPECT_NE(link.body.find("credentials file"), std::string::npos) << link.body.substr(0, 3000);
    ASSERT_EQ(::unlink("/home/bob/.my.cnf"), 0);
    Reply none = t.Upload(t.bob, "bob_shop", dump);
    EXPECT_NE(none.body.find("create a database user first"), std::string::npos);

    // The process list: bob sees the connections of his users and on his databases.
    Reply procs = t.p.Do("GET", "/app/databases/processlist", {"-H", "Cookie: " + t.bob});
    EXPECT_EQ(procs.status, 200);
    EXPECT_TRUE(procs.body.starts_with(R"({"installed":true,"rows":[)")) << procs.body;
    EXPECT_EQ(procs.body.find(R"("user":"root")"), std::string::npos);

    // The storage map counts owners by prefix; names without one are left out.
    ASSERT_TRUE(db::Manager::runSQLRoot("mariadb",
                                        "CREATE DATABASE admin_tools; CREATE DATABASE wordpress;"));
    auto storage = t.p.srv->databasesPage->dbStorageByOwner();
    EXPECT_EQ(storage.count("admin"), 1u);
    EXPECT_EQ(storage.count("bob"), 1u);
    EXPECT_EQ(storage.count("wordpress"), 0u);
    // The account metrics' source credits only accounts: with accounts bob and bob_x, the
    // MySQL bob_x_shop is bob's (a MySQL owner holds no "_"), and admin_tools nobody's.
    ASSERT_TRUE(db::Manager::runSQLRoot("mariadb", "CREATE DATABASE bob_x_shop;"));
    auto credited = dbStorageByOwner(*t.p.srv, {"bob", "bob_x"});
    EXPECT_EQ(credited.count("admin"), 0u);
    EXPECT_EQ(credited.count("bob_x"), 0u);
    EXPECT_EQ(credited["bob"], t.p.srv->databasesPage->dbStorageByOwner()["bob"]);
    EXPECT_FALSE(t.p.srv->databasesPage->dbQuotaExceeded("bob", false).first);
    EXPECT_FALSE(t.p.srv->databasesPage->dbQuotaExceeded("bob", true).first);

    // The rows' buttons send the list's one form with their own name: bob's password, then his
    // user and his database go.
    Reply list = t.Get(t.bob, "?tab=users");
    EXPECT_NE(list.body.find(R"(form="db-user-drop" name="user" value="bob_web@localhost")"),
              std::string::npos);
    EXPECT_NE(list.body.find(R"(form="db-drop" name="name" value="bob_shop")"), std::string::npos);
    EXPECT_EQ(t.Post(t.bob, "action=user-password&user=bob_web%40localhost&password=n3w-pw")
                  .header.Get("Location"),
              "/app/databases?tab=users");
    auto withNew = system::RunOutputFull(
        "mariadb", {"-ubob_web", "-pn3w-pw", "-NBe", "SELECT CURRENT_USER()"});
    EXPECT_EQ(base::TrimSpace(withNew.text), "bob_web@localhost");
    EXPECT_EQ(t.Post(t.bob, "action=user-delete&user=bob_web%40localhost").status, 303);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM mysql.user WHERE user = 'bob_web'"), "0");
    EXPECT_EQ(t.Post(t.bob, "action=db-delete&name=bob_shop").status, 303);
    EXPECT_EQ(sql("SHOW DATABASES LIKE 'bob_shop'"), "");
  });
}

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The administrator's page over 100 accounts of 20 databases and 10 users each (every user
// holding its account's pattern grant, as a created user does): one page of each list.
TEST(DatabasesPageTest, AdministratorPageOfManyDatabasesAndUsers) {
  withServerPanel([](DBPanel& t) {
    std::string setup;
    for (int a = 0; a < 100; ++a) {
      std::string owner = fmt::format("acct{:03}", a);
      t.p.AddAccount(owner);
      for (int d = 0; d < 20; ++d) setup += fmt::format("CREATE DATABASE {}_db{:02};\n", owner, d);
      for (int u = 0; u < 10; ++u) {
        setup += fmt::format(
            "CREATE USER '{0}_u{1}'@'localhost' IDENTIFIED BY 'pw';\nGRANT ALL PRIVILEGES ON "
            "`{0}\\_%`.* TO '{0}_u{1}'@'localhost';\n",
            owner, u);
      }
    }
    // A user holding two privileges on one database only.
    setup +=
        "CREATE USER 'acct007_solo'@'localhost' IDENTIFIED BY 'pw';\nGRANT SELECT, INSERT ON "
        "`acct007_db03`.* TO 'acct007_solo'@'localhost';\n";
    ASSERT_TRUE(db::Manager::runSQLRoot("mariadb", setup));
    ASSERT_EQ(sql("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name LIKE "
                  "'acct%'"),
              "2000");

    Reply page = t.Get(t.admin, "?tab=users");
    ASSERT_EQ(page.status, 200);
    // One page of 25 rows a list, whatever the number of accounts.
    EXPECT_EQ(count(page.body, R"(data-db="upload")"), 25u);
    EXPECT_EQ(count(page.body, "data-db-user="), 25u);
    // Each row offers an upload into its database through the page's one upload form.
    EXPECT_EQ(count(page.body, R"(data-db="upload" data-db-name="acct)"), 25u);
    EXPECT_EQ(count(page.body, R"(enctype="multipart/form-data")"), 1u);
    Reply found = t.Get(t.admin, "?q=ACCT099_DB1");
    EXPECT_NE(found.body.find(">acct099_db19<"), std::string::npos) << found.body.substr(0, 3000);
    EXPECT_EQ(count(found.body, R"(data-db="upload")"), 10u);
    // The filter by account lists that account's databases alone, and its grant choices.
    Reply owned = t.Get(t.admin, "?owner=acct042");
    EXPECT_EQ(count(owned.body, R"(data-db="upload")"), 20u);
    EXPECT_EQ(count(owned.body, R"(data-db-name="acct042_db)"), 20u);
    EXPECT_EQ(count(owned.body, R"(<option value="acct042_db)"), 20u);
    EXPECT_EQ(owned.body.find(R"(<option value="acct041_)"), std::string::npos);
    EXPECT_NE(t.Get(t.admin, "?tab=users&owner=acct099").body.find(R"(data-db-user="acct099_u9")"),
              std::string::npos);
    // The last page holds the rest; a page past it is the last.
    Reply last = t.Get(t.admin, "?tab=databases&page=999");
    EXPECT_GT(count(last.body, R"(data-db="upload")"), 0u);
    // Both lists have a pager: the databases' on its last page, the users' on its first.
    EXPECT_EQ(count(last.body, "pager-prev"), 1u);
    EXPECT_EQ(count(last.body, "pager-next"), 1u);
    page = t.Get(t.admin, "?tab=users&owner=acct007");
    EXPECT_EQ(count(page.body, "data-db-user="), 11u);
    EXPECT_EQ(page.body.find("acct008_"), std::string::npos);
    // The users' database lists: the first ten of the pattern grant's twenty and a count of
    // the rest, the single grant's one; what a user holds on one database is asked separately,
    // not sent with the page.
    auto row = [&](const std::string& user) {
      size_t at = page.body.find("data-db-user=\"" + user + "\"");
      if (at == std::string::npos) return std::string();
      return page.body.substr(at, page.body.find("</tr>", at) - at);
    };
    EXPECT_NE(row("acct007_u1").find(">acct007_db00, acct007_db01, "), std::string::npos);
    EXPECT_NE(row("acct007_u1").find(" acct007_db09</span> <span class=\"muted\">and 10 more<"),
              std::string::npos)
        << row("acct007_u1");
    EXPECT_EQ(row("acct007_u1").find("acct007_db10"), std::string::npos);
    EXPECT_EQ(row("acct007_u1").find("acct008_"), std::string::npos);
    EXPECT_NE(row("acct007_solo").find("<span class=\"mono\">acct007_db03</span></td>"),
              std::string::npos)
        << row("acct007_solo");
    EXPECT_EQ(row("acct007_solo").find("acct007_db04"), std::string::npos);
    EXPECT_EQ(page.body.find("data-grants"), std::string::npos);
    // The grant form names none of the 2,000 databases and 1,001 users: its fields ask for
    // suggestions, and the typed names are checked.
    Reply users = t.Get(t.admin, "?tab=users");
    EXPECT_NE(users.body.find(R"(data-suggest-src="/app/databases?suggest=databases")"),
              std::string::npos);
    EXPECT_NE(users.body.find(R"(data-suggest-src="/app/databases?suggest=users")"),
              std::string::npos);
    EXPECT_EQ(users.body.find(R"(<option value="acct)"), std::string::npos);
    EXPECT_EQ(base::TrimSpace(t.Get(t.admin, "?suggest=users&q=ACCT007_SO").body),
              R"({"names":["acct007_solo@localhost"],"more":false})");
    Reply capped = t.Get(t.admin, "?suggest=databases&q=db1");
    EXPECT_NE(capped.body.find(R"("acct000_db10","acct000_db11")"), std::string::npos)
        << capped.body;
    EXPECT_NE(capped.body.find(R"("more":true)"), std::string::npos);
    Reply unknown = t.Post(t.admin, "action=grant&tab=users&db=acct007_db99&user=acct007_solo");
    EXPECT_EQ(unknown.status, 422);
    EXPECT_NE(unknown.body.find("There is no database named acct007_db99."), std::string::npos);
    EXPECT_NE(unknown.body.find(R"(value="acct007_db99")"), std::string::npos);
    EXPECT_NE(unknown.body.find(R"(value="acct007_solo")"), std::string::npos);
    struct Held {
      std::string query, body;
    } held[] = {
        {"?privs=acct007_db03&user=acct007_solo%40localhost", R"({"privs":["INSERT","SELECT"]})"},
        {"?privs=acct007_db04&user=acct007_solo%40localhost", R"({"privs":[]})"},
        {"?privs=acct007_db04&user=acct007_u1", ""},  // every grantable privilege
    };
    for (const Held& c : held) {
      SCOPED_TRACE(c.query);
      Reply r = t.Get(t.admin, c.query);
      EXPECT_EQ(r.status, 200);
      std::string want = c.body;
      if (want.empty()) {
        std::vector<std::string> all = db::GrantablePrivileges();
        std::sort(all.begin(), all.end());
        want = R"({"privs":[")" + fmt::format("{}", fmt::join(all, "\",\"")) + "\"]}";
      }
      EXPECT_EQ(base::TrimSpace(r.body), want);
    }
  });
}

// Both lists in natural order of their names (db2 before db10), a page of 25 rows each
// ("page" of the databases, "upage" of the users), and the database lists of the users on the
// page asked for those users alone: a user on the second page still has its own.
TEST(DatabasesPageTest, ListsAreInNaturalOrderAndPaged) {
  withServerPanel([](DBPanel& t) {
    std::string setup;
    for (int i = 1; i <= 30; ++i) {
      setup += fmt::format("CREATE DATABASE bob_db{};\n", i);
      setup += fmt::format("CREATE USER 'bob_u{}'@'localhost' IDENTIFIED BY 'pw';\n", i);
    }
    setup +=
        "GRANT SELECT ON `bob_db7`.* TO 'bob_u2'@'localhost';\n"
        "GRANT SELECT ON `bob_db3`.* TO 'bob_u27'@'localhost';\n"
        "GRANT SELECT ON `bob\\_db1%`.* TO 'bob_u27'@'localhost';\n"
        "GRANT SELECT ON `bob_db12`.* TO 'bob_u27'@'localhost';\n";
    ASSERT_TRUE(db::Manager::runSQLRoot("mariadb", setup));
    auto dbRow = [](int i) { return fmt::format(R"(<td class="mono">bob_db{}</td>)", i); };
    auto userRow = [](int i) { return fmt::format(R"(data-db-user="bob_u{}")", i); };
    struct Case {
      std::string name, query;
      std::function<std::string(int)> row;
      std::vector<int> order;  // shown, in this order
      std::vector<int> hidden;
    } cases[] = {
        {"the databases' first page", "", dbRow, {1, 2, 9, 10, 11, 25}, {26, 30}},
        {"the databases' second page", "?page=2", dbRow, {26, 27, 30}, {1, 25}},
        {"the search keeps the order", "?q=DB2", dbRow, {2, 20, 21, 29}, {1, 3, 12}},
        {"the users' first page", "?tab=users", userRow, {1, 2, 9, 10, 25}, {26, 30}},
        {"the users' second page", "?tab=users&upage=2", userRow, {26, 27, 30}, {1, 25}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Reply page = t.Get(t.bob, c.query);
      ASSERT_EQ(page.status, 200);
      size_t last = 0;
      for (int i : c.order) {
        size_t at = page.body.find(c.row(i));
        ASSERT_NE(at, std::string::npos) << i;
        EXPECT_GT(at, last) << i;
        last = at;
      }
      for (int i : c.hidden) EXPECT_EQ(page.body.find(c.row(i)), std::string::npos) << i;
    }
    auto row = [](const Reply& page, const std::string& user) {
      size_t at = page.body.find("data-db-user=\"" + user + "\"");
      if (at == std::string::npos) return std::string();
      return page.body.substr(at, page.body.find("</tr>", at) - at);
    };
    Reply first = t.Get(t.bob, "?tab=users");
    EXPECT_NE(row(first, "bob_u2").find(">bob_db7</span></td>"), std::string::npos);
    EXPECT_NE(row(first, "bob_u1").find(">no access<"), std::string::npos);
    Reply second = t.Get(t.bob, "?tab=users&upage=2");
    // The pattern's names in natural order, the database of its own row once.
    EXPECT_NE(row(second, "bob_u27").find(">bob_db1, bob_db3, bob_db10, "), std::string::npos)
        << row(second, "bob_u27");
    EXPECT_EQ(row(second, "bob_u27").find("bob_db2,"), std::string::npos);
    EXPECT_EQ(row(second, "bob_u27").find("bob_db2<"), std::string::npos);
    EXPECT_EQ(count(row(second, "bob_u27"), " bob_db12,"), 1u);
    // Of its twelve databases the row names the first ten and counts the rest.
    EXPECT_NE(row(second, "bob_u27").find(" bob_db17</span> <span class=\"muted\">and 2 more<"),
              std::string::npos)
        << row(second, "bob_u27");
    EXPECT_EQ(row(second, "bob_u27").find("bob_db18"), std::string::npos);
    EXPECT_EQ(row(second, "bob_u26").find("<span class=\"mono\">bob_db"), std::string::npos);
  });
}

// The sizes and table counts the page shows: measured for the shown rows while the size
// collector has no sample, then its last sample's (a table made since is counted by the next
// pass, not by a view), and a database made since the sample measured. An account sees only
// its own databases.
TEST(DatabasesPageTest, SizesComeFromTheSizeCollectorsLastSample) {
  withServerPanel([](DBPanel& t) {
    ASSERT_TRUE(db::Manager::runSQLRoot(
        "mariadb",
        "CREATE DATABASE bob_shop; CREATE TABLE bob_shop.a (id INT PRIMARY KEY) ENGINE=InnoDB;\n"
        "CREATE DATABASE bob_blog;\n"
        "CREATE DATABASE ann_wiki; CREATE TABLE ann_wiki.p (id INT PRIMARY KEY) ENGINE=InnoDB;\n"));
    struct Row {
      std::string cookie, name;
      int tables;
      const char* size;  // nullptr: not on the page
    };
    auto check = [&](const char* when, const std::vector<Row>& rows) {
      for (const Row& r : rows) {
        SCOPED_TRACE(std::string(when) + ": " + r.name);
        Reply page = t.Get(r.cookie);
        ASSERT_EQ(page.status, 200);
        std::string cells =
            fmt::format(R"(<td class="mono">{}</td><td class="num">{}</td>)", r.name, r.tables);
        if (r.size == nullptr) {
          EXPECT_EQ(page.body.find(">" + r.name + "<"), std::string::npos);
          continue;
        }
        EXPECT_NE(page.body.find(cells + R"(<td class="num">)" + r.size + "</td>"),
                  std::string::npos)
            << page.body.substr(0, 4000);
      }
    };
    check("no sample yet", {{t.admin, "bob_shop", 1, "16.0 KiB"},
                            {t.admin, "bob_blog", 0, "0 B"},
                            {t.admin, "ann_wiki", 1, "16.0 KiB"},
                            {t.bob, "bob_shop", 1, "16.0 KiB"},
                            {t.bob, "ann_wiki", 0, nullptr}});

    t.p.srv->dbSizes->sample();
    ASSERT_TRUE(db::Manager::runSQLRoot(
        "mariadb",
        "CREATE TABLE bob_shop.b (id INT PRIMARY KEY) ENGINE=InnoDB;\n"
        "CREATE DATABASE bob_new; CREATE TABLE bob_new.n (id INT PRIMARY KEY) ENGINE=InnoDB;\n"));
    check("after the sample", {{t.admin, "bob_shop", 1, "16.0 KiB"},
                               {t.admin, "bob_new", 1, "16.0 KiB"},
                               {t.bob, "bob_shop", 1, "16.0 KiB"},
                               {t.bob, "bob_new", 1, "16.0 KiB"},
                               {t.bob, "ann_wiki", 0, nullptr},
                               {t.ann, "ann_wiki", 1, "16.0 KiB"},
                               {t.ann, "bob_shop", 0, nullptr}});
    // The owners' storage follows the sample too.
    EXPECT_EQ(t.p.srv->databasesPage->dbStorageByOwner()["bob"], 2 * 16384);
    t.p.srv->dbSizes->sample();
    check("after the next sample", {{t.admin, "bob_shop", 2, "32.0 KiB"}});
  });
}

// Runs sql through the client program, as root or as an account's own database user, the way
// someone at a shell does: outside the panel, which is told nothing of it.
std::string outside(const std::string& sql, const std::string& account = "") {
  std::vector<std::string> args = {"mariadb", "--defaults-file=/root/.my.cnf", "-NBe", sql};
  if (!account.empty()) {
    args[1] = "--defaults-file=/home/" + account + "/.my.cnf";
    args.insert(args.begin(), {"-u", account, "--"});
  }
  auto out = system::RunOutputFull(
      account.empty() ? "mariadb" : "runuser",
      account.empty() ? std::vector<std::string>(args.begin() + 1, args.end()) : args);
  return out.err ? std::string(base::TrimSpace(out.text)) : "FAILED: " + out.text;
}

// The databases of a user's row as a view shows them: "no access", or the names it lists.
std::string userRowDatabases(const Reply& page, const std::string& user) {
  size_t at = page.body.find("data-db-user=\"" + user + "\"");
  if (at == std::string::npos) return "(no row)";
  std::string row = page.body.substr(at, page.body.find("</tr>", at) - at);
  if (row.find(">no access<") != std::string::npos) return "no access";
  const std::string open = "<span class=\"mono\">";
  size_t p = row.find(open);
  if (p == std::string::npos) return "";
  p += open.size();
  std::string names = row.substr(p, row.find('<', p) - p);
  for (size_t comma = names.find(", "); comma != std::string::npos; comma = names.find(", "))
    names.erase(comma, 1);
  return names;
}

// What a user's row lists follows each change of its grants and of the databases they cover,
// made by the panel or outside it, at the view after it and at the kept view after that; each
// viewer sees what its scope holds.
TEST(DatabasesPageTest, AUsersDatabasesFollowGrantsAndDatabasesMadeSince) {
  withServerPanel([](DBPanel& t) {
    ASSERT_TRUE(db::Manager::runSQLRoot(
        "mariadb",
        "CREATE DATABASE bob_a; CREATE DATABASE bob_b; CREATE DATABASE ann_a;\n"
        "CREATE USER 'bob_ro'@'localhost' IDENTIFIED BY 'pw';\n"));
    struct Step {
      const char* name;
      std::function<void()> change;
      std::string want;          // the row of bob_ro for bob and for the administrator
      std::string wantAll = "";  // the administrator's, where a grant reaches past bob's names
    } steps[] = {
        {"before any grant", [] {}, "no access"},
        {"granted by the panel",
         [&] {
           Reply r = t.Post(t.bob,
                            "action=grant&tab=users&db=bob_b&user=bob_ro%40localhost&privs=SELECT");
           EXPECT_NE(r.body.find("Privileges granted to bob_ro@localhost on bob_b"),
                     std::string::npos);
         },
         "bob_b"},
        {"a pattern granted outside, seen with a database made outside",
         [] {
           ASSERT_EQ(outside("GRANT SELECT ON `bob\\_%`.* TO 'bob_ro'@'localhost'; "
                             "CREATE DATABASE bob_c2; CREATE DATABASE bob_c10"),
                     "");
         },
         "bob_a bob_b bob_c2 bob_c10"},
        {"a database dropped outside", [] { ASSERT_EQ(outside("DROP DATABASE bob_b"), ""); },
         "bob_a bob_c2 bob_c10"},
        {"a grant on every database, seen with a database made outside",
         [] {
           ASSERT_EQ(outside("GRANT SELECT ON `%`.* TO 'bob_ro'@'localhost'; "
                             "CREATE DATABASE plain"),
                     "");
         },
         "bob_a bob_c2 bob_c10", "ann_a bob_a bob_c2 bob_c10 plain"},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      s.change();
      for (int view = 0; view < 2; ++view) {
        SCOPED_TRACE(view == 0 ? "first view" : "second view");
        EXPECT_EQ(userRowDatabases(t.Get(t.bob, "?tab=users"), "bob_ro"), s.want);
        EXPECT_EQ(userRowDatabases(t.Get(t.admin, "?tab=users&owner=bob"), "bob_ro"),
                  s.wantAll.empty() ? s.want : s.wantAll);
        EXPECT_EQ(userRowDatabases(t.Get(t.ann, "?tab=users"), "bob_ro"), "(no row)");
      }
    }
  });
}

// The rows' markup is kept from one view to the next, and each change of what a row shows is on
// the next view: a second view is the first byte for byte, and an administrator's rows (with
// their owner column) are never an account's, though both list the same databases.
TEST(DatabasesPageTest, KeptRowsShowEachChangeAtTheNextView) {
  withServerPanel([](DBPanel& t) {
    ASSERT_EQ(sql("CREATE DATABASE bob_shop; CREATE TABLE bob_shop.a (id INT);\n"
                  "CREATE USER 'bob_ro'@'localhost' IDENTIFIED BY 'pw';\n"
                  "GRANT SELECT ON bob_shop.* TO 'bob_ro'@'localhost';"),
              "");
    t.p.srv->dbSizes->sample();
    // The row of a database as a view shows it, from its <tr> to its </tr>.
    auto row = [](const std::string& body, const std::string& name) {
      size_t at = body.find("<td class=\"mono\">" + name + "</td>");
      if (at == std::string::npos) return std::string("(no row)");
      size_t open = body.rfind("<tr>", at);
      return body.substr(open, body.find("</tr>", at) - open);
    };
    struct Step {
      const char* name;
      std::function<void()> change;
      std::string shopTables;  // the table count bob_shop's row shows
      bool blog;               // whether bob_blog has a row
      std::string access;      // bob_ro's databases
    } steps[] = {
        {"as made", [] {}, "1", false, "bob_shop"},
        {"a table made and the sizes sampled again",
         [&] {
           ASSERT_EQ(sql("CREATE TABLE bob_shop.b (id INT);"), "");
           t.p.srv->dbSizes->sample();
         },
         "2", false, "bob_shop"},
        {"a database made outside the panel",
         [] { ASSERT_EQ(outside("CREATE DATABASE bob_blog"), ""); }, "2", true, "bob_shop"},
        {"the grant revoked",
         [] { ASSERT_EQ(sql("REVOKE SELECT ON bob_shop.* FROM 'bob_ro'@'localhost';"), ""); }, "2",
         true, "no access"},
        {"a database dropped through the panel",
         [&] {
           EXPECT_EQ(t.Post(t.bob, "action=db-delete&tab=databases&name=bob_blog").status, 303);
         },
         "2", false, "no access"},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      s.change();
      for (bool admin : {true, false}) {
        SCOPED_TRACE(admin ? "the administrator's view of bob" : "bob's view");
        Reply first = admin ? t.Get(t.admin, "?tab=users&owner=bob") : t.Get(t.bob, "?tab=users");
        ASSERT_EQ(first.status, 200);
        std::string shop = row(first.body, "bob_shop");
        EXPECT_EQ(shop.starts_with("<tr><td>bob</td>"), admin) << shop;
        EXPECT_NE(shop.find("<td class=\"num\">" + s.shopTables + "</td>"), std::string::npos)
            << shop;
        EXPECT_EQ(row(first.body, "bob_blog") != "(no row)", s.blog);
        EXPECT_EQ(userRowDatabases(first, "bob_ro"), s.access);
        Reply again = admin ? t.Get(t.admin, "?tab=users&owner=bob") : t.Get(t.bob, "?tab=users");
        EXPECT_EQ(again.body, first.body);
      }
    }
  });
}

// A view is answered from the kept listing and the size collector's sample without a statement
// to the server, while what it shows follows databases made and dropped outside the panel at
// once; each account still sees its own names alone.
TEST(DatabasesPageTest, AViewAsksTheServerNothingAndFollowsChangesMadeOutsideThePanel) {
  withServerPanel([](DBPanel& t) {
    // The collectors' own passes send statements of their own.
    for (std::jthread* loop : {&t.p.srv->accountMetricsLoop, &t.p.srv->appMetricsLoop,
                               &t.p.srv->dbMetricsLoop, &t.p.srv->dbSizesLoop}) {
      loop->request_stop();
      if (loop->joinable()) loop->join();
    }
    EXPECT_EQ(t.Post(t.bob, "action=db-create&tab=databases&name=shop").status, 303);
    EXPECT_EQ(t.Post(t.ann, "action=db-create&tab=databases&name=wiki").status, 303);
    EXPECT_EQ(t.Post(t.bob, "action=user-create&tab=users&name=web&password=pw").status, 303);
    t.p.srv->dbSizes->sample();
    db::testing::WaitForASettledDataDir();
    ASSERT_EQ(t.Get(t.admin).status, 200);  // reads what the actions left

    auto questions = [] {
      std::string row = outside("SHOW GLOBAL STATUS LIKE 'Questions'");
      return std::atoll(row.substr(row.find('\t') + 1).c_str());
    };
    // The count's own statements, then the views' beside them.
    int64_t first = questions();
    int64_t before = questions();
    for (const std::string& cookie : {t.admin, t.bob, t.ann, t.admin}) {
      Reply page = t.Get(cookie, "?tab=users");
      ASSERT_EQ(page.status, 200);
      EXPECT_EQ(page.body.find(">bob_web<") != std::string::npos, cookie != t.ann);
    }
    // The grant form's choices carry their owners.
    for (const std::string& choice : {R"(<option value="bob_shop" data-owner="bob">)",
                                      R"(<option value="bob_web@localhost" data-owner="bob">)"}) {
      EXPECT_NE(t.Get(t.bob, "?tab=users").body.find(choice), std::string::npos) << choice;
      EXPECT_NE(t.Get(t.admin, "?tab=users").body.find(choice), std::string::npos) << choice;
    }
    EXPECT_EQ(questions() - before, before - first) << "a view sent statements";

    struct Step {
      const char* name;
      std::string sql, as;  // as: the account whose database user runs it; root when empty
      std::vector<std::pair<const std::string*, bool>> shown;  // viewer, whether it is listed
      std::string db;
    } steps[] = {
        {"made by root",
         "CREATE DATABASE bob_cli",
         "",
         {{&t.admin, true}, {&t.bob, true}, {&t.ann, false}},
         "bob_cli"},
        {"dropped by its owner's user",
         "DROP DATABASE bob_cli",
         "bob",
         {{&t.admin, false}, {&t.bob, false}},
         "bob_cli"},
        {"of an owner whose name starts as bob's",
         "CREATE DATABASE bobby_x",
         "",
         {{&t.admin, true}, {&t.bob, false}},
         "bobby_x"},
        {"of no owner",
         "CREATE DATABASE plain",
         "",
         {{&t.admin, true}, {&t.bob, false}, {&t.ann, false}},
         "plain"},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      ASSERT_EQ(outside(s.sql, s.as), "");
      for (const auto& [viewer, listed] : s.shown) {
        Reply page = t.Get(*viewer);
        ASSERT_EQ(page.status, 200);
        EXPECT_EQ(page.body.find(">" + s.db + "<") != std::string::npos, listed)
            << (*viewer == t.admin ? "admin"
                : *viewer == t.bob ? "bob"
                                   : "ann");
      }
    }
  });
}

// The dashboard counts and ranks the databases from the inventory the databases page keeps: a
// view sends the server nothing, and a database made or dropped by the panel or outside it
// shows at the next view, for the administrator and for its owner alone.
TEST(DatabasesPageTest, TheDashboardCountsAndRanksFromTheKeptInventory) {
  withServerPanel([](DBPanel& t) {
    for (std::jthread* loop : {&t.p.srv->accountMetricsLoop, &t.p.srv->appMetricsLoop,
                               &t.p.srv->dbMetricsLoop, &t.p.srv->dbSizesLoop}) {
      loop->request_stop();
      if (loop->joinable()) loop->join();
    }
    dashboard::Translate T = [](std::string_view key) { return std::string(key); };
    struct Seen {
      int64_t databases = -1;
      std::vector<std::string> top;  // "name owner size"
    };
    auto seen = [&](const std::string& user) {
      auth::Session session;
      session.User = user;
      session.Role = user == "root" ? "admin" : "user";
      dashboard::Dashboard d = t.p.srv->dashboardPage->buildDashboard(session, T);
      Seen out;
      for (const dashboard::Card& c : d.Stats)
        if (c.K == "dash.card.databases") out.databases = std::atoll(c.V.c_str());
      for (const dashboard::LimitRow& l : d.Limits)
        if (l.Label == "dash.lim.databases") out.databases = l.Used;
      for (const dashboard::TopList& l : d.Tops)
        if (l.Title == "dash.top.databases")
          for (const dashboard::RankRow& r : l.Rows)
            out.top.push_back(r.Label + " " + r.Sub + " " + r.Value);
      return out;
    };
    EXPECT_EQ(t.Post(t.bob, "action=db-create&tab=databases&name=shop").status, 303);
    EXPECT_EQ(t.Post(t.ann, "action=db-create&tab=databases&name=wiki").status, 303);
    ASSERT_EQ(outside("CREATE TABLE bob_shop.t (c CHAR(200)) ENGINE=MyISAM; "
                      "INSERT INTO bob_shop.t VALUES ('x'), ('y'); "
                      "CREATE TABLE ann_wiki.t (c CHAR(200)) ENGINE=MyISAM; "
                      "INSERT INTO ann_wiki.t VALUES ('x'), ('y'), ('z'), ('w')"),
              "");
    t.p.srv->dbSizes->sample();
    db::testing::WaitForASettledDataDir();
    Seen admin = seen("root");
    EXPECT_EQ(admin.databases, 2);
    ASSERT_EQ(admin.top.size(), 2u);
    EXPECT_TRUE(admin.top[0].starts_with("ann_wiki ann ")) << admin.top[0];
    EXPECT_TRUE(admin.top[1].starts_with("bob_shop bob ")) << admin.top[1];
    EXPECT_EQ(seen("bob").databases, 1);

    auto questions = [] {
      std::string row = outside("SHOW GLOBAL STATUS LIKE 'Questions'");
      return std::atoll(row.substr(row.find('\t') + 1).c_str());
    };
    int64_t first = questions();
    int64_t before = questions();
    for (const char* user : {"root", "bob", "ann", "root"}) seen(user);
    EXPECT_EQ(questions() - before, before - first) << "a view sent statements";

    // The server's install record, as an uninstall removes it and an install writes it.
    auto record = state::Load<db::Record>(*t.p.srv->store, "db", "server");
    ASSERT_TRUE(record);
    struct Step {
      const char* name;
      std::function<void()> change;
      int64_t server, bob, ann;
    } steps[] = {
        {"made by the panel",
         [&] { EXPECT_EQ(t.Post(t.bob, "action=db-create&tab=databases&name=blog").status, 303); },
         3, 2, 1},
        {"made outside the panel", [&] { EXPECT_EQ(outside("CREATE DATABASE bob_cli"), ""); }, 4, 3,
         1},
        {"dropped outside the panel", [&] { EXPECT_EQ(outside("DROP DATABASE bob_shop"), ""); }, 3,
         2, 1},
        {"the server's record gone", [&] { ASSERT_TRUE(t.p.srv->store->Delete("db", "server")); },
         0, 0, 0},
        {"and back", [&] { ASSERT_TRUE(state::Save(*t.p.srv->store, "db", "server", *record)); }, 3,
         2, 1},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      step.change();
      for (int view = 0; view < 2; ++view) {
        EXPECT_EQ(seen("root").databases, step.server);
        EXPECT_EQ(seen("bob").databases, step.bob);
        EXPECT_EQ(seen("ann").databases, step.ann);
      }
    }
    for (const std::string& row : seen("root").top) EXPECT_FALSE(row.starts_with("bob_shop "));
  });
}

TEST(DatabasesPageTest, WithoutAServerOrWithMySQLOff) {
  Panel p;
  std::string admin = p.Cookie("root", "admin");
  std::string bob = p.Cookie("bob", "user");
  p.AddAccount("bob");
  Reply page = p.Do("GET", "/app/databases", {"-H", "Cookie: " + admin});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("No SQL server installed."), std::string::npos);
  EXPECT_NE(page.body.find(R"(href="/app/dbserver")"), std::string::npos);
  Reply procs = p.Do("GET", "/app/databases/processlist", {"-H", "Cookie: " + bob});
  EXPECT_EQ(procs.body, "{\"installed\":false,\"rows\":[]}\n");

  model::Account a = *state::Load<model::Account>(*p.srv->store, "accounts", "bob");
  model::Plan off = *p.srv->plans->Get("Default");
  off.Name = "NoSQL";
  off.MySQLOff = true;
  ASSERT_TRUE(p.srv->plans->Save(off));
  a.Plan = "NoSQL";
  ASSERT_TRUE(state::Save(*p.srv->store, "accounts", "bob", a));
  Reply denied = p.Do("GET", "/app/databases", {"-H", "Cookie: " + bob});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(base::TrimSpace(denied.body), "forbidden");
  EXPECT_EQ(p.Do("GET", "/app/databases?dump=bob_shop", {"-H", "Cookie: " + bob}).status, 403);
  EXPECT_EQ(
      p.srv->kit
          ->navPerms(p.srv->sessions
                         ->FromRequest(*httpd::httptest::NewRequest("GET", "/", {"Cookie: " + bob}))
                         .value())
          .at("mysql"),
      false);
}

}  // namespace
}  // namespace panel::server
