/*
 * Assigns a website's TLS certificate to the mail host name of a domain that runs mail under its
 * own host. bindMailCert checks the site's owner and picks the certificate files, and
 * setMailCertForDomain stores their paths in the mail domain record and applies the mail
 * configuration. Lookups go from a host to the zone covering it and from there to the mail record,
 * so a site on a subdomain finds its parent zone's record. certSuitableForMail and
 * siteMailCheckbox answer beforehand whether a set of names covers the mail host, and change
 * nothing.
 */
#include "internal/server/mail/mail_cert.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/dns/manager.h"
#include "internal/mail/maildns.h"
#include "internal/mail/manager.h"
#include "internal/server/mail/scope.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

// Brings names to one form for comparison: " Mail.Example.TEST. " becomes "mail.example.test". One
// trailing dot is removed, not several.
std::string canonName(std::string_view s) {
  std::string out(base::TrimSpace(s));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (out.ends_with('.')) out.pop_back();
  return out;
}

}  // namespace

bool hostCoveredByCert(std::string_view host, const std::vector<std::string>& names) {
  std::string h = canonName(host);
  // Without this an empty host would go on to be compared with the names; an empty name in the
  // list is skipped likewise.
  if (h.empty()) return false;
  for (const std::string& raw : names) {
    std::string n = canonName(raw);
    if (n.empty()) continue;
    if (n == h) return true;
    if (n.starts_with("*.")) {
      std::string suffix = n.substr(1);  // ".parent"
      if (h.size() > suffix.size() && h.ends_with(suffix)) {
        // A wildcard stands for exactly one label. With "*.example.test", "mail.example.test"
        // leaves "mail" and matches, "a.b.example.test" leaves "a.b" and does not, and
        // "example.test" is already too short for the suffix.
        std::string_view label = std::string_view(h).substr(0, h.size() - suffix.size());
        if (!label.empty() && label.find('.') == std::string_view::npos) return true;
      }
    }
  }
  return false;
}

std::pair<std::string, bool> MailCerts::coveringZone(std::string_view host) const {
  if (auto z = deps.dns.ZoneCovering(canonName(host))) return {mail::withoutDot(z->Name), true};
  // With no covering zone the host itself is returned as the name, and the false tells callers
  // that it is not a zone.
  return {mail::withoutDot(base::TrimSpace(host)), false};
}

std::optional<model::MailDomain> MailCerts::mailDomainFor(std::string_view host) const {
  // The found flag is not checked, so a mail record stored under the host's own name is still used
  // when no zone covers it. Any failed load gives nullopt.
  auto [zone, found] = coveringZone(host);
  if (zone.empty()) return std::nullopt;
  auto md = state::Load<model::MailDomain>(deps.mail.store(), mail::kDomainKind, zone);
  if (!md) return std::nullopt;
  return *md;
}

// Returns the refusal text, or an empty string when the domain may use its host name.
std::string MailCerts::ownHostTaken(const i18n::Catalog& T, const model::MailDomain& md) const {
  std::string host = canonName(mail::ownHost(md));
  std::string refusal = T.T("mf.mailhost_taken", {"host", host});
  auto cfg = deps.mail.config().Get();
  // The server's mail host and the panel's host name are reserved for domains of the administrator
  // owner.
  if (md.Owner != kMailAdminOwner && (host == canonName(mail::serverMailHost(*cfg)) ||
                                      host == canonName(cfg->Panel.Hostname)))
    return refusal;
  // The mail daemons serve one certificate per host name: a second domain naming the same host,
  // of the same owner too, would silently take the first one's.
  for (const model::MailDomain& other : deps.mail.AllDomains()) {
    if (other.Domain == md.Domain || other.Mode != "own") continue;
    if (canonName(mail::ownHost(other)) != host) continue;
    // Another owner's domain gets the general refusal, which does not name it; for a domain of the
    // same owner the message says which one holds the host.
    if (other.Owner != md.Owner) return refusal;
    return T.T("mf.mailhost_of_domain", {"host", host, "d", other.Domain});
  }
  return "";
}

