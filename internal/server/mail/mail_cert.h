#pragma once
// The certificate of a mail domain with a host name of its own: whether a certificate's names
// cover the domain's own host, and attaching a certificate's files to the domain (found through
// the DNS zone that covers a host) followed by a mail apply. Every certificate writer that may
// serve a mail host hands its files to setMailCertForDomain.
//
//   MailCerts certs({.mail = mail, .dns = dns, .apply = ..., .loadSite = ...});
//   auto [flash, err] = certs.setMailCertForDomain(T, "mail.example.com", crt, key, chain, "CA");

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/httpd/http.h"
#include "internal/i18n/i18n.h"
#include "internal/model/mail.h"
#include "internal/model/site.h"

namespace panel::dns {
class Manager;
}
namespace panel::mail {
class Manager;
}

namespace panel::server {

// Whether one of names covers host: the same name, or "*." + the host's parent (one label).
// Case and one trailing dot do not matter; blank names are skipped.
bool hostCoveredByCert(std::string_view host, const std::vector<std::string>& names);

struct MailCertsDeps {
  mail::Manager& mail;
  const dns::Manager& dns;
  std::function<base::Result<void>(base::Writer& log)> apply;
  std::function<std::optional<model::Site>(const std::string& id)> loadSite;
};

class MailCerts {
 public:
  explicit MailCerts(MailCertsDeps deps) : deps(std::move(deps)) {}

  using Outcome = std::pair<std::string, std::string>;  // flash, error
  // The covering zone's name of a host (the host itself without its dot when none covers it),
  // and whether a zone covers it.
  std::pair<std::string, bool> coveringZone(std::string_view host) const;
  // The mail domain record of the zone covering host.
  std::optional<model::MailDomain> mailDomainFor(std::string_view host) const;

  // Why md may not serve mail under its own host (a text of T), empty when it may. The mail
  // daemons pick a certificate by that name: an account's domain never names the server's own
  // mail host, nor the own host of another of its mail domains or of another account's domain.
  std::string ownHostTaken(const i18n::Catalog& T, const model::MailDomain& md) const;
  // Refused when the own host is taken (ownHostTaken).
  Outcome setMailCertForDomain(const i18n::Catalog& T, std::string_view domain,
                               const std::string& certFile, const std::string& keyFile,
                               const std::string& chainFile, const std::string& label);
  // (suitable, reason) of a certificate with names for the mail host of domain's zone.
  std::pair<bool, std::string> certSuitableForMail(const i18n::Catalog& T,
                                                   const std::vector<std::string>& names,
                                                   std::string_view domain) const;
  // Whether the site's own names cover the own host of its zone's mail domain.
  bool siteMailCheckbox(const model::Site& site) const;
  Outcome bindMailCert(const i18n::Catalog& T, const std::string& owner, bool isAdmin,
                       const std::string& siteID, const std::string& certID);
  Outcome mailUseCert(const i18n::Catalog& T, const std::string& owner, bool isAdmin,
                      httpd::Request& r);

 private:
  MailCertsDeps deps;
};

}  // namespace panel::server
