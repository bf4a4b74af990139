// What the live event stream costs the panel: its CPU share over a quiet period with nobody
// watching (the samplers must not run), and with 50 browsers each holding one stream of the
// administrator's top-bar and observability topics (vitals, top, conns), the samplers running
// once for all of them. The clients are curl processes, so only the panel's own work counts.
// The browsers are those of real administrators (system users named in admin_users, made in a
// sandbox over a copy of /etc), so that every stream is served; fewer clients served than asked
// fail the benchmark. Not run by the tests.
//
//   ninja -C build-x server_bench && build-x/internal/server/server_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "internal/server/page_bench_testing.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server {
namespace {

using namespace std::chrono_literals;

// The panel's CPU use over window, in percent of one core.
double cpuShare(std::chrono::seconds window) {
  double before = benchtest::CPUSeconds();
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return (benchtest::CPUSeconds() - before) / secs * 100;
}

struct Figures {
  double cpuPct = 0;
  int served = 0;
  bool started = true;
};

// One run in its own sandbox (a child process): the panel, its administrators and their streams.
Figures runStreams(int clients, std::chrono::seconds window) {
  Figures out;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {.cpuPct = 0, .served = 0, .started = false};
  system::testing::InSandbox([&] {
    ::close(pipeFds[0]);
    Figures f;
    for (int i = 0; i < clients; ++i) {
      std::string cmd = "useradd -M -s /usr/sbin/nologin admin" + std::to_string(i);
      if (std::system(cmd.c_str()) != 0) f.started = false;
    }
    servertest::Panel p;
    std::string dir = p.tmp.path.string();
    base::Ignore(p.srv->cfg.Update([&](config::Config& c) {
      for (int i = 0; i < clients; ++i) c.Auth.AdminUsers.push_back("admin" + std::to_string(i));
    }));
    for (int i = 0; i < clients; ++i) {
      // One administrator per browser: a user may hold four streams only.
      std::string cookie = p.Cookie("admin" + std::to_string(i), "admin");
      std::string cmd = "curl -skN --http1.1 -o " + dir + "/c" + std::to_string(i) + " -H " +
                        servertest::shellQuote("Cookie: " + cookie) + " " +
                        servertest::shellQuote(p.https->URL("/app/events?t=vitals,top,conns")) +
                        " >/dev/null 2>&1 & echo $! >> " + dir + "/pids";
      if (std::system(cmd.c_str()) != 0) f.started = false;
    }
    // The streams open and the samplers take their first readings.
    std::this_thread::sleep_for(5s);
    f.cpuPct = cpuShare(window);
    (void)std::system(("kill $(cat " + dir + "/pids) 2>/dev/null; rm -f " + dir + "/pids").c_str());
    for (int i = 0; i < clients; ++i) {
      std::ifstream in(dir + "/c" + std::to_string(i));
      std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (body.find("event: vitals") != std::string::npos) ++f.served;
    }
    (void)!::write(pipeFds[1], &f, sizeof f);
    ::close(pipeFds[1]);
  });
  ::close(pipeFds[1]);
  if (::read(pipeFds[0], &out, sizeof out) != static_cast<ssize_t>(sizeof out)) out.started = false;
  ::close(pipeFds[0]);
  return out;
}

void BM_EventStreams(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const auto window = std::chrono::seconds(state.range(1));
  Figures f;
  for (auto _ : state) f = runStreams(clients, window);
  state.counters["cpu_pct_of_one_core"] = f.cpuPct;
  state.counters["clients_served"] = f.served;
  // Every client must have been served, or the figure measures refusals.
  if (!f.started) {
    state.SkipWithError("the sandbox, its users or the clients did not start");
  } else if (f.served < clients) {
    state.SkipWithError(
        ("served " + std::to_string(f.served) + " of " + std::to_string(clients) + " clients")
            .c_str());
  }
}

// No browser: nothing samples. Then 50 browsers on vitals, top and conns.
BENCHMARK(BM_EventStreams)->Args({0, 15})->Args({50, 30})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace panel::server
