/*
 * Runs acme.sh's renewal sweep on a timer and hands renewed certificates to mail, the service pool
 * and the web servers. The loop calls one pass after another; a pass sweeps, redeploys only if
 * something was renewed, then records its outcome. That outcome is shared with readers on other
 * threads through the mutex in renewState. The remaining functions find the leaf file in acme.sh's
 * directories and read its expiry.
 */
#include "internal/certs/renewal.h"

#include <algorithm>
#include <filesystem>

#include "internal/base/file.h"
#include "internal/certs/pasted.h"
#include "internal/system/system.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::certs {

renewState::Snapshot renewState::snapshot() const {
  std::scoped_lock l(mu);
  return s;
}

Renewal::Renewal(RenewalDeps d) : deps(std::move(d)) {
  if (!deps.now) deps.now = [] { return base::Time::Now(); };
  if (!deps.wait) {
    deps.wait = [](std::chrono::nanoseconds d, std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock l(mu);
      // The predicate stays false, so the wait ends only by timeout or stop. The second check
      // catches a stop that arrives together with the timeout.
      return !cv.wait_for(l, st, d, [] { return false; }) && !st.stop_requested();
    };
  }
}

void reloadWebServers() {
  for (const char* unit : {"nginx", "apache2", "haproxy"}) {
    (void)system::RunOutput("systemctl", {"reload", unit});
  }
}

void Renewal::runRenewal() {
  if (!deps.client.Installed()) return;
  {
    // The lock is released before the sweep, so snapshot() does not block while acme.sh runs.
    std::scoped_lock l(renew.mu);
    renew.s.Running = true;
  }
  acme::Client::Sweep sweep;
  {
    // The lease lives only in this block: it covers the sweep and ends before the redeploy.
    auto lease = deps.challenges.allowSweep();
    base::NullWriter discard;
    sweep = deps.client.RenewDue(deps.callback ? deps.callback() : acme::Callback{}, discard);
  }
  if (sweep.Renewed) {
    if (deps.applyMail) deps.applyMail();
    base::NullWriter discard;
    deps.pool.redeployServiceCerts(discard);
    if (deps.reloadWeb) deps.reloadWeb();
  }
  {
    std::scoped_lock l(renew.mu);
    renew.s.LastCheck = deps.now();
    renew.s.Renewed = sweep.Renewed;
    renew.s.Err = sweep.Err ? "" : sweep.Err.error().message();
    renew.s.Failed = sweep.Failed;
    renew.s.Running = false;
  }
  if (deps.healthChecks) deps.healthChecks();
}

void Renewal::renewalLoop(std::chrono::nanoseconds period, std::stop_token st) {
  deps.client.UninstallCron();
  if (!deps.wait(std::chrono::seconds(90), st)) return;
  runRenewal();
  while (deps.wait(period, st)) runRenewal();
}

std::string certLeafPath(const std::string& dir, const std::string& name) {
  std::string full = dir + "/fullchain.cer";
  if (base::Exists(full)) return full;
  std::string n = name;
  // "b.test_ecc" loses its last 4 characters and gives "b.test.cer".
  if (n.ends_with("_ecc")) n.resize(n.size() - 4);
  std::string leaf = dir + "/" + n + ".cer";
  if (base::Exists(leaf)) return leaf;
  return "";
}

std::optional<std::string> leafCert(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  for (const PEMBlock& b : pemBlocks(*text)) {
    if (b.type == "CERTIFICATE" && tlsutil::CertInfo(b.text)) return b.text;
  }
  return std::nullopt;
}

std::optional<base::Time> certNotAfter(const std::string& path) {
  auto pem = leafCert(path);
  if (!pem) return std::nullopt;
  auto info = tlsutil::CertInfo(*pem);
  if (!info) return std::nullopt;
  return info->NotAfter;
}

Expiry soonestCertExpiry(const std::string& certHome) {
  Expiry out;
  std::error_code ec;
  std::vector<std::string> names;
  // A missing directory sets ec and yields no entries, so Count stays 0.
  for (const auto& d : std::filesystem::directory_iterator(certHome, ec)) {
    if (d.is_directory(ec)) names.push_back(d.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string leaf = certLeafPath(certHome + "/" + n, n);
    if (leaf.empty()) continue;
    auto t = certNotAfter(leaf);
    if (!t) continue;
    // The first expiry is taken unconditionally, because Soonest has no meaningful value while
    // Count is 0.
    if (out.Count == 0 || *t < out.Soonest) out.Soonest = *t;
    ++out.Count;
  }
  return out;
}

}  // namespace panel::certs
