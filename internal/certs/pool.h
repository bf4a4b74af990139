#pragma once
// The service certificate pool: the certificates of the panel's own listener, of the host name
// the web server presents by default, of FTP over TLS and of the mail server, kept as one list
// of entries (section "services_tls" of the configuration file, files under
// etc/tls/services/pool) with one active entry per service. The pool stores, edits and deletes
// entries, deploys an active one to its service and falls back when it is taken away.
//
// svcCertMu serialises all work on the pool; every caller takes it (lock()) around its work,
// except activeHostnameCert, which takes it itself. acme.sh never runs under it: an issuance
// holds it only to store and activate, so a web rebuild waiting in activeHostnameCert never
// waits for a CA.
//
//   auto guard = pool.lock();
//   auto e = TRY(pool.svcStoreCert("selfsigned", "Self-signed", pem.cert, pem.key, ""));
//   TRY(pool.svcActivate("all", e.ID, log));

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/model/cert.h"

namespace panel::certs {

// The four service targets, in their order.
inline constexpr const char* panelServices[] = {"panel", "hostname", "ftp", "mail"};

struct PoolDeps {
  config::Store& cfg;
  // The FTP and mail configuration applies, which use the section keys the pool writes.
  std::function<base::Result<void>(base::Writer&)> ftpApply;
  std::function<base::Result<void>(base::Writer&)> mailApply;
  // Whether the service's daemon exists ("ftp", "mail"); other targets always count as there.
  std::function<bool(std::string_view)> svcCertInstalled;
  // "systemctl reload" of the web servers, results ignored.
  std::function<void()> reloadWeb;
  // Stops acme.sh renewing a host name ("Remove"), result ignored.
  std::function<void(const std::string& host, bool staging)> acmeRemove;
  // Whether a Let's Encrypt certificate outside the pool (a site's, a mail domain's, a webmail
  // host's) relies on acme.sh's registration of the name; unset: none does.
  std::function<bool(const std::string& host)> acmeInUse;
};

class Pool {
 public:
  explicit Pool(PoolDeps d) : deps(std::move(d)) {}

  // svcCertMu.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(svcCertMu); }

  static std::vector<std::string> targetsOf(std::string_view service);
  // The current record; an absent one reads as empty.
  model::ServicesTLS svcPoolRead() const;
  std::string poolDir() const;
  static int poolCertIndex(const model::ServicesTLS& rec, std::string_view id);
  std::optional<model::SiteCert> find(std::string_view id) const;

  base::Result<model::SiteCert> svcStoreCert(std::string_view type, std::string_view label,
                                             std::string_view certPEM, std::string_view keyPEM,
                                             std::string_view chainPEM);
  // Stores a pending signing request: its PEM and its key.
  base::Result<model::SiteCert> svcStoreCSR(std::string_view csrPEM, std::string_view keyPEM);
  base::Result<void> svcActivate(std::string_view target, std::string_view id, base::Writer& log);
  base::Result<void> svcDeactivate(std::string_view target, base::Writer& log);
  base::Result<void> applyPanelCert(base::Writer& log, const model::SiteCert& e);
  base::Result<void> applyServiceCert(std::string_view target, base::Writer& log,
                                      const model::SiteCert& e);
  base::Result<void> applyPanelSelfSigned(base::Writer& log);
  base::Result<void> reapplyCert(std::string_view id, base::Writer& log);
  base::Result<void> svcSaveRun(base::Writer& log, std::string_view id, std::string_view certPEM,
                                std::string_view keyPEM, std::string_view chainPEM);
  // Turns a pending signing request into a "custom" entry with the signed certificate.
  base::Result<void> svcCompleteCSR(base::Writer& log, std::string_view id,
                                    std::string_view certPEM, std::string_view chainPEM);
  base::Result<void> svcDeleteRun(base::Writer& log, std::string_view host, std::string_view id);
  static std::string commonActive(const model::ServicesTLS& rec);
  // Whether acme.sh's registration of host serves a Let's Encrypt entry other than the one
  // with the ID except (pool entries are all for the host name) or one outside the pool.
  bool acmeRelied(std::string_view host, std::string_view except) const;
  // The host name's active certificate and key, when its file exists; takes svcCertMu.
  std::optional<std::pair<std::string, std::string>> activeHostnameCert();
  // Re-applies every active service certificate (after a renewal); takes svcCertMu. Errors of
  // the single steps are dropped, their progress lines go to w.
  void redeployServiceCerts(base::Writer& w);

 private:
  // One target's share of deploying an entry: the change of the configuration that points the
  // service at the entry's files, the line for the log, and the service's apply.
  struct Deploy {
    std::function<void(config::Config&)> conf = {};
    std::string note = {};
    std::function<base::Result<void>(base::Writer&)> apply = {};
  };
  // Writes the entry's files for target (the panel's certificate and key; the ".full" file of
  // the others) and returns its share.
  base::Result<Deploy> stage(std::string_view target, const model::SiteCert& e);
  // Saves record's change of the pool and the deploys' changes in one change of the
  // configuration, then writes their lines and runs every apply, failing with the first error.
  base::Result<void> commit(const std::vector<Deploy>& deploys, base::Writer& log,
                            const std::function<void(model::ServicesTLS&)>& record = {});
  base::Result<void> update(const std::function<void(model::ServicesTLS&, config::Config&)>& f);
  PoolDeps deps;
  std::mutex svcCertMu;
};

// A new certificate ID: the current time in nanoseconds, base 36.
std::string newCertID();

}  // namespace panel::certs
