// A site's Statistics tab (GET /app/sites/<id>/stats?range=7d) for a WordPress site of 20,000
// files whose wp-config.php names its database on a real MariaDB, asked by the site's owner:
// with a week of traffic counted from its access log (one request every two minutes),
// cold (the first request for a document root, which walks it) and within the minute the
// root's size is kept (the same site asked again). Runs as root inside a private mount
// namespace like the tests (bob is a real user there, the document roots are on tmpfs), and
// prints the figures; the cold walk finds the files' inodes in memory, as a busy host does.
// Then the same tab for sites whose databases are named by a Laravel-style .env (one on
// PostgreSQL, one on MySQL) and for a site whose files name none (every database of its owner
// is shown), on a host of 40 accounts owning 200 databases on each engine, with the size
// collector's last sample behind it as the panel runs.
//
//   build/internal/server/server_bench --benchmark_filter=SiteStats

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/analytics/collector.h"
#include "internal/analytics/query.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/dbload/load.h"
#include "internal/metrics/dbsizes.h"
#include "internal/pg/manager.h"
#include "internal/server/page_bench_testing.h"
#include "internal/server/sites/site_stats.h"
#include "internal/site/manager.h"
#include "internal/state/state.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;
using benchtest::CountingWriter;
using SiteStatsClock = std::chrono::steady_clock;

constexpr int kSiteFiles = 20'000;
constexpr int kColdSites = 5;  // each asked once: every cold request walks a root not yet measured
constexpr int kCachedRounds = 50;

void siteStatsMust(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s failed\n", what);
  std::abort();
}

constexpr int kEngineAccounts = 40;
constexpr int kEngineDBsPerAccount = 5;  // per engine: 200 on each
constexpr int kEngineColdSites = 3;      // of each kind

// A tree of kSiteFiles files in 200 directories, owned by uid:gid, whose configuration file
// (a path relative to root, none when empty) holds config.
void writeSiteTree(const std::string& root, uid_t uid, gid_t gid, const std::string& configFile,
                   const std::string& config) {
  std::string text(1500, 'x');
  std::filesystem::create_directories(root);
  int written = 0;
  if (!configFile.empty()) {
    std::ofstream(root + "/" + configFile) << config;
    written = 1;
  }
  for (int d = 0; written < kSiteFiles; ++d) {
    std::string dir = root + "/wp-content/plugins/p" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int f = 0; f < 100 && written < kSiteFiles; ++f, ++written)
      std::ofstream(dir + "/f" + std::to_string(f) + ".php") << text;
  }
  siteStatsMust(std::system(("chown -R " + std::to_string(uid) + ":" + std::to_string(gid) + " " +
                             root.substr(0, root.rfind('/')))
                                .c_str()) == 0,
                "chown");
}

// The answer to one GET as cookie.
std::string siteStatsBody(const httpd::Handler& h, const std::string& target,
                          const std::string& cookie) {
  auto r = benchtest::PageRequest(target, {{"Cookie", cookie}});
  benchtest::detail::KeepingWriter w;
  h(w, *r);
  siteStatsMust(w.code == 200, "GET stats");
  return w.body;
}

// One GET as cookie; the answer's status must be 200. Milliseconds it took.
// A week of combined-format lines up to now, one every two minutes.
std::string weekOfTraffic() {
  std::string out;
  time_t now = ::time(nullptr);
  const char* paths[] = {"/", "/blog/", "/shop/cart", "/wp-login.php", "/about/"};
  for (time_t t = now - 7 * 86400, i = 0; t < now; t += 120, ++i) {
    char stamp[64];
    tm utc{};
    ::gmtime_r(&t, &utc);
    std::strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S +0000", &utc);
    out += "203.0.113." + std::to_string(i % 200) + " - - [" + stamp + "] \"GET " + paths[i % 5] +
           " HTTP/1.1\" " + (i % 17 == 0 ? "404" : "200") +
           " 5120 \"https://search.example/\" \"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0\"\n";
  }
  return out;
}

double siteStatsGet(const httpd::Handler& h, const std::string& target, const std::string& cookie) {
  auto r = benchtest::PageRequest(target, {{"Cookie", cookie}});
  CountingWriter w;
  auto start = SiteStatsClock::now();
  h(w, *r);
  double ms = std::chrono::duration<double, std::milli>(SiteStatsClock::now() - start).count();
  siteStatsMust(w.code == 200, "GET stats");
  return ms;
}

