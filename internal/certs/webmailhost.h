#pragma once
// Certificates of webmail hosts: the setup job of a newly registered host (its address record,
// then its certificate by mode: Let's Encrypt, a pasted pair or the server's default), the
// Let's Encrypt issue for such a host (DNS-01 when a parent zone is managed here, HTTP-01
// otherwise), the verified installation of a pasted pair (also used for the main webmail
// host), the issue for the main webmail host (always DNS-01), and the removal of a host with
// its files and, when nothing else relies on it, its acme.sh registration.
//
//   certs::WebmailHostCerts certs({.cfg = cfg, .dns = dns, .client = acme, ...});
//   TRY(certs.applyWebmailHost(record, certPEM, keyPEM, jobLog));  // "Webmail host <host>"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/acme/acme.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/certs/challenge.h"
#include "internal/model/mail.h"

namespace panel::config {
class Store;
}

namespace panel::certs {

// The reload command stored with an installed webmail certificate.
inline constexpr std::string_view kWebmailReloadCmd =
    "/bin/systemctl reload nginx || /bin/systemctl reload apache2 || true";

// Whether a parent name of host (never host itself) is a managed zone.
bool zoneManagedFor(const dns::Manager& dns, std::string_view host);

// Verifies the pasted pair (the key belongs to the first certificate, which covers host by the
// usual host-name rules; validity dates play no part) and writes it: the certificate 0644, the
// key 0600, their directory 0750. Nothing is written when a check fails.
base::Result<void> installOwnWebmailCert(std::string_view host, std::string_view certPEM,
                                         std::string_view keyPEM, const std::string& certPath,
                                         const std::string& keyPath, base::Writer& log);

struct WebmailHostCertsDeps {
  config::Store& cfg;
  const dns::Manager& dns;
  acme::Client& client;
  Challenges& challenges;
  // The DNS callback's URL and the process's token.
  std::function<acme::Callback()> callback;
  // Publishes the host's A record in its owner's zone.
  std::function<base::Result<void>(const model::WebmailHost&, base::Writer& log)> publishDNS;
  // Takes the A record publishDNS made out of the zone again, for a host that is removed.
  std::function<base::Result<void>(const model::WebmailHost&, base::Writer& log)> withdrawDNS;
  std::function<base::Result<void>(base::Writer& log)> applyWeb;
  // The host's certificate and key paths (the chain lies beside the certificate, ".chain" for
  // ".crt").
  std::function<std::pair<std::string, std::string>(std::string_view host)> certPaths;
  // Loads and deletes the host's record (kind "webmailhosts").
  std::function<base::Result<model::WebmailHost>(std::string_view host)> loadRecord;
  std::function<base::Result<void>(std::string_view host)> deleteRecord;
  // Whether another certificate (a site's, a service's) renews through acme.sh's registration
  // of host; absent: none does.
  std::function<bool(std::string_view host)> acmeRelied = {};
};

class WebmailHostCerts {
 public:
  explicit WebmailHostCerts(WebmailHostCertsDeps d) : deps(std::move(d)) {}

  // Job body of "Webmail host <host>".
  base::Result<void> applyWebmailHost(const model::WebmailHost& rec, const std::string& certPEM,
                                      const std::string& keyPEM, base::Writer& log);
  // Issues for one registered host; owner is the record's ("admin": the administrator).
  base::Result<void> issueWebmailHostLE(std::string_view host, std::string_view owner,
                                        const std::string& certPath, const std::string& keyPath,
                                        base::Writer& log);
  // The main webmail host: kept when both files exist, else issued through DNS-01.
  base::Result<void> issueHostCert(const std::string& host, const std::string& certPath,
                                   const std::string& keyPath, const std::string& chainPath,
                                   base::Writer& log);
  // Job body of "Remove webmail host <host>".
  base::Result<void> removeWebmailHostFull(std::string_view host, base::Writer& log);

 private:
  WebmailHostCertsDeps deps;
};

}  // namespace panel::certs
