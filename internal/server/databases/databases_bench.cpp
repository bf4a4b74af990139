// The administrator's Databases page (GET /app/databases) and dashboard over a host of
// MariaDB databases as a provider's grows: 501 databases (50 accounts of 10, two tables each,
// and one of no account) and 100 database users, or 5,001 (50 accounts of 100), on
// a real MariaDB inside a private mount and network namespace like the tests, as the panel
// runs: the size collector's pass behind it. Prints, per request, the wall time, the panel's CPU
// time, the CPU time MariaDB spent for it and the statements it ran (the server's own count),
// and the page's size; then the same for one account's page, and the administrator's page
// served over HTTPS beside nginx serving its bytes (counters as the other *Served benchmarks',
// MariaDB's CPU per request as mariadb_us).
//
//   build/internal/server/server_bench --benchmark_filter=DatabasesHost

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/codec/template.h"
#include "internal/db/dbadmin.h"
#include "internal/db/manager.h"
#include "internal/db/server_testing.h"
#include "internal/metrics/dbsizes.h"
#include "internal/server/databases/databases.h"
#include "internal/server/page_bench_testing.h"
#include "internal/state/state.h"
#include "internal/web/render.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;
using benchtest::CountingWriter;
using PageClock = std::chrono::steady_clock;

constexpr int kPageAccounts = 50;
constexpr int kPageRounds = 20;

std::string pageAccount(int i) { return "user" + std::to_string(10000 + i); }

double pageMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The statements the server has run so far, by its own count (this one included).
int64_t serverQuestions() {
  auto out = db::Manager::runSQLRoot("mariadb", "SHOW GLOBAL STATUS LIKE 'Questions';");
  if (!out) return 0;
  size_t tab = out->find('\t');
  return tab == std::string::npos ? 0 : std::atoll(out->c_str() + tab + 1);
}

