// A site's Statistics tab: the disk-size cache, the slow-log tail (with links and FIFOs planted
// where the log should be), and the feed over HTTP for the site's owner, an administrator and
// another account.

#include "internal/server/sites/site_stats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json_parse.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/metrics/store.h"
#include "internal/server/server_test_fixture.h"
#include "internal/site/manager.h"
#include "internal/sysinfo/deep_tree_testing.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server {
namespace {

using json = nlohmann::json;
using servertest::Panel;
using servertest::Reply;

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Saves bob's enabled site id of backend type whose document root, made here, is bob's.
void saveBobSite(Panel& p, const system::UserIDs& bob, const std::string& id,
                 const std::string& type, const std::string& root) {
  model::Site s;
  s.ID = s.Domain = id;
  s.Owner = "bob";
  s.Enabled = true;
  s.Backend.Type = type;
  s.Root = root;
  std::filesystem::create_directories(s.Root);
  ASSERT_EQ(::chown(s.Root.c_str(), bob.UID, bob.GID), 0);
  ASSERT_TRUE(state::Save(*p.srv->store, site::kKind, s.ID, s));
}

TEST(SiteStats, DiskSizeIsKeptAMinute) {
  base::TempDir dir("site-disk");
  std::string root = dir.path() + "/www";
  std::filesystem::create_directories(root + "/sub");
  writeText(root + "/a", "12345");
  writeText(root + "/sub/b", "67");
  base::Time t0 = base::Time::FromUnix(1'800'000'000);
  auto cachedDirSize = [](const std::string& path, base::Time now) {
    return server::cachedDirSize(path, ::geteuid(), ::getegid(), now);
  };
  dirSizeEntry first = cachedDirSize(root, t0);
  EXPECT_EQ(first.Bytes, 7);
  EXPECT_EQ(first.Files, 2);
  writeText(root + "/c", "more bytes");
  dirSizeEntry cached = cachedDirSize(root, base::Time::FromUnix(t0.Unix() + 59));
  EXPECT_EQ(cached.Bytes, 7);
  EXPECT_EQ(cached.Files, 2);
  dirSizeEntry fresh = cachedDirSize(root, base::Time::FromUnix(t0.Unix() + 60));
  EXPECT_EQ(fresh.Bytes, 17);
  EXPECT_EQ(fresh.Files, 3);
  EXPECT_EQ(cachedDirSize(dir.path() + "/missing", t0).Files, 0);
}

// Askers that come while a path is measured wait for that measurement: one walk, one result.
TEST(SiteStats, ConcurrentAskersShareOneMeasurement) {
  dirSizeCache cache;
  std::mutex mu;
  std::condition_variable cv;
  int walks = 0;
  bool release = false;
  auto measure = [&] {
    std::unique_lock lock(mu);
    ++walks;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return dirSizeEntry{.Bytes = 42, .Files = 3, .Partial = false, .At = {}};
  };
  base::Time t0 = base::Time::FromUnix(1'800'000'000);
  std::vector<dirSizeEntry> got(4);
  std::vector<std::thread> askers;
  askers.emplace_back([&] { got[0] = cache.Get("/home/bob/www", t0, measure); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return walks == 1; });
  }
  for (int i = 1; i < 4; ++i) {
    askers.emplace_back([&, i] {
      got[i] = cache.Get("/home/bob/www", base::Time::FromUnix(t0.Unix() + i), measure);
    });
  }
  // Released once the three later askers wait (or, were they to walk too, once they walk).
  for (;;) {
    std::unique_lock lock(mu);
    if (cache.Waiting("/home/bob/www") == 3 || walks == 4) break;
    lock.unlock();
    std::this_thread::yield();
  }
  {
    std::scoped_lock lock(mu);
    release = true;
  }
  cv.notify_all();
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(walks, 1);
  for (const dirSizeEntry& e : got) {
    EXPECT_EQ(e.Bytes, 42);
    EXPECT_EQ(e.At.Unix(), t0.Unix());  // the first asker's measurement
  }
  EXPECT_EQ(cache.Waiting("/home/bob/www"), 0u);
  // Another path is measured on its own.
  EXPECT_EQ(
      cache
          .Get("/home/ann/www", t0,
               [] { return dirSizeEntry{.Bytes = 7, .Files = 1, .Partial = false, .At = {}}; })
          .Bytes,
      7);
}

// bob's log directory as the panel keeps it (root's, 0750) on a private /var/log/panel.
model::Site slowSite() {
  model::Site s;
  s.ID = s.Domain = "shop.test";
  s.Owner = "bob";
  s.Backend.Type = "php-fpm";
  s.Logs.Access = system::AccountLogDir("bob") + "/shop.test.access.log";
  return s;
}

TEST(SiteStats, SlowLogTailRefusesLinksAndFIFOs) {
  system::testing::InSandbox([] {
    std::filesystem::create_directories("/var/log/panel");
    system::testing::MountTmpfs("/var/log/panel");
    std::string dir = system::AccountLogDir("bob");
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0750);
    model::Site s = slowSite();
    std::string slow = dir + "/php-fpm-slow-shop.test.log";
    EXPECT_TRUE(tailSlowlog(s, 12).empty());  // no log yet

    std::string text = "\n\n";
    for (int i = 0; i < 30; ++i)
      text += "[17-Dec-2026 10:00:" + std::to_string(i) + "] pool shop.test pid " +
              std::to_string(100 + i) + "\nscript_filename = /home/bob/www/x.php\n\n";
    writeText(slow, text + "\n\n\n");
    std::vector<std::string> traces = tailSlowlog(s, 12);
    ASSERT_EQ(traces.size(), 12u);
    EXPECT_TRUE(traces.front().starts_with("[17-Dec-2026 10:00:18] pool shop.test pid 118"))
        << traces.front();
    EXPECT_TRUE(traces.back().ends_with("x.php")) << traces.back();
    EXPECT_EQ(tailSlowlog(s, 50).size(), 30u);

    // A link planted at the log's name is never read, nor is a FIFO waited on.
    std::string secret = "/root/secret-trace";
    std::filesystem::create_directories("/root");
    writeText(secret, "root only\n\nsecond");
    ::unlink(slow.c_str());
    ASSERT_EQ(::symlink(secret.c_str(), slow.c_str()), 0);
    EXPECT_TRUE(tailSlowlog(s, 12).empty());
    ::unlink(slow.c_str());
    ASSERT_EQ(::mkfifo(slow.c_str(), 0600), 0);
    EXPECT_TRUE(tailSlowlog(s, 12).empty());
    // A log directory the account could rename its way into is not root's.
    ::unlink(slow.c_str());
    writeText(slow, "a\n\nb");
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(tailSlowlog(s, 12).empty());
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    EXPECT_EQ(tailSlowlog(s, 12), (std::vector<std::string>{"a", "b"}));
    model::Site noLogs = s;
    noLogs.Logs.Access.clear();
    EXPECT_TRUE(tailSlowlog(noLogs, 12).empty());
  });
}

// A PHP site's view from a real PHP-FPM pool listening where the panel puts the site's socket.
TEST(SiteStats, PoolStatusOfARealPool) {
  if (::access("/usr/sbin/php-fpm8.2", X_OK) != 0) GTEST_SKIP() << "php-fpm8.2 is not installed";
  system::testing::InSandbox([] {
    system::testing::MountTmpfs("/run");
    std::filesystem::create_directories("/run/panel/php/bob");
    writeText("/run/fpm.conf",
              "[global]\nerror_log = /run/fpm.log\npid = /run/fpm.pid\ndaemonize = yes\n"
              "[bob-shop]\nuser = nobody\ngroup = nogroup\n"
              "listen = /run/panel/php/bob/shop.test.sock\npm = static\npm.max_children = 2\n"
              "pm.status_path = /fpm-status\n");
    ASSERT_EQ(std::system("/usr/sbin/php-fpm8.2 -R -y /run/fpm.conf"), 0)
        << system::testing::ReadText("/run/fpm.log");
    model::Site s = slowSite();
    sitePHPView v;
    // A child answers as soon as it is up, the pool's second one maybe not yet; a loaded
    // machine may take seconds to start both.
    for (int i = 0; i < 300 && !(v.Status && v.Status->Total == 2); ++i) {
      if (i > 0) ::usleep(100 * 1000);
      v = sitePHPDiag(s);
    }
    ASSERT_TRUE(v.Status) << system::testing::ReadText("/run/fpm.log");
    EXPECT_TRUE(v.IsPHP);
    EXPECT_EQ(v.Status->Total, 2);
    json j = base::ParseJSONText(sitePHPViewJSON(v));
    EXPECT_GE(j["status"]["active processes"].get<int64_t>(), 1);  // the status request itself
    EXPECT_EQ(j["status"]["total processes"], 2);
    EXPECT_TRUE(j["slow"].is_null());
    std::string pid = system::testing::ReadText("/run/fpm.pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
  });
}

// A panel with bob (a real user) owning a WordPress site, a static site and a PHP site without
// any application, and ann; no database server and no PHP pool runs.
TEST(SiteStats, FeedOverHTTP) {
  servertest::InUserSandbox(41000, [] {
    Panel p;
    for (const char* who : {"bob", "ann"}) {
      ASSERT_TRUE(system::CreateUser(who, "/bin/sh", std::string("/home/") + who));
      p.AddAccount(who);
    }
    auto ids = system::Lookup("bob");
    ASSERT_TRUE(ids);
    auto addSite = [&](const std::string& id, const std::string& type) -> model::Site {
      model::Site s;
      s.ID = s.Domain = id;
      s.Owner = "bob";
      s.Enabled = true;
      s.Backend.Type = type;
      s.Root = "/home/bob/www/" + id;
      std::filesystem::create_directories(s.Root);
      EXPECT_EQ(::chown("/home/bob/www", ids->UID, ids->GID), 0);
      EXPECT_EQ(::chown(s.Root.c_str(), ids->UID, ids->GID), 0);
      EXPECT_TRUE(state::Save(*p.srv->store, site::kKind, s.ID, s));
      return s;
    };
    model::Site wp = addSite("wp.test", "php-fpm");
    writeText(wp.Root + "/wp-config.php", "<?php\ndefine( 'DB_NAME', 'bob_wp' );\n");
    writeText(wp.Root + "/index.php", "<?php echo 1;");
    addSite("static.test", "static");
    addSite("plain.test", "php-fpm");

    std::string bob = p.Cookie("bob", "user"), ann = p.Cookie("ann", "user"),
                admin = p.Cookie("root", "admin");
    auto get = [&](const std::string& cookie, const std::string& path) {
      return p.Do("GET", path, {"-H", "Cookie: " + cookie});
    };

    Reply r = get(bob, "/app/sites/wp.test/stats?range=30d");
    ASSERT_EQ(r.status, 200) << r.body;
    json j = base::ParseJSONText(r.body);
    EXPECT_EQ(j["files"], 2);
    EXPECT_EQ(j["disk"], "50 B");
    EXPECT_FALSE(j["hasGeo"]);
    EXPECT_TRUE(j["web"].is_object());
    EXPECT_TRUE(j["db"]["detected"]);
    EXPECT_FALSE(j["db"]["fallback"]);
    EXPECT_EQ(j["db"]["source"], "wp-config.php");
    // No server: neither engine is used, and an unused engine is all empty.
    EXPECT_EQ(j["db"]["mysql"], base::ParseJSONText(R"({"used":false,"dbs":null,"tables":null,)"
                                                    R"("load":null,"bytes":0,"total":""})"));
    EXPECT_FALSE(j["db"]["pg"]["used"]);
    EXPECT_TRUE(j["php"]["is_php"]);
    EXPECT_TRUE(j["php"]["status"].is_null());  // no pool answers
    EXPECT_TRUE(j["php"]["slow"].is_null());

    json plain = base::ParseJSONText(get(admin, "/app/sites/plain.test/stats").body);
    EXPECT_FALSE(plain["db"]["detected"]);
    EXPECT_TRUE(plain["db"]["fallback"]);
    EXPECT_EQ(plain["db"]["source"], "");
    EXPECT_EQ(plain["files"], 0);
    EXPECT_EQ(plain["disk"], "0 B");

    json stat = base::ParseJSONText(get(bob, "/app/sites/static.test/stats").body);
    EXPECT_EQ(stat["php"], base::ParseJSONText(R"({"is_php":false,"status":null,"slow":null})"));

    json dim = base::ParseJSONText(get(bob, "/app/sites/wp.test/stats?dim=status&range=24h").body);
    EXPECT_TRUE(dim.contains("times"));
    EXPECT_TRUE(dim.contains("cats"));
    EXPECT_FALSE(dim["daily"]);

    // Another account's site is not there; the page carries the tab.
    EXPECT_EQ(get(ann, "/app/sites/wp.test/stats").status, 404);
    EXPECT_EQ(get(bob, "/app/sites/wp.test/stats/x").status, 404);
    Reply page = get(bob, "/app/sites/wp.test?tab=stats");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("data-site-stats=\"/app/sites/wp.test/stats\""), std::string::npos);
    EXPECT_NE(page.body.find("data-needs=\"files uplot stats\""), std::string::npos);
  });
}

// bob's site holds 30,000 nested folders (as "mkdir d; cd d" in a loop makes them) and a folder
// only root may read: three Statistics requests at once are answered from one walk that holds
// a few descriptors, counts only what bob may read, and /login is answered meanwhile.
TEST(SiteStats, DeepTreeMeasuredAsTheOwnerWhileTheLoginAnswers) {
  servertest::InUserSandbox(45000, [] {
    Panel p;
    ASSERT_TRUE(system::CreateUser("bob", "/bin/sh", "/home/bob"));
    p.AddAccount("bob");
    auto ids = system::Lookup("bob");
    ASSERT_TRUE(ids);
    const std::string root = "/home/bob/www/deep.test";
    ASSERT_NO_FATAL_FAILURE(saveBobSite(p, *ids, "deep.test", "static", root));
    ASSERT_EQ(::chown("/home/bob/www", ids->UID, ids->GID), 0);
    ASSERT_TRUE(sysinfo::testing::MakeDeepTree(root, 30000, "bottom.txt", ids->UID, ids->GID));
    std::filesystem::create_directories(root + "/root-only");
    writeText(root + "/root-only/secret", std::string(1000, 'x'));
    ASSERT_EQ(::chmod((root + "/root-only").c_str(), 0700), 0);

    std::string cookie = p.Cookie("bob", "user");
    auto fetch = [&](const std::string& path, const std::string& extra, const std::string& out) {
      std::string cmd = "curl -sk --http1.1 -m 60 -o " + out + " -w '%{http_code}' " + extra + " " +
                        servertest::shellQuote(p.https->URL(path));
      return httpd::httptest::RunCommand(cmd).out;
    };
    int before = sysinfo::testing::OpenFDs();
    std::atomic<int> done = 0;
    std::vector<std::string> codes(3);
    std::vector<std::thread> stats;
    for (int i = 0; i < 3; ++i) {
      stats.emplace_back([&, i] {
        codes[i] =
            fetch("/app/sites/deep.test/stats", "-H " + servertest::shellQuote("Cookie: " + cookie),
                  p.tmp / ("stats" + std::to_string(i)));
        ++done;
      });
    }
    int most = before, logins = 0;
    while (done < 3 || logins == 0) {
      EXPECT_EQ(fetch("/login", "", "/dev/null"), "200");
      ++logins;
      most = std::max(most, sysinfo::testing::OpenFDs());
    }
    for (std::thread& t : stats) t.join();
    EXPECT_LT(most - before, 200) << "descriptors while the tree was walked";
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(codes[i], "200");
      json j =
          base::ParseJSONText(system::testing::ReadText(p.tmp / ("stats" + std::to_string(i))));
      EXPECT_EQ(j["files"], 1);  // the bottom file; root's folder is not bob's to read
      EXPECT_EQ(j["disk"], "7 B");
      EXPECT_FALSE(j["partial"]);
    }
  });
}

