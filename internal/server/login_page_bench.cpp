// Server CPU of the sign-in page, the page every visitor without a session gets: the whole
// handler chain from the panel's own handler, over a panel built by New on a temporary root.
//
//   build/internal/server/server_bench --benchmark_filter=LoginPage

#include <benchmark/benchmark.h>

#include <string>

#include "internal/server/page_bench_testing.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;
using benchtest::CountingWriter;

void BM_LoginPage(benchmark::State& state) {
  static BenchPanel panel("login-bench");
  httpd::Handler h = panel.srv->Handler();
  size_t bytes = 0;
  for (auto _ : state) {
    httpd::Request r;
    r.Method = "GET";
    r.RequestURI = "/login";
    r.URL = *httpd::ParseRequestURI(r.RequestURI);
    r.Host = "panel.test";
    r.RemoteAddr = "192.0.2.50:40000";
    r.TLS = true;
    r.Header.Add("Accept-Language", "en-US,en;q=0.9");
    CountingWriter w;
    h(w, r);
    if (w.code != 200) state.SkipWithError(("status " + std::to_string(w.code)).c_str());
    bytes = w.bytes;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_LoginPage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace panel::server