MailCerts::Outcome MailCerts::setMailCertForDomain(const i18n::Catalog& T, std::string_view domain,
                                                   const std::string& certFile,
                                                   const std::string& keyFile,
                                                   const std::string& chainFile,
                                                   const std::string& label) {
  // Certificate and key are both required, while the chain may be empty. bindMailCert relies on
  // this check when it finds no certificate.
  if (certFile.empty() || keyFile.empty()) return {"", T.T("mf.cert_no_key")};
  auto [zone, found] = coveringZone(domain);
  auto md = mailDomainFor(domain);
  if (!md || md->Mode != "own") return {"", T.T("mf.set_own_first", {"zone", zone})};
  if (std::string why = ownHostTaken(T, *md); !why.empty()) return {"", why};
  md->Cert = base::TrimSpace(label).empty() ? "certificate" : label;
  md->CertFile = certFile;
  md->KeyFile = keyFile;
  // An empty chain overwrites the earlier one, so no chain of a previous certificate stays beside
  // the new files.
  md->ChainFile = chainFile;
  md->Updated = base::Time::Now();
  if (auto saved = state::Save(deps.mail.store(), mail::kDomainKind, md->Domain, *md); !saved)
    return {"", saved.error().message()};
  base::StringWriter log;
  // The assignment is already saved here, so a failed apply is reported as a success with a
  // different text and the error stays empty.
  if (auto applied = deps.apply(log); !applied)
    return {T.T("mf.cert_assigned_reload", {"zone", zone}), ""};
  return {T.T("mf.cert_assigned", {"zone", zone}), ""};
}

std::pair<bool, std::string> MailCerts::certSuitableForMail(const i18n::Catalog& T,
                                                            const std::vector<std::string>& names,
                                                            std::string_view domain) const {
  auto [zone, found] = coveringZone(domain);
  // Checked first and on its own, since mailDomainFor would accept a record without a zone.
  if (!found) return {false, T.T("cert.mail_no_zone")};
  auto md = mailDomainFor(domain);
  if (!md || md->Mode != "own") return {false, T.T("cert.mail_set_own", {"zone", zone})};
  std::string own = mail::ownHost(*md);
  if (hostCoveredByCert(own, names)) return {true, ""};
  return {false, T.T("cert.mail_no_cover", {"host", own})};
}

bool MailCerts::siteMailCheckbox(const model::Site& site) const {
  auto md = mailDomainFor(site.Domain);
  if (!md || md->Mode != "own") return false;
  // Judges by the names a certificate for this site could carry, not by an existing one. For the
  // site example.test the wildcard covers mail.example.test, but a deeper host needs an alias that
  // matches it.
  std::vector<std::string> names = {site.Domain, "*." + site.Domain};
  names.insert(names.end(), site.Aliases.begin(), site.Aliases.end());
  return hostCoveredByCert(mail::ownHost(*md), names);
}

MailCerts::Outcome MailCerts::bindMailCert(const i18n::Catalog& T, const std::string& owner,
                                           bool isAdmin, const std::string& siteID,
                                           const std::string& certID) {
  // An unset loadSite callback is treated like an unknown site.
  std::optional<model::Site> site = deps.loadSite ? deps.loadSite(siteID) : std::nullopt;
  if (!site) return {"", T.T("mf.site_not_found")};
  if (!isAdmin && site->Owner != owner) return {"", T.T("mf.not_your_site")};
  // These stay empty if nothing below matches, and setMailCertForDomain then refuses for want of a
  // key.
  std::string certFile, keyFile, chainFile, label;
  auto picked = std::find_if(site->TLS.Certs.begin(), site->TLS.Certs.end(),
                             [&](const model::SiteCert& c) { return c.ID == certID; });
  if (picked != site->TLS.Certs.end()) {
    certFile = picked->CertFile;
    keyFile = picked->KeyFile;
    chainFile = picked->ChainFile;
    label = picked->Label;
  } else if (!site->TLS.CertFile.empty() && (certID == "legacy" || certID.empty())) {
    // The certificate held directly in the site's TLS settings, used for the ID "legacy" or an
    // empty one when no listed certificate has that ID. It sets no chain file.
    certFile = site->TLS.CertFile;
    keyFile = site->TLS.KeyFile;
    label = "Existing certificate";
  }
  // Owning the site is not enough: a site on a subdomain can resolve to a mail record of another
  // account. If there is no record, setMailCertForDomain gives the refusal.
  if (!isAdmin)
    if (auto md = mailDomainFor(site->Domain); md && md->Owner != owner)
      return {"", T.T("mf.not_your_site")};
  return setMailCertForDomain(T, site->Domain, certFile, keyFile, chainFile, label);
}

MailCerts::Outcome MailCerts::mailUseCert(const i18n::Catalog& T, const std::string& owner,
                                          bool isAdmin, httpd::Request& r) {
  // A blank cert field arrives as an empty ID, which bindMailCert can take as the site's directly
  // held certificate.
  return bindMailCert(T, owner, isAdmin, std::string(base::TrimSpace(r.PostFormValue("site"))),
                      std::string(base::TrimSpace(r.PostFormValue("cert"))));
}

}  // namespace panel::server
