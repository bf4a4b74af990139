/*
 * Sets up, renews the files of and removes webmail host certificates, with acme.sh doing the
 * issuing and callbacks supplying records, paths, DNS changes and web rebuilds. Host names are
 * first brought to one canonical form, so that issue, install and removal agree on the name. Setup
 * treats DNS and Let's Encrypt failures as log lines and carries on, while a rejected pasted pair
 * stops the job. Both setup and removal end by applying the web configuration, which has to come
 * after the files have changed.
 */
#include "internal/certs/webmailhost.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/dns/manager.h"
#include "internal/tlsutil/tlsutil.h"

namespace panel::certs {
namespace {

// stat follows symbolic links, so a link to a regular file counts; a missing path, a dangling link
// or a directory doesn't.
bool wmRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "certs/a.crt" gives "certs", and a bare "a.crt" gives ".", the current directory.
std::string wmDirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// "mail.crt" gives "mail.chain", while "mail.pem" gives "mail.pem.chain". Issue and removal both
// use this rule, so they must keep sharing it for removal to find the file.
std::string wmChainPathOf(const std::string& certPath) {
  if (certPath.ends_with(".crt")) return certPath.substr(0, certPath.size() - 4) + ".chain";
  return certPath + ".chain";
}

// " Mail.Example.com. " becomes "mail.example.com"; one trailing dot is dropped. The cast to
// unsigned char is needed because tolower is undefined for negative char values.
std::string wmCanonical(std::string_view host) {
  std::string h(base::TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

// A failed log write is ignored here, so it can't abort a job halfway through its changes.
void wmLogf(base::Writer& log, const std::string& text) { base::Ignore(log.Write(text)); }

}  // namespace

bool zoneManagedFor(const dns::Manager& dns, std::string_view hostIn) {
  std::string host = wmCanonical(hostIn);
  // Drops one leading label per round: "mail.a.example.com" tries "a.example.com", "example.com"
  // and then "com", stopping at the first zone found. A name without a dot yields false.
  for (size_t dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1)) {
    if (findACMEZone(dns, host.substr(dot + 1)).Found) return true;
  }
  return false;
}

base::Result<void> installOwnWebmailCert(std::string_view host, std::string_view certIn,
                                         std::string_view keyIn, const std::string& certPath,
                                         const std::string& keyPath, base::Writer& log) {
  // These views point into the caller's texts. Trimming also removes the final newline, which is
  // put back when the files are written.
  std::string_view cert = base::TrimSpace(certIn), key = base::TrimSpace(keyIn);
  if (cert.empty() || key.empty()) {
    return base::Err("paste both the certificate (with any chain) and the private key");
  }
  if (auto r = tlsutil::ValidatePair(cert, key); !r) {
    return base::Err(r.error().Wrap("the certificate and key don't match or aren't valid PEM"));
  }
  // The parsed details aren't used; the call is there to reject a certificate that can't be read,
  // with its own message.
  if (auto r = tlsutil::CertInfo(cert); !r) {
    return base::Err(r.error().Wrap("couldn't read the certificate"));
  }
  std::string h = wmCanonical(host);
  if (auto r = tlsutil::CertCoversHost(cert, h); !r) {
    return base::Err(r.error().Wrap(fmt::format("this certificate doesn't cover {}", h)));
  }
  TRY(base::MkdirAll(wmDirOf(certPath), 0750));
  TRY(base::WriteFileAtomic(certPath, std::string(cert) + "\n", 0644));
  TRY(base::WriteFileAtomic(keyPath, std::string(key) + "\n", 0600));
  wmLogf(log, fmt::format("==> installed your certificate for {}\n", h));
  return {};
}

base::Result<void> WebmailHostCerts::applyWebmailHost(const model::WebmailHost& rec,
                                                      const std::string& certPEM,
                                                      const std::string& keyPEM,
                                                      base::Writer& log) {
  // Not fatal, since the zone may be hosted elsewhere; the log then names the address record to
  // create by hand.
  if (auto r = deps.publishDNS(rec, log); !r) {
    wmLogf(log, fmt::format("!! DNS for {}: {} (point {} A → {} at your DNS host)\n", rec.Host,
                            r.error().message(), rec.Host, deps.cfg.Get()->Panel.MainIP));
  }
  auto [cert, key] = deps.certPaths(rec.Host);
  if (rec.CertMode == "own") {
    // A refused pair returns here, before the final applyWeb, so the web configuration isn't
    // rebuilt.
    TRY(installOwnWebmailCert(rec.Host, certPEM, keyPEM, cert, key, log));
  } else if (rec.CertMode == "default") {
    ::unlink(cert.c_str());
    ::unlink(key.c_str());
  } else if (rec.CertMode == "le") {
    // The web server has to answer for the new host before an HTTP-01 check can reach it. The
    // applyWeb at the end runs again because the certificate files may exist by then.
    TRY(deps.applyWeb(log));
    // The host stays registered when issuing fails, and the job still goes on to applyWeb.
    if (auto r = issueWebmailHostLE(rec.Host, rec.Owner, cert, key, log); !r) {
      wmLogf(log, fmt::format("!! Let's Encrypt for {}: {} (using the default cert for now — retry "
                              "once DNS/port 80 are ready)\n",
                              rec.Host, r.error().message()));
    }
  }
  return deps.applyWeb(log);
}

base::Result<void> WebmailHostCerts::issueWebmailHostLE(std::string_view hostIn,
                                                        std::string_view owner,
                                                        const std::string& certPath,
                                                        const std::string& keyPath,
                                                        base::Writer& log) {
  auto c = deps.cfg.Get();
  bool staging = c->ACME.Staging;
  if (!deps.client.Installed() || !deps.client.Registered(staging)) {
    return base::Err("Let's Encrypt isn't set up yet (Settings → Let's Encrypt)");
  }
  // The same spelling goes to the challenge lease, the order and the install.
  std::string host = wmCanonical(hostIn);
  TRY(base::MkdirAll(wmDirOf(certPath), 0750));
  std::string chain = wmChainPathOf(certPath);
  // DNS-01 doesn't need the host to be reachable on port 80, so it's preferred whenever a parent
  // zone is managed here.
  if (zoneManagedFor(deps.dns, host)) {
    wmLogf(log, fmt::format("==> issuing certificate for {} (DNS-01)\n", host));
    // The callback writes only into zones of the host's owner.
    auto lease = deps.challenges.allowIssue({host}, owner == "admin" ? "" : std::string(owner));
    TRY(deps.client.IssueDNS({host}, c->ACME.Email, staging, deps.callback(), log));
  } else {
    wmLogf(log, fmt::format("==> issuing certificate for {} (HTTP-01 — {} must resolve here and be "
                            "reachable on port 80)\n",
                            host, host));
    TRY(deps.client.Issue({host}, c->ACME.Email, staging, log));
  }
  TRY(deps.client.InstallCert(host, certPath, keyPath, chain, staging, kWebmailReloadCmd,
                              deps.callback(), log));
  (void)::chmod(keyPath.c_str(), 0600);
  return {};
}

base::Result<void> WebmailHostCerts::issueHostCert(const std::string& hostIn,
                                                   const std::string& certPath,
                                                   const std::string& keyPath,
                                                   const std::string& chainPath,
                                                   base::Writer& log) {
  std::string host = wmCanonical(hostIn);
  // Checked ahead of the account, so an existing pair is accepted even where Let's Encrypt isn't
  // set up. Presence alone counts: if either file is missing, a new certificate is issued.
  if (wmRegularFile(certPath) && wmRegularFile(keyPath)) {
    wmLogf(log, fmt::format("==> cert for {} already present\n", host));
    return {};
  }
  auto c = deps.cfg.Get();
  bool staging = c->ACME.Staging;
  if (!deps.client.Installed() || !deps.client.Registered(staging)) {
    return base::Err("Let's Encrypt not set up (Settings)");
  }
  TRY(base::MkdirAll(wmDirOf(certPath), 0755));
  wmLogf(log, fmt::format("==> issuing certificate for {} (DNS-01)\n", host));
  {
    // The inner braces end the lease as soon as the issue is done, before the install.
    auto lease = deps.challenges.allowIssue({host}, "");
    TRY(deps.client.IssueDNS({host}, c->ACME.Email, staging, deps.callback(), log));
  }
  TRY(deps.client.InstallCert(host, certPath, keyPath, chainPath, staging, kWebmailReloadCmd,
                              deps.callback(), log));
  (void)::chmod(keyPath.c_str(), 0600);
  return {};
}

base::Result<void> WebmailHostCerts::removeWebmailHostFull(std::string_view hostIn,
                                                           base::Writer& log) {
  std::string host = wmCanonical(hostIn);
  // Read before deleteRecord, because the DNS and renewal steps below still need its data. If
  // loading fails, the files and record are still removed, but those two steps are skipped.
  auto rec = deps.loadRecord(host);
  auto [cert, key] = deps.certPaths(host);
  ::unlink(cert.c_str());
  ::unlink(key.c_str());
  ::unlink(wmChainPathOf(cert).c_str());
  // A failure here ends the job with the files already unlinked, and with DNS and the acme.sh
  // registration untouched.
  TRY(deps.deleteRecord(host));
  // The name would go on pointing at the web front, which no longer answers for it.
  if (rec && deps.withdrawDNS) {
    if (auto r = deps.withdrawDNS(*rec, log); !r)
      wmLogf(log, fmt::format("!! DNS for {}: {}\n", host, r.error().message()));
  }
  // Renewals of a host that is gone would write its files again.
  bool le = rec && rec->CertMode != "own" && rec->CertMode != "default";
  // Any mode besides "own" and "default" counts as Let's Encrypt. Without an acmeRelied callback
  // the registration is removed; with one, it stays while another certificate renews through it.
  if (le && deps.client.Installed() && !(deps.acmeRelied && deps.acmeRelied(host))) {
    bool staging = deps.cfg.Get()->ACME.Staging;
    if (auto r = deps.client.Remove(host, staging, log); !r) {
      wmLogf(log, fmt::format("!! acme.sh remove {}: {}\n", host, r.error().message()));
    }
  }
  wmLogf(log, fmt::format("==> removed webmail host {}\n", host));
  // Runs after the record is gone, so the rebuilt configuration no longer includes the host.
  return deps.applyWeb(log);
}

}  // namespace panel::certs
