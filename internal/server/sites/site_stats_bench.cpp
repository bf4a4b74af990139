// A site's Statistics tab (GET /app/sites/<id>/stats?range=7d) for a WordPress site of 20,000
// files whose wp-config.php names its database on a real MariaDB, asked by the site's owner:
// with a week of traffic counted from its access log (one request every two minutes),
// cold (the first request for a document root, which walks it) and within the minute the
// root's size is kept (the same site asked again). Runs as root inside a private mount
// namespace like the tests (bob is a real user there, the document roots are on tmpfs), and
// prints the figures; the cold walk finds the files' inodes in memory, as a busy host does.
//
//   build/internal/server/server_bench --benchmark_filter=SiteStats

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/analytics/collector.h"
#include "internal/analytics/query.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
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

// A WordPress-shaped tree of kSiteFiles files (wp-config.php among them) in 200 directories,
// owned by uid:gid.
void writeSiteTree(const std::string& root, uid_t uid, gid_t gid) {
  std::string text(1500, 'x');
  std::filesystem::create_directories(root);
  std::ofstream(root + "/wp-config.php")
      << "<?php\ndefine( 'DB_NAME', 'bob_wp' );\ndefine( 'DB_USER', 'bob_wp' );\n"
      << "define( 'DB_HOST', 'localhost' );\n$table_prefix = 'wp_';\n";
  int written = 1;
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
    out += "203.0.113." + std::to_string(i % 200) + " - - [" + stamp + "] \"GET " +
           paths[i % 5] + " HTTP/1.1\" " + (i % 17 == 0 ? "404" : "200") +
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
      for (const char* t : {"posts", "postmeta", "options", "users", "usermeta", "comments",
                            "commentmeta", "terms", "termmeta", "term_taxonomy",
                            "term_relationships", "links"}) {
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
        writeSiteTree(s.Root, static_cast<uid_t>(ids->UID), static_cast<gid_t>(ids->GID));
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
      for (int i = 1; i <= kColdSites; ++i) cold.push_back(siteStatsGet(h, target(sites[i]), cookie));
      std::vector<double> cached;
      for (int i = 0; i < kCachedRounds; ++i) cached.push_back(siteStatsGet(h, target(sites[0]), cookie));
      auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
      };
      std::printf("site stats, %d files, 7 days: cold median %.1f ms (max %.1f) over %d sites; "
                  "cached median %.1f ms (max %.1f) over %d requests\n",
                  kSiteFiles, median(cold), *std::max_element(cold.begin(), cold.end()),
                  kColdSites, median(cached), *std::max_element(cached.begin(), cached.end()),
                  kCachedRounds);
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

}  // namespace
}  // namespace panel::server
