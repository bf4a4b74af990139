// Cost of the SSL overview and of the certificate inventory over real certificate files: an
// account with 200 sites holding 600 certificates (three per site, one active, every tenth
// reused by the next site) and an inventory of 1,000 entries. CPU time per request.
//
//   build/internal/server/server_bench --benchmark_filter='SSL'

#include <benchmark/benchmark.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/server/certs/ssl.h"
#include "internal/server/page_bench_testing.h"
#include "internal/site/manager.h"
#include "internal/state/state.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;
using benchtest::CountingWriter;

struct CertHost {
  BenchPanel panel;
  Server* srv = panel.srv.get();
  std::string cookie;

  CertHost(const char* name, int sites, int perSite) : panel(name) {
    model::Account a;
    a.Username = "user10000";
    a.UID = a.GID = 10000;
    a.Home = panel.root.path() + "/home/user10000";
    a.Plan = "Default";
    (void)state::Save(*srv->store, "accounts", a.Username, a);
    std::string dir = panel.root.path() + "/certs";
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(a.Home);
    std::string prevFile;
    for (int i = 0; i < sites; ++i) {
      model::Site s;
      s.ID = s.Domain = "site" + std::to_string(i) + ".example.test";
      s.Owner = a.Username;
      s.Root = a.Home + "/www/" + s.Domain;
      s.Backend.Type = "static";
      s.Aliases = {"www." + s.Domain};
      for (int k = 0; k < perSite; ++k) {
        model::SiteCert e;
        e.ID = "c" + std::to_string(i) + "x" + std::to_string(k);
        e.Type = k == 0 ? "letsencrypt" : "custom";
        e.Label = k == 0 ? "Let's Encrypt" : "Custom certificate";
        e.Created = base::Time::FromUnix(1700000000 + i * 100 + k);
        auto pem = *tlsutil::GenerateSelfSigned({s.Domain, "*.example.test"});
        e.CertFile = dir + "/" + e.ID + ".crt";
        e.KeyFile = dir + "/" + e.ID + ".key";
        (void)base::WriteFileAtomic(e.CertFile, pem.cert, 0644);
        (void)base::WriteFileAtomic(e.KeyFile, pem.key, 0600);
        if (k == 2 && i % 10 == 1 && !prevFile.empty()) e.CertFile = prevFile;
        s.TLS.Certs.push_back(e);
      }
      prevFile = s.TLS.Certs[0].CertFile;
      s.TLS.ActiveID = s.TLS.Certs[0].ID;
      s.TLS.Mode = "letsencrypt";
      s.TLS.CertFile = s.TLS.Certs[0].CertFile;
      s.TLS.KeyFile = s.TLS.Certs[0].KeyFile;
      (void)state::Save(*srv->store, site::kKind, s.ID, s);
    }
    cookie = panel.Cookie("user10000", "user");
  }
};

CertHost& overviewHost() {
  static CertHost host("ssl-bench", 200, 3);
  return host;
}
CertHost& inventoryHost() {
  static CertHost host("ssl-inventory-bench", 250, 4);
  return host;
}

void BM_SSLOverview200Sites600Certs(benchmark::State& state) {
  CertHost& host = overviewHost();
  httpd::Handler h = host.srv->Handler();
  for (auto _ : state) {
    httpd::Request r;
    r.Method = "GET";
    r.RequestURI = "/app/ssl";
    r.URL = *httpd::ParseRequestURI(r.RequestURI);
    r.Host = "panel.test";
    r.Header.Add("Cookie", host.cookie);
    CountingWriter w;
    h(w, r);
    if (w.code != 200) state.SkipWithError(("status " + std::to_string(w.code)).c_str());
    benchmark::DoNotOptimize(w.bytes);
  }
}

void BM_SSLUserCerts1000Entries(benchmark::State& state) {
  CertHost& host = inventoryHost();
  size_t rows = 0;
  for (auto _ : state) {
    auto out = host.srv->sslPages->userCerts([](std::string_view k) { return std::string(k); },
                                             "user10000");
    rows = out.size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK(BM_SSLOverview200Sites600Certs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SSLUserCerts1000Entries)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::server
