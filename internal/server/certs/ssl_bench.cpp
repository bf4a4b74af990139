// Cost of the SSL overview and of the certificate inventory over real certificate files: an
// account with 200 sites holding 600 certificates (three per site, one active, every tenth
// reused by the next site) and an inventory of 1,000 entries. CPU time per request.
//
//   build/internal/server/server_bench --benchmark_filter='SSL'

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/server/certs/ssl.h"
#include "internal/server/page_bench_testing.h"
#include "internal/site/manager.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

using benchtest::BenchPanel;
using benchtest::CountingWriter;

// A certificate for name and a wildcard, signed by key: distinct per serial, and quick to make
// in numbers (no key generation per certificate).
std::string quickCert(EVP_PKEY* key, const std::string& name, long serial) {
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extension added
  // below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Both offsets are seconds from now: the certificate began an hour ago, so it is already valid
  // when a page shows it, and it ends in 90 days.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 90L * 86400);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Issuer equals subject and the signing key is the certificate's own, so the result is
  // self-signed. n points into x and must not be freed separately.
  X509_set_issuer_name(x, n);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // For site0.example.test this gives DNS:site0.example.test,DNS:*.example.test.
  std::string san = "DNS:" + name + ",DNS:*.example.test";
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  // X509_add_ext stores a copy, so ext still has to be freed here.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_set_pubkey(x, key);
  // Signing comes last because the signature covers the fields set above; changing one afterwards
  // would invalidate it.
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(x);
  return out;
}

// A panel holding one account with its sites and certificate files, plus a cookie to ask as that
// user. panel must stay the first member because srv is initialised from it.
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
    // One key signs every certificate and its PEM text goes into each key file, so an entry whose
    // CertFile is swapped below still has a matching key.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    BIO* kb = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* kd = nullptr;
    long kl = BIO_get_mem_data(kb, &kd);
    std::string keyPEM(kd, static_cast<size_t>(kl));
    BIO_free(kb);
    long serial = 1;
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
        // Site 3, entry 2 gets 1700000302; the times stay distinct as long as a site has at most
        // 100 entries.
        e.Created = base::Time::FromUnix(1700000000 + i * 100 + k);
        e.CertFile = dir + "/" + e.ID + ".crt";
        e.KeyFile = dir + "/" + e.ID + ".key";
        (void)base::WriteFileAtomic(e.CertFile, quickCert(key, s.Domain, serial++), 0644);
        (void)base::WriteFileAtomic(e.KeyFile, keyPEM, 0600);
        // Sites 1, 11, 21 and so on point their third entry at the first certificate of the site
        // before: c1x2 uses c0x0.crt. With 200 sites that is 20 shared files, so the 600 entries
        // name 580 distinct ones.
        if (k == 2 && i % 10 == 1 && !prevFile.empty()) e.CertFile = prevFile;
        s.TLS.Certs.push_back(e);
      }
      // Set after the entry loop, so that the loop still sees the previous site's file.
      prevFile = s.TLS.Certs[0].CertFile;
      s.TLS.ActiveID = s.TLS.Certs[0].ID;
      s.TLS.Mode = "letsencrypt";
      s.TLS.CertFile = s.TLS.Certs[0].CertFile;
      s.TLS.KeyFile = s.TLS.Certs[0].KeyFile;
      (void)state::Save(*srv->store, site::kKind, s.ID, s);
    }
    EVP_PKEY_free(key);
    cookie = panel.Cookie("user10000", "user");
  }
};

// Built on the first call and kept for the whole process, so repeated runs share the files. The
// benchmark fetches it before its timed loop, which keeps the setup out of the result.
CertHost& overviewHost() {
  static CertHost host("ssl-bench", 200, 3);
  return host;
}
// 250 sites with four entries each make 1,000; 25 of them reuse a neighbour's file, leaving 975
// distinct certificate files.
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
    // Any other status would mean timing an error answer instead of the overview.
    if (w.code != 200) state.SkipWithError(("status " + std::to_string(w.code)).c_str());
    benchmark::DoNotOptimize(w.bytes);
  }
}

void BM_SSLUserCerts1000Entries(benchmark::State& state) {
  CertHost& host = inventoryHost();
  size_t rows = 0;
  for (auto _ : state) {
    // The translator returns the key itself, which keeps text lookup out of the measurement.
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