// Arguments: the databases (501 or 5,001), then the page (0 the Databases page, 1 the
// dashboard).
void BM_DatabasesHost(benchmark::State& state) {
  const int perAccount = static_cast<int>(state.range(0) / kPageAccounts);
  const std::string target = state.range(1) == 0 ? "/app/databases" : "/app/dashboard";
  // The sandbox is a child process: it leaves its counters in a file here, one "name value" a
  // line.
  base::TempDir out("databases-bench");
  const std::string countersFile = out.path() + "/counters";
  for (auto _ : state) {
    system::testing::InSandbox(
        [&] {
          benchtest::startBenchMariaDB();
          BenchPanel panel("databases-bench");
          Server& srv = *panel.srv;
          benchtest::recordBenchMariaDB(srv);
          std::string sql = "CREATE DATABASE unowned;\n";
          for (int i = 0; i < kPageAccounts; ++i) {
            model::Account a;
            a.Username = pageAccount(i);
            a.UID = a.GID = 10000 + i;
            a.Home = "/home/" + a.Username;
            a.Plan = "Default";
            benchtest::benchMust(bool(state::Save(*srv.store, "accounts", a.Username, a)),
                                 "account");
            for (int d = 0; d < perAccount; ++d) {
              std::string name = a.Username + "_db" + std::to_string(d);
              sql += "CREATE DATABASE " + name + "; CREATE TABLE " + name +
                     ".posts (id INT PRIMARY KEY, body TEXT); CREATE TABLE " + name +
                     ".tags (id INT PRIMARY KEY); INSERT INTO " + name + ".posts VALUES (" +
                     std::to_string(d) + ", 'x');\n";
            }
            for (const char* u : {"web", "app"})
              sql += "CREATE USER " + a.Username + "_" + u +
                     "@localhost IDENTIFIED BY 'pw'; GRANT "
                     "ALL PRIVILEGES ON `" +
                     a.Username + "\\_%`.* TO " + a.Username + "_" + u + "@localhost;\n";
          }
          benchtest::benchMust(bool(db::Manager::runSQLRoot("mariadb", sql)), "databases");
          srv.dbSizes->sample();  // the collector's pass at start, as the panel runs
          // The collectors' own passes (each minute, each half hour) stay out of the figures.
          for (std::jthread* loop : {&srv.accountMetricsLoop, &srv.appMetricsLoop,
                                     &srv.dbMetricsLoop, &srv.dbSizesLoop}) {
            loop->request_stop();
            if (loop->joinable()) loop->join();
          }

          httpd::Handler h = srv.Handler();
          auto measure = [&](const char* who, const std::string& cookie,
                             const std::string& target) {
            BenchPanel::Settle();
            std::vector<double> wall;
            size_t bytes = 0;
            pid_t server = benchtest::benchMariaDBPid();
            int64_t questions = serverQuestions();
            double serverCPU = benchtest::detail::procCPUSeconds(server);
            double ownCPU = benchtest::CPUSeconds();
            for (int i = 0; i < kPageRounds; ++i) {
              auto r = benchtest::PageRequest(target, {{"Cookie", cookie}});
              CountingWriter w;
              auto start = PageClock::now();
              h(w, *r);
              wall.push_back(
                  std::chrono::duration<double, std::milli>(PageClock::now() - start).count());
              benchtest::benchMust(w.code == 200, target.c_str());
              bytes = w.bytes;
            }
            double own = (benchtest::CPUSeconds() - ownCPU) * 1e3 / kPageRounds;
            double theirs =
                (benchtest::detail::procCPUSeconds(server) - serverCPU) * 1e3 / kPageRounds;
            // The count's own statement aside.
            double statements =
                static_cast<double>(serverQuestions() - questions - 1) / kPageRounds;
            std::printf(
                "%s: %zu bytes, wall median %.1f ms (max %.1f), panel CPU %.2f ms, MariaDB "
                "CPU %.2f ms, %.1f statements per request, over %d requests\n",
                who, bytes, pageMedian(wall), *std::max_element(wall.begin(), wall.end()), own,
                theirs, statements, kPageRounds);
            return theirs;
          };
          std::string admin = panel.Cookie("root", "admin");
          double mariadbMs = measure(
              fmt::format("administrator, {} databases", state.range(0)).c_str(), admin, target);
          measure(fmt::format("one account, {} databases", perAccount).c_str(),
                  panel.Cookie(pageAccount(7), "user"), target);

          pid_t server = benchtest::benchMariaDBPid();
          double serverCPU = benchtest::detail::procCPUSeconds(server);
          constexpr int kServedRequests = 2'000;
          benchtest::Served served(h, target, {{"Cookie", admin}}, kServedRequests);
          benchtest::benchMust(served.Round(), served.Error().c_str());
          benchtest::Served::Figures f = served.PerRequest();
          double mariadbUs =
              (benchtest::detail::procCPUSeconds(server) - serverCPU) * 1e6 / kServedRequests;
          std::printf(
              "served over HTTPS: panel %.0f us (handler %.0f), httpd with the same bytes "
              "%.0f us, nginx %.0f us (%.1fx), MariaDB %.0f us per request\n",
              f.serverUs, f.handlerUs, f.sameBytesUs, f.nginxUs, f.ratio(), mariadbUs);
          std::ofstream(countersFile)
              << "page_bytes " << f.pageBytes << "\nserver_us " << f.serverUs << "\nhandler_us "
              << f.handlerUs << "\nhttpd_same_bytes_us " << f.sameBytesUs << "\nnginx_us "
              << f.nginxUs << "\nx_nginx " << f.ratio() << "\nmariadb_us " << mariadbUs
              << "\nmariadb_direct_ms " << mariadbMs << "\n";
          std::fflush(stdout);
        },
        true);
  }
  std::ifstream in(countersFile);
  std::string name;
  for (double value; in >> name >> value;) state.counters[name] = value;
}
BENCHMARK(BM_DatabasesHost)
    ->Args({501, 0})
    ->Args({5001, 0})
    ->Args({501, 1})
    ->Args({5001, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The template's share of the administrator's page alone: the first page of both lists of the
// host above (501 databases, 100 users of pattern grants), drawn whole from a view made once
// (its rows in place, as a view draws them when their markup is not kept), so that a profile
// of it shows the template's and the escaper's costs without a server.
//
//   build/internal/server/server_bench --benchmark_filter=DatabasesPageRender
void BM_DatabasesPageRender(benchmark::State& state) {
  auto renderer = web::NewRenderer();
  benchtest::benchMust(bool(renderer), "renderer");
  DatabasesView v;
  v.Installed = v.IsAdmin = true;
  v.ActingUser = "root";
  v.ActiveTab = "databases";
  for (int i = 0; i < kPageAccounts; ++i) v.Accounts.push_back(pageAccount(i));
  v.Accounts.push_back("admin");
  for (const std::string& c : db::listCharsets(nullptr)) v.Charsets.push_back({c, false});
  for (const std::string& p : db::GrantablePrivileges()) v.Privileges.push_back({p, false});
  v.OwnerChoice = v.Accounts.front();
  v.Databases.push_back({.Name = "unowned", .Owner = "admin", .Size = "0 B", .System = true});
  for (int d = 0; d < kDBRowsPerPage - 1; ++d) {
    std::string owner = pageAccount(d / 10);
    v.Databases.push_back({.Name = owner + "_db" + std::to_string(d % 10),
                           .Owner = owner,
                           .Size = "32.0 KiB",
                           .Tables = 2});
  }
  for (int u = 0; u < kDBRowsPerPage; ++u) {
    std::string owner = pageAccount(u / 2), name = owner + (u % 2 ? "_web" : "_app");
    DBUserRow row{.Name = name, .Host = "localhost", .Owner = owner, .Who = name + "@localhost"};
    for (int d = 0; d < 10; ++d)
      row.Databases += (d ? ", " : "") + owner + "_db" + std::to_string(d);
    v.Users.push_back(std::move(row));
  }
  v.DBPage = {1, 21, 501};
  v.UserPage = {1, 4, 100};
  v.GrantDBMany = v.GrantUserMany = true;
  web::Page page;
  page.Title = "MySQL";
  page.Active = "databases";
  page.IsAdmin = true;
  page.User = page.ActingAs = "root";
  page.Lang = "en";
  page.CSRF = "pIUB72wnV11af1VY9NXR7qxWmpk2ECxcCBdm-2Lwx2U";
  page.Body = codec::TemplateValue(std::move(v));
  // The first render freezes the template set.
  CountingWriter first;
  benchtest::benchMust(bool((*renderer)->Render(first, "databases", page)), "render");
  size_t bytes = 0;
  for (auto _ : state) {
    CountingWriter w;
    benchtest::benchMust(bool((*renderer)->Render(w, "databases", page)), "render");
    bytes = w.bytes;
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DatabasesPageRender)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace panel::server
