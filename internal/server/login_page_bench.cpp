// Server CPU of the sign-in page, the page every visitor without a session gets: the whole
// handler chain from the panel's own handler, over a panel built by New on a temporary root.
//
//   build/internal/server/server_bench --benchmark_filter=LoginPage

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/server/server.h"

namespace panel::server {
namespace {

// Counts the bytes of the answer and keeps nothing.
class LoginCountingWriter : public httpd::ResponseWriter {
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
  httpd::Header header;
  int code = 0;
  size_t bytes = 0;
};

void BM_LoginPage(benchmark::State& state) {
  static base::TempDir root{"login-bench"};
  static std::unique_ptr<Server> srv = [] {
    auto cfg = config::Load(root.path());
    cfg->Setup.Complete = true;
    cfg->Panel.IPs = {"192.0.2.10"};
    return std::move(*New(std::move(*cfg)));
  }();
  httpd::Handler h = srv->Handler();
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
    LoginCountingWriter w;
    h(w, r);
    if (w.code != 200) state.SkipWithError(("status " + std::to_string(w.code)).c_str());
    bytes = w.bytes;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_LoginPage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace panel::server