// bob's WordPress site names bob_wp; his site without an application falls back to all his
// databases of both engines, never bob_x's.
TEST(SiteStats, DatabasesOfBothEngines) {
  servertest::WithBothEngines(44000, [](Panel& p) {
    ASSERT_TRUE(system::CreateUser("bob", "/bin/sh", "/home/bob"));
    for (const char* who : {"bob", "bob_x"}) p.AddAccount(who);
    auto ids = system::Lookup("bob");
    ASSERT_TRUE(ids);
    ASSERT_TRUE(db::Manager::runSQLRoot(
        "mariadb",
        "CREATE DATABASE bob_wp; CREATE TABLE bob_wp.wp_posts (id INT PRIMARY KEY); "
        "INSERT INTO bob_wp.wp_posts VALUES (1),(2); CREATE DATABASE bob_other; "
        "CREATE TABLE bob_other.t (a INT); SELECT * FROM bob_wp.wp_posts;"));
    base::StringWriter log;
    for (const char* db : {"bob_shop", "bob_x_shop"})
      ASSERT_TRUE(pg::Manager::psqlSuper(log, std::string("CREATE DATABASE ") + db)) << log.str();
    for (const char* id : {"wp.test", "plain.test"})
      ASSERT_NO_FATAL_FAILURE(saveBobSite(p, *ids, id, "php-fpm", std::string("/home/bob/") + id));
    writeText("/home/bob/wp.test/wp-config.php", "<?php define('DB_NAME', 'bob_wp');");
    std::string bob = p.Cookie("bob", "user");

    json wp =
        base::ParseJSONText(p.Do("GET", "/app/sites/wp.test/stats", {"-H", "Cookie: " + bob}).body);
    EXPECT_EQ(wp["db"]["source"], "wp-config.php");
    const json& my = wp["db"]["mysql"];
    EXPECT_TRUE(my["used"]);
    ASSERT_EQ(my["dbs"].size(), 1u) << my.dump();
    EXPECT_EQ(my["dbs"][0]["name"], "bob_wp");
    EXPECT_EQ(my["dbs"][0]["tables"], 1);
    EXPECT_EQ(my["bytes"], my["dbs"][0]["bytes"]);
    EXPECT_FALSE(my["total"].get<std::string>().empty());
    ASSERT_TRUE(my["tables"].is_array());
    for (const json& t : my["tables"]) EXPECT_EQ(t["db"], "bob_wp");
    EXPECT_TRUE(my["load"].is_object());
    // A MySQL application leaves PostgreSQL unasked.
    EXPECT_FALSE(wp["db"]["pg"]["used"]);

    json plain = base::ParseJSONText(
        p.Do("GET", "/app/sites/plain.test/stats", {"-H", "Cookie: " + bob}).body);
    EXPECT_TRUE(plain["db"]["fallback"]);
    std::set<std::string> mine;
    for (const json& d : plain["db"]["mysql"]["dbs"]) mine.insert(d["name"]);
    EXPECT_EQ(mine, (std::set<std::string>{"bob_other", "bob_wp"}));
    ASSERT_EQ(plain["db"]["pg"]["dbs"].size(), 1u) << plain["db"]["pg"].dump();
    EXPECT_EQ(plain["db"]["pg"]["dbs"][0]["name"], "shop");
    EXPECT_EQ(plain["db"]["pg"]["dbs"][0]["tables"], 0);
  });
}

