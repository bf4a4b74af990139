// Server CPU of the sign-in page, the page every visitor without a session gets: the whole
// handler chain from the panel's own handler, over a panel built by New on a temporary root;
// and the same page served over HTTPS as the panel serves it, to h2load (which must be
// installed), with the process's CPU time per request.
//
//   build/internal/server/server_bench --benchmark_filter=LoginPage

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/server/page_bench_testing.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;
using benchtest::CountingWriter;
using benchtest::CPUSeconds;

// The sign-in page as a browser asks for it over TLS.
std::unique_ptr<httpd::Request> loginRequest() {
  auto r = benchtest::PageRequest("/login", {{"Accept-Language", "en-US,en;q=0.9"}});
  r->RemoteAddr = "192.0.2.50:40000";
  r->TLS = true;
  return r;
}

void BM_LoginPage(benchmark::State& state) {
  static BenchPanel panel("login-bench");
  httpd::Handler h = panel.srv->Handler();
  size_t bytes = 0;
  for (auto _ : state) {
    CountingWriter w;
    h(w, *loginRequest());
    if (w.code != 200) state.SkipWithError(("status " + std::to_string(w.code)).c_str());
    bytes = w.bytes;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_LoginPage)->Unit(benchmark::kMicrosecond);

// From nothing to the first sign-in page: New over a fresh root (which sets the root up, as a
// first start does) and the first request; wall time, with the CPU time as a counter.
void BM_StartToFirstPage(benchmark::State& state) {
  double cpu = 0;
  std::optional<BenchPanel> panel;
  for (auto _ : state) {
    state.PauseTiming();  // the last panel's shutdown is not part of the start
    panel.reset();
    state.ResumeTiming();
    double before = CPUSeconds();
    panel.emplace("start-bench");
    CountingWriter w;
    panel->srv->Handler()(w, *loginRequest());
    cpu += CPUSeconds() - before;
    if (w.code != 200) state.SkipWithError(("status " + std::to_string(w.code)).c_str());
  }
  state.counters["cpu_ms"] = cpu * 1e3 / static_cast<double>(state.iterations());
}

BENCHMARK(BM_StartToFirstPage)->Unit(benchmark::kMillisecond)->Iterations(5);

// Each iteration is one h2load run of kRequests over 10 connections (TLS handshakes included,
// as few as a browser makes); the counter is the server's CPU per request.
void BM_LoginPageServed(benchmark::State& state) {
  constexpr int kRequests = 60'000;
  static BenchPanel panel("login-served-bench");
  httpd::httptest::TestServer https(panel.srv->Handler());
  std::string cmd = "h2load -n " + std::to_string(kRequests) +
                    " -c 10 -m 4 -t 2 -H 'accept-language: en-US,en;q=0.9' " + https.URL("/login") +
                    " 2>&1";
  double cpu = 0;
  for (auto _ : state) {
    double before = CPUSeconds();
    httpd::httptest::Output out = httpd::httptest::RunCommand(cmd);
    if (out.status != 0 ||
        out.out.find(std::to_string(kRequests) + " succeeded") == std::string::npos) {
      state.SkipWithError(("h2load: " + out.out).c_str());
      break;
    }
    cpu += CPUSeconds() - before;
  }
  state.counters["server_cpu_us_per_request"] =
      cpu * 1e6 / (static_cast<double>(state.iterations()) * kRequests);
}

BENCHMARK(BM_LoginPageServed)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace panel::server