void BM_SiteStats20000Files(benchmark::State& state) {
  for (auto _ : state) {
    system::testing::InSandbox([&] {
      siteStatsMust(db::testing::StartMariaDBWithRootPassword(), "mariadbd with its root password");
      std::string sql = "CREATE DATABASE bob_wp; CREATE DATABASE bob_old;\n";
      for (const char* t :
           {"posts", "postmeta", "options", "users", "usermeta", "comments", "commentmeta", "terms",
            "termmeta", "term_taxonomy", "term_relationships", "links"}) {
        std::string name = std::string("bob_wp.wp_") + t;
        sql += "CREATE TABLE " + name + " (id INT PRIMARY KEY, v VARCHAR(64), KEY (v)); " +
               "INSERT INTO " + name + " VALUES (1, 'a'), (2, 'b'), (3, 'c'); SELECT * FROM " +
               name + " WHERE v = 'a';\n";
      }
      sql += "CREATE TABLE bob_old.t (id INT PRIMARY KEY);\n";
      siteStatsMust(bool(db::Manager::runSQLRoot("mariadb", sql)), "schemas");

      BenchPanel panel("site-stats-bench");
      Server& srv = *panel.srv;
      db::Record rec{"mariadb", "mariadb", "", "mariadb", base::Time::Now()};
      siteStatsMust(bool(state::Save(*srv.store, "db", "server", rec)), "db record");
      siteStatsMust(bool(system::CreateUser("bob", "/bin/sh", "/home/bob")), "user bob");
      auto ids = system::Lookup("bob");
      siteStatsMust(bool(ids), "lookup bob");
      model::Account a;
      a.Username = "bob";
      a.Plan = "Default";
      a.Home = "/home/bob";
      a.UID = ids->UID;
      a.GID = ids->GID;
      siteStatsMust(bool(state::Save(*srv.store, "accounts", "bob", a)), "account");
      std::string logDir = system::AccountLogDir("bob");
      std::filesystem::create_directories(logDir);
      ::chmod(logDir.c_str(), 0750);
      std::string traffic = weekOfTraffic();
      std::vector<std::string> sites;
      for (int i = 0; i <= kColdSites; ++i) {
        model::Site s;
        s.ID = s.Domain = "wp" + std::to_string(i) + ".test";
        s.Owner = "bob";
        s.Enabled = true;
        s.Backend.Type = "php-fpm";
        s.Backend.PHPVersion = "8.2";
        s.Root = "/home/bob/www/" + s.ID;
        s.Logs.Access = logDir + "/" + s.ID + ".access.log";
        std::ofstream(s.Logs.Access) << traffic;
        writeSiteTree(s.Root, static_cast<uid_t>(ids->UID), static_cast<gid_t>(ids->GID),
                      "wp-config.php",
                      "<?php\ndefine( 'DB_NAME', 'bob_wp' );\ndefine( 'DB_USER', 'bob_wp' );\n"
                      "define( 'DB_HOST', 'localhost' );\n$table_prefix = 'wp_';\n");
        siteStatsMust(bool(state::Save(*srv.store, site::kKind, s.ID, s)), "site");
        sites.push_back(s.ID);
      }
      std::string cookie = panel.Cookie("bob", "user");
      BenchPanel::Settle();
      siteStatsMust(srv.analytics != nullptr, "analytics");
      srv.analytics->Collect();
      httpd::Handler h = srv.Handler();
      auto target = [](const std::string& id) { return "/app/sites/" + id + "/stats?range=7d"; };

      // The first site warms the process (the database connection, the records) and is then
      // the cached one.
      std::string probe = siteStatsBody(h, target(sites[0]), cookie);
      siteStatsMust(probe.find("\"source\":\"wp-config.php\"") != std::string::npos,
                    "wp-config.php found");
      siteStatsMust(probe.find("\"name\":\"bob_wp\"") != std::string::npos, "bob_wp listed");
      siteStatsMust(probe.find("\"files\":20000") != std::string::npos, "20,000 files");
      std::vector<double> cold;
      for (int i = 1; i <= kColdSites; ++i)
        cold.push_back(siteStatsGet(h, target(sites[i]), cookie));
      std::vector<double> cached;
      for (int i = 0; i < kCachedRounds; ++i)
        cached.push_back(siteStatsGet(h, target(sites[0]), cookie));
      auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      std::printf(
          "site stats, %d files, 7 days: cold median %.1f ms (max %.1f) over %d sites; "
          "cached median %.1f ms (max %.1f) over %d requests\n",
          kSiteFiles, median(cold), *std::max_element(cold.begin(), cold.end()), kColdSites,
          median(cached), *std::max_element(cached.begin(), cached.end()), kCachedRounds);
      // Where a cached request's time goes: the week's traffic report alone, and the pool's
      // status and slow log (no pool runs here); the rest is the database part.
      std::vector<double> report, php;
      auto loaded = state::Load<model::Site>(*srv.store, site::kKind, sites[0]);
      siteStatsMust(bool(loaded), "load site");
      const model::Site& first = *loaded;
      for (int i = 0; i < kCachedRounds; ++i) {
        auto start = SiteStatsClock::now();
        int64_t to = ::time(nullptr);
        benchmark::DoNotOptimize(
            analytics::ReportJSON(srv.analytics->Query(first.ID, to - 7 * 86400, to, true)));
        auto mid = SiteStatsClock::now();
        benchmark::DoNotOptimize(sitePHPDiag(first));
        report.push_back(std::chrono::duration<double, std::milli>(mid - start).count());
        php.push_back(
            std::chrono::duration<double, std::milli>(SiteStatsClock::now() - mid).count());
      }
      std::printf("  of which: traffic report median %.1f ms, PHP part median %.1f ms\n",
                  median(report), median(php));
      std::fflush(stdout);
    });
  }
}
BENCHMARK(BM_SiteStats20000Files)->Iterations(1)->Unit(benchmark::kMillisecond);

