#pragma once
// Certificates of a mail domain served under a host name of its own (mode "own"): a pasted
// pair, a Let's Encrypt certificate through DNS-01, a signing request and the certificate a CA
// issued for it, the removal of the assignment, and the site certificates of the owner that
// could serve the own host. The mail daemons read these files as root, so they live in the
// root-owned tree (mailCertDir: directory root:<group> 0750, keys root:<group> 0640,
// certificates, chains and requests 0644), never in the home, and acme.sh installs straight
// there. Refusals come back as catalog keys for the page to translate; assigning the files to
// the record and applying mail is the caller's (setMailCertForDomain), except in the Let's
// Encrypt job, which calls it through its deps.
//
//   certs::MailDomainCerts mc({.cfg = cfg, .client = acme, .siteCerts = sc, ...});
//   auto paths = mc.mailCertUpload("alice", false, "example.com", crt, key, "");
//   if (paths) page.setMailCertForDomain(T, "example.com", paths->Cert, paths->Key, ...);

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "internal/acme/acme.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/certs/challenge.h"
#include "internal/certs/sitecerts.h"
#include "internal/config/config.h"
#include "internal/dns/manager.h"
#include "internal/model/mail.h"
#include "internal/model/site.h"

namespace panel::certs {

// The administrator's pseudo-owner of mail domains.
inline constexpr std::string_view kMailAdmin = "admin";

// The certificate directory of a mail domain: /etc/panel/accounts/<owner>/mail-ssl/<domain>,
// for the administrator root + "/etc/tls/mail/<domain>".
std::string mailCertDir(std::string_view root, std::string_view owner, std::string_view domain);

// A text for the page: a catalog key with its arguments (name, value, name, value, ...), or a
// text of its own when Key is empty.
struct MailCertMsg {
  std::string Key;
  std::vector<std::string> Args;
  std::string Text;
};
template <class T>
using MailCertResult = tl::expected<T, MailCertMsg>;

// The files of a stored pair; Chain is empty without a chain.
struct MailCertPaths {
  std::string Cert, Key, Chain;
};

// A site certificate that can serve an own mail host.
struct MailCertOption {
  std::string SiteID, SiteDomain, CertID, Label, Expires;
  std::vector<std::string> Hostnames;
};

struct MailDomainCertsDeps {
  const config::Store& cfg;
  acme::Client& client;
  const dns::Manager& dns;
  Challenges& challenges;
  std::function<acme::Callback()> callback;
  // The owner's sites, homes and the reading of their files below the homes.
  const SiteCerts& siteCerts;
  std::function<std::optional<model::MailDomain>(std::string_view domain)> loadDomain;
  std::function<base::Result<void>(const model::MailDomain&)> saveDomain;
  // The group of an account; the administrator's files are root's.
  std::function<base::Result<int64_t>(const std::string& user)> groupOf;
  // Assigns the files to the domain and applies mail; empty when done, else why not.
  std::function<std::string(std::string_view domain, const MailCertPaths&, std::string_view label)>
      setForDomain;
  std::function<base::Result<void>(base::Writer& log)> applyMail;
  // The certificate directory; mailCertDir under the configuration's root when unset.
  std::function<std::string(std::string_view owner, std::string_view domain)> certDir = {};
};

class MailDomainCerts {
 public:
  explicit MailDomainCerts(MailDomainCertsDeps d) : deps(std::move(d)) {}

  // The domain's record when it is in mode "own" and (for an account user) owner's.
  MailCertResult<model::MailDomain> mailCertOwnMode(std::string_view owner, bool isAdmin,
                                                    std::string_view domain) const;
  // Writes the pair (and the chain, or removes an old one) into the domain's directory.
  base::Result<MailCertPaths> mailCertStore(std::string_view owner, std::string_view domain,
                                            std::string_view certPEM, std::string_view keyPEM,
                                            std::string_view chainPEM) const;

  // The checks and the storing of "cert-upload"; the caller assigns the files.
  MailCertResult<MailCertPaths> mailCertUpload(std::string_view owner, bool isAdmin,
                                               std::string_view domain, std::string_view certPEM,
                                               std::string_view keyPEM,
                                               std::string_view chainPEM) const;
  // "cert-csr": a new key and request for the own host; the notice.
  MailCertResult<MailCertMsg> mailCertCSR(std::string_view owner, bool isAdmin,
                                          std::string_view domain, std::string_view org,
                                          std::string_view country) const;
  // "cert-complete" up to the assignment: the issued certificate with the request's key,
  // stored, and the request forgotten.
  MailCertResult<MailCertPaths> mailCertComplete(std::string_view owner, bool isAdmin,
                                                 std::string_view domain,
                                                 std::string_view certPEM,
                                                 std::string_view chainPEM) const;
  // "cert-remove": the record forgets its certificate (files stay); the notice.
  MailCertResult<MailCertMsg> mailCertRemove(std::string_view owner, bool isAdmin,
                                             std::string_view domain) const;
  // The check before "cert-le" starts its job: the common check, and the own host lies in a
  // managed zone of the record's owner (the administrator's: one without owner).
  MailCertResult<model::MailDomain> mailCertLECheck(std::string_view owner, bool isAdmin,
                                                    std::string_view domain) const;
  // The job body of "Get mail certificate".
  base::Result<void> mailCertLE(const model::MailDomain& md, base::Writer& log) const;

  // Whether acme.sh is present and registered for the configured CA.
  bool acmeReady() const;
  // The pending request's text of md; empty when there is none or it cannot be read.
  std::string csrText(const model::MailDomain& md) const;

  // The owner's site certificates (each file once) that are valid now and whose DNS names
  // cover host.
  std::vector<MailCertOption> mailSuitableCerts(std::string_view owner,
                                                std::string_view host) const;
  // The offers of one site; offered collects the certificate files offered so far.
  std::vector<MailCertOption> mailSiteCertOptions(const model::Site& site, std::string_view host,
                                                  std::set<std::string>& offered,
                                                  SiteCerts::Files& files) const;

 private:
  std::string dirOf(std::string_view owner, std::string_view domain) const;
  base::Result<SiteCertStore> storeOf(std::string_view owner, std::string_view domain) const;
  base::Result<std::string> readOwnerFile(std::string_view owner, const std::string& path) const;
  MailDomainCertsDeps deps;
};

// The own host of a mail domain record: its mail host, or the domain.
std::string mailOwnHost(const model::MailDomain& md);

}  // namespace panel::certs
