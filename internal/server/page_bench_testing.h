#pragma once
// What the page benchmarks share: a panel built by New on a temporary root, and a response
// writer that counts the answer's bytes and keeps nothing.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/server/server.h"

namespace panel::server::benchtest {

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

// A set-up panel on its own temporary root.
struct BenchPanel {
  base::TempDir root;
  std::unique_ptr<Server> srv;

  explicit BenchPanel(const char* name) : root(name) {
    auto cfg = config::Load(root.path());
    cfg->Setup.Complete = true;
    cfg->Panel.IPs = {"192.0.2.10"};
    srv = std::move(*New(std::move(*cfg)));
  }
  // Waits until records saved now have settled: state::DecodedRecords reads a record changed
  // within the last second again on every request, while a running host's records are older.
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); }
  // The Cookie header value of a fresh session of user.
  std::string Cookie(std::string_view user, std::string_view role) {
    CountingWriter w;
    srv->sessions->Create(w, user, role);
    std::string set = w.header.Get("Set-Cookie");
    return set.substr(0, set.find(';'));
  }
};

// One request's header lines beyond the method, path and host.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Serves target from h over HTTPS (TLS, HTTP/2) in httpd's server, and the same answer's bytes
// as a static file from nginx (one process, the same certificate and protocol), to the same
// h2load client pinned to a core of its own; each iteration is one run against each, in turn.
// The counters are each server's CPU time (user and system) per request and their ratio.
// Needs nginx and h2load installed.
void ServedBesideNginx(benchmark::State& state, const httpd::Handler& h, std::string_view target,
                       const Headers& headers);

}  // namespace panel::server::benchtest