// One kind of site of BM_SiteStatsEnvAndFallback: its configuration file and text (none for
// the fallback), and what its first answer must hold.
struct siteStatsKind {
  const char* name;
  const char* configFile;
  const char* config;
  const char* probe;
};

void BM_SiteStatsEnvAndFallback(benchmark::State& state) {
  const std::string owner = benchtest::benchAccount(0);
  const siteStatsKind kinds[] = {
      {".env, PostgreSQL", ".env",
       "APP_NAME=Shop\nDB_CONNECTION=pgsql\nDB_HOST=127.0.0.1\nDB_PORT=5432\n"
       "DB_DATABASE=user100_db0\nDB_USERNAME=user100_app\nDB_PASSWORD=secret\n",
       "\"source\":\".env\""},
      {".env, MySQL", ".env",
       "APP_NAME=Blog\nDB_CONNECTION=mysql\nDB_HOST=localhost\nDB_DATABASE=user100_db1\n"
       "DB_USERNAME=user100_app\nDB_PASSWORD=secret\n",
       "\"source\":\".env\""},
      {"fallback", "", "", "\"fallback\":true"},
  };
  for (auto _ : state) {
    benchtest::WithBenchEngines(
        "site-stats-engines", kEngineAccounts, kEngineDBsPerAccount,
        [&](benchtest::EngineHost& host) {
          Server& srv = *host.panel.srv;
          siteStatsMust(bool(system::CreateUser(owner, "/bin/sh", "/home/" + owner)),
                        "the owner's system user");
          auto ids = system::Lookup(owner);
          siteStatsMust(bool(ids), "lookup the owner");
          // Each cold request asks for a site not asked before; the first of each kind warms.
          std::map<std::string, std::vector<std::string>> sites;
          for (const siteStatsKind& k : kinds)
            for (int i = 0; i <= kEngineColdSites; ++i) {
              model::Site s;
              s.ID = s.Domain = std::string(k.configFile[0] ? "env" : "plain") +
                                std::to_string(sites.size()) + "-" + std::to_string(i) + ".test";
              s.Owner = owner;
              s.Enabled = true;
              s.Backend.Type = "php-fpm";
              s.Backend.PHPVersion = "8.2";
              s.Root = "/home/" + owner + "/www/" + s.ID;
              writeSiteTree(s.Root, static_cast<uid_t>(ids->UID), static_cast<gid_t>(ids->GID),
                            k.configFile, k.config);
              siteStatsMust(bool(state::Save(*srv.store, site::kKind, s.ID, s)), "site");
              sites[k.name].push_back(s.ID);
            }
          std::string cookie = host.panel.Cookie(owner, "user");
          BenchPanel::Settle();
          srv.dbSizes->sample();
          httpd::Handler h = srv.Handler();
          auto target = [](const std::string& id) {
            return "/app/sites/" + id + "/stats?range=7d";
          };
          auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
          };
          for (const siteStatsKind& k : kinds) {
            const std::vector<std::string>& ids = sites[k.name];
            std::string probe = siteStatsBody(h, target(ids[0]), cookie);
            siteStatsMust(probe.find(k.probe) != std::string::npos, k.name);
            siteStatsMust(probe.find("\"dbs\":[{") != std::string::npos, "a database listed");
            std::vector<double> cold;
            for (size_t i = 1; i < ids.size(); ++i)
              cold.push_back(siteStatsGet(h, target(ids[i]), cookie));
            std::vector<double> cached;
            for (int i = 0; i < kCachedRounds; ++i)
              cached.push_back(siteStatsGet(h, target(ids[0]), cookie));
            std::printf(
                "site stats, %s, %d files, 7 days, %d databases on each engine: cold "
                "median %.1f ms (max %.1f) over %zu sites; cached median %.1f ms (max "
                "%.1f) over %d requests\n",
                k.name, kSiteFiles, kEngineAccounts * kEngineDBsPerAccount, median(cold),
                *std::max_element(cold.begin(), cold.end()), cold.size(), median(cached),
                *std::max_element(cached.begin(), cached.end()), kCachedRounds);
          }
          std::fflush(stdout);
        });
  }
}
BENCHMARK(BM_SiteStatsEnvAndFallback)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::server
