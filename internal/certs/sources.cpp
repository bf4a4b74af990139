/*
 * Brings in service certificates by several routes and hands them to the pool. Slow or
 * failure-prone work, such as the ACME exchange, key generation and the check of a pasted pair,
 * comes first; then the pool's lock is taken and held to the end of the body, so storing and
 * activating happen as one step. Completing a signing request is the exception, as it needs the
 * lock before its checks, and creating one ends without activation because no certificate exists
 * yet.
 */
#include "internal/certs/sources.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::certs {

// The host stays first. With Host "srv.example.com", Wildcard set and a zone found, the result is
// {"srv.example.com", "*.srv.example.com"}; without a zone the wish is dropped silently and one
// name remains.
std::vector<std::string> Sources::leNames(const LERequest& r) const {
  std::vector<std::string> names{r.Host};
  if (r.Wildcard && findACMEZone(deps.dns, r.Host).Found) names.push_back("*." + r.Host);
  return names;
}

base::Result<void> Sources::svcLECertRun(base::Writer& log, const LERequest& r) {
  if (r.Host.empty()) return base::Err("set the panel hostname first (Settings)");
  auto c = deps.cfg.Get();
  bool staging = c->ACME.Staging;
  if (!deps.client.Installed() || !deps.client.Registered(staging)) {
    return base::Err("Let's Encrypt isn't set up yet — configure the account under Settings first");
  }
  std::vector<std::string> names = leNames(r);
  // Derived from the names and not from r.Wildcard, so a wildcard that was asked for but isn't
  // possible goes through the plain Issue branch.
  bool wildcard = names.size() > 1;
  TRY(log.Write(fmt::format("==> requesting a certificate for: [{}]\n", fmt::join(names, " "))));
  if (wildcard) {
    // The lease must stay a named local: it then lasts through IssueDNS and ends with this block,
    // before the install.
    auto lease = deps.challenges.allowIssue(names, "");
    if (auto e = deps.client.IssueDNS(names, c->ACME.Email, staging, deps.callback(), log); !e) {
      return base::Err(e.error().Wrap("wildcard issuance failed (DNS-01)"));
    }
  } else if (auto e = deps.client.Issue(names, c->ACME.Email, staging, log); !e) {
    return base::Err(e.error().Wrap(fmt::format(
        "issuance failed (is {} pointed at this server and reachable on port 80?)", r.Host)));
  }
  std::string dir = deps.pool.poolDir();
  TRY(base::MkdirAll(dir, 0750));
  model::SiteCert e;
  // The ID is made before the install because the three file names derive from it. The config
  // entry follows after InstallCert succeeds, so a failed install leaves no entry pointing at
  // absent files.
  e.ID = newCertID();
  e.Type = "letsencrypt";
  e.Label = wildcard ? "Let's Encrypt (wildcard)" : "Let's Encrypt";
  e.CertFile = dir + "/" + e.ID + ".crt";
  e.KeyFile = dir + "/" + e.ID + ".key";
  e.ChainFile = dir + "/" + e.ID + ".chain";
  if (auto i = deps.client.InstallCert(r.Host, e.CertFile, e.KeyFile, e.ChainFile, staging,
                                       acme::acmeReloadCmd(acme::ReloadKind::SvcSSL, r.Host),
                                       deps.callback(), log);
      !i) {
    return base::Err(i.error().Wrap("deploy cert"));
  }
  (void)::chmod(e.KeyFile.c_str(), 0600);
  if (!r.AutoRenew) {
    // Removing the registration would also stop renewals for another certificate that depends on
    // the same host, so it's kept in that case.
    if (deps.pool.acmeRelied(r.Host, e.ID)) {
      TRY(log.Write("==> auto-renew disabled, but another certificate for " + r.Host +
                    " renews through the same registration; it stays scheduled\n"));
    } else {
      TRY(log.Write("==> auto-renew disabled; removing from the renewal schedule\n"));
      (void)deps.client.Remove(r.Host, staging, log);
    }
  }
  e.Created = base::Time::Now();
  auto guard = deps.pool.lock();
  TRY(deps.cfg.Update([&](config::Config& cfg) {
    // ServicesTLS is unset until the first certificate is stored.
    if (!cfg.ServicesTLS) cfg.ServicesTLS = model::ServicesTLS{};
    cfg.ServicesTLS->Certs.push_back(e);
  }));
  if (r.Activate) TRY(deps.pool.svcActivate(r.Service, e.ID, log));
  return {};
}

base::Result<void> Sources::svcCSRJob(base::Writer& log, std::string_view host,
                                      std::string_view org, std::string_view country) {
  auto pem = TRY(tlsutil::GenerateCSR({std::string(host)}, org, country));
  auto guard = deps.pool.lock();
  TRY(deps.pool.svcStoreCSR(pem.cert, pem.key));
  TRY(log.Write("==> CSR generated — copy or download it from any service's Settings dialog.\n"));
  return {};
}

// The lock covers lookup, completion and activation, so the entry can't change between them. An
// entry of another type gets the same error as an unknown id.
base::Result<void> Sources::svcCompleteRun(base::Writer& log, std::string_view svc,
                                           std::string_view id, std::string_view cert,
                                           std::string_view chain) {
  auto guard = deps.pool.lock();
  auto e = deps.pool.find(id);
  if (!e || e->Type != "csr") return base::Err("pending CSR not found");
  // Tests that the key is readable before the pasted text is considered; svcCompleteCSR is given
  // the id, not this content.
  auto key = base::ReadFile(e->KeyFile);
  if (!key) return base::Err("CSR key missing");
  if (base::TrimSpace(cert).empty()) return base::Err("paste the issued certificate");
  TRY(deps.pool.svcCompleteCSR(log, id, cert, chain));
  return deps.pool.svcActivate(svc, id, log);
}

base::Result<void> Sources::svcSelfSignedJob(base::Writer& log, std::string_view host,
                                             std::string_view svc) {
  auto pem = TRY(tlsutil::GenerateSelfSigned({std::string(host)}));
  auto guard = deps.pool.lock();
  auto e = TRY(deps.pool.svcStoreCert("selfsigned", "Self-signed", pem.cert, pem.key, ""));
  return deps.pool.svcActivate(svc, e.ID, log);
}

base::Result<void> Sources::svcCustomJob(base::Writer& log, std::string_view cert,
                                         std::string_view key, std::string_view chain,
                                         std::string_view svc) {
  // Trimming serves this test alone; the texts are validated and stored as they were pasted.
  if (base::TrimSpace(cert).empty() || base::TrimSpace(key).empty()) {
    return base::Err("both a certificate and a private key are required");
  }
  TRY(tlsutil::ValidatePair(cert, key));
  auto guard = deps.pool.lock();
  auto e = TRY(deps.pool.svcStoreCert("custom", "Custom certificate", cert, key, chain));
  return deps.pool.svcActivate(svc, e.ID, log);
}

}  // namespace panel::certs
