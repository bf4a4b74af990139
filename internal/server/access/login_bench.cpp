// Server CPU of the sign-in page, the page every visitor without a session gets: the whole
// handler chain from the panel's own handler, over a panel built by New on a temporary root;
// and the same page served over HTTPS as the panel serves it, to h2load (which must be
// installed), with the process's CPU time per request.
//
//   build/internal/server/server_bench --benchmark_filter=LoginPage

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "internal/httpd/server.h"
#include "internal/server/page_bench_testing.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;
using benchtest::CountingWriter;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);  // h2load is a child: its time is not in here
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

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

// From nothing to the first sign-in page: New over a fresh root (which sets the root up, as a
// first start does) and the first request; wall time, with the CPU time as a counter.
void BM_StartToFirstPage(benchmark::State& state) {
  double cpu = 0;
  std::optional<BenchPanel> panel;
  for (auto _ : state) {
    state.PauseTiming();  // the last panel's shutdown is not part of the start
    panel.reset();
    state.ResumeTiming();
    double before = cpuSeconds();
    panel.emplace("start-bench");
    httpd::Request r;
    r.Method = "GET";
    r.RequestURI = "/login";
    r.URL = *httpd::ParseRequestURI(r.RequestURI);
    r.Host = "panel.test";
    r.RemoteAddr = "192.0.2.50:40000";
    r.TLS = true;
    CountingWriter w;
    panel->srv->Handler()(w, r);
    cpu += cpuSeconds() - before;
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
  std::string cert = panel.root.path() + "/cert.pem", key = panel.root.path() + "/key.pem";
  if (auto made = tlsutil::EnsureSelfSigned(cert, key, "panel.test", {"127.0.0.1"}); !made)
    return state.SkipWithError(made.error().message().c_str());
  httpd::Server https({.Addr = "127.0.0.1:0",
                       .Handler = panel.srv->Handler(),
                       .GetCertificate = tlsutil::ReloadingCert(cert, key)});
  if (auto r = https.Listen(); !r) return state.SkipWithError(r.error().message().c_str());
  std::thread serving([&] { base::Ignore(https.Serve()); });
  std::string cmd = "h2load -n " + std::to_string(kRequests) +
                    " -c 10 -m 4 -t 2 -H 'accept-language: en-US,en;q=0.9' https://" +
                    https.Addr() + "/login 2>&1";
  double cpu = 0;
  for (auto _ : state) {
    double before = cpuSeconds();
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p == nullptr || pclose(p) != 0 ||
        out.find(std::to_string(kRequests) + " succeeded") == std::string::npos) {
      state.SkipWithError(("h2load: " + out).c_str());
      break;
    }
    cpu += cpuSeconds() - before;
  }
  state.counters["server_cpu_us_per_request"] =
      cpu * 1e6 / (static_cast<double>(state.iterations()) * kRequests);
  auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(10));
  base::Ignore(https.Shutdown(ctx));
  serving.join();
}

BENCHMARK(BM_LoginPageServed)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace panel::server
