// Rendering speed of the Users list of a host with 2,000 hosting accounts: the whole page (all
// records read, searched, sorted and paged, the 25 rows of the page with their plans and usage)
// and the table an htmx sort swaps in, over a panel built by New on a temporary root.
//
//   build/internal/server/server_bench --benchmark_filter=UsersList

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/account/account.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/server/server.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

// Counts the bytes of the answer and keeps nothing.
class CountingWriter : public httpd::ResponseWriter {
 public:
  httpd::Header& Header() override { return header; }
  void WriteHeader(int c) override {
    if (code == 0) code = c;
  }
  base::Result<void> Write(std::string_view data) override {
    if (code == 0) code = 200;
    bytes += data.size();
    return {};
  }
  base::Result<void> Flush() override { return {}; }
  base::Result<std::shared_ptr<httpd::Stream>> Detach() override {
    return base::Err("not supported");
  }
  httpd::Header header;
  int code = 0;
  size_t bytes = 0;
};

struct Host {
  base::TempDir root{"users-bench"};
  std::unique_ptr<Server> srv;
  std::string cookie;

  Host() {
    auto cfg = config::Load(root.path());
    cfg->Setup.Complete = true;
    cfg->Panel.IPs = {"192.0.2.10"};
    srv = std::move(*New(std::move(*cfg)));
    for (const char* name : {"Bronze", "Silver", "Gold"}) {
      model::Plan p;
      p.Name = name;
      p.DiskMB = 1000;
      p.TrafficMB = 10000;
      (void)srv->plans->Save(p);
    }
    const char* plans[] = {"Default", "Bronze", "Silver", "Gold"};
    for (int i = 0; i < 2000; ++i) {
      model::Account a;
      a.Username = "user" + std::to_string(10000 + i);
      a.UID = 10000 + i;
      a.GID = a.UID;
      a.Home = "/home/" + a.Username;
      a.Plan = plans[i % 4];
      a.Created = base::Time::FromUnix(1'700'000'000 + i * 3600);
      (void)state::Save(*srv->store, "accounts", a.Username, a);
    }
    CountingWriter w;
    srv->sessions->Create(w, "root", "admin");
    std::string set = w.header.Get("Set-Cookie");
    cookie = set.substr(0, set.find(';'));
  }
};

void run(benchmark::State& state, const std::string& target, bool htmx) {
  static Host host;
  httpd::Handler h = host.srv->Handler();
  for (auto _ : state) {
    httpd::Request r;
    r.Method = "GET";
    r.RequestURI = target;
    r.URL = *httpd::ParseRequestURI(target);
    r.Host = "panel.test";
    r.Header.Add("Cookie", host.cookie);
    if (htmx) {
      r.Header.Add("HX-Request", "true");
      r.Header.Add("HX-Target", "users-table");
    }
    CountingWriter w;
    h(w, r);
    if (w.code != 200) state.SkipWithError(("status " + std::to_string(w.code)).c_str());
    benchmark::DoNotOptimize(w.bytes);
  }
}

void BM_UsersListPage(benchmark::State& state) { run(state, "/app/users?page=40", false); }
void BM_UsersListSortByDisk(benchmark::State& state) {
  run(state, "/app/users?sort=disk&dir=desc&page=3", true);
}
void BM_UsersListSearch(benchmark::State& state) { run(state, "/app/users?q=gold", true); }

// The part of the page that reads the 2,000 records.
void BM_UsersListRecords(benchmark::State& state) {
  static Host host;
  for (auto _ : state) benchmark::DoNotOptimize(host.srv->accountMgr->List());
}

BENCHMARK(BM_UsersListRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsersListPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsersListSortByDisk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsersListSearch)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::server