// The tab shows the sizes of the size collector's last sample while it is at most an hour old
// (sizing on each view walks every file of each database), and a database made since the
// sample, or every database when the sample is older, is sized live.
TEST(SiteStats, DatabaseSizesComeFromTheRecentSample) {
  servertest::WithBothEngines(47000, [](Panel& p) {
    ASSERT_TRUE(system::CreateUser("bob", "/bin/sh", "/home/bob"));
    p.AddAccount("bob");
    auto ids = system::Lookup("bob");
    ASSERT_TRUE(ids);
    ASSERT_TRUE(db::Manager::runSQLRoot(
        "mariadb",
        "CREATE DATABASE bob_wp; CREATE TABLE bob_wp.t (id INT PRIMARY KEY); "
        "CREATE DATABASE bob_new; CREATE TABLE bob_new.t (id INT PRIMARY KEY);"));
    base::StringWriter log;
    for (const char* db : {"bob_shop", "bob_fresh"})
      ASSERT_TRUE(pg::Manager::psqlSuper(log, std::string("CREATE DATABASE ") + db)) << log.str();
    ASSERT_NO_FATAL_FAILURE(saveBobSite(p, *ids, "plain.test", "php-fpm", "/home/bob/plain.test"));
    std::string bob = p.Cookie("bob", "user");
    ASSERT_NE(p.srv->dbSizes, nullptr);
    const std::string dir = p.srv->cfg.Path("var/dbsizes");

    // Sizes no database of the test can have, so that a shown one is the sample's; bob_new and
    // bob_fresh were made after it.
    const int64_t kMySize = 123'456'789, kPgSize = 987'654'321;
    struct Case {
      const char* name;
      int64_t age;  // of the sample, seconds
      bool sampled;
    };
    const Case cases[] = {
        {"a sample of a minute ago", 60, true},
        {"a sample of two hours ago", 7200, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      int64_t t = base::Time::Now().Unix() - c.age;
      nlohmann::json line = {{"t", t}, {"s", {{"bob_wp", kMySize}, {"pg:bob_shop", kPgSize}}}};
      std::ofstream(metrics::dayPath(dir, base::Time::Now().Unix()), std::ios::app)
          << line.dump() << "\n";

      json j = base::ParseJSONText(
          p.Do("GET", "/app/sites/plain.test/stats", {"-H", "Cookie: " + bob}).body);
      ASSERT_TRUE(j["db"]["fallback"]);
      std::map<std::string, int64_t> my, pgs;
      for (const json& d : j["db"]["mysql"]["dbs"]) my[d["name"]] = d["bytes"];
      for (const json& d : j["db"]["pg"]["dbs"]) pgs[d["name"]] = d["bytes"];
      ASSERT_EQ(my.size(), 2u) << j["db"]["mysql"].dump();
      ASSERT_EQ(pgs.size(), 2u) << j["db"]["pg"].dump();
      EXPECT_EQ(my["bob_wp"] == kMySize, c.sampled);
      EXPECT_EQ(pgs["shop"] == kPgSize, c.sampled);
      EXPECT_EQ(j["db"]["mysql"]["bytes"], my["bob_wp"] + my["bob_new"]);
      EXPECT_EQ(j["db"]["pg"]["bytes"], pgs["shop"] + pgs["fresh"]);
      // Measured live: a PostgreSQL database holds its catalogue, a MySQL one its table.
      EXPECT_GT(pgs["fresh"], 0);
      if (!c.sampled) EXPECT_GT(pgs["shop"], 0);
      for (const json& d : j["db"]["mysql"]["dbs"]) EXPECT_EQ(d["tables"], 1) << d.dump();
    }
  });
}

}  // namespace
}  // namespace panel::server
