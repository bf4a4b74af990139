#pragma once
// The mail settings page (section "mailsettings", "/app/mailsettings"): domain by domain, an
// account owner (or an administrator for any owner) decides whether and where a domain
// receives mail. A save publishes the mode's DNS records into the domain's zone, stores the
// mail domain record, creates the postmaster and abuse forwarders and applies the mail
// configuration, all in the request; the answer is the page with a success or an error text
// (422 with the form kept when refused).
//
//   MailDomainsPage page({.mail = mail, .scope = scope, .kit = kit, .cfg = cfg, .dns = dns,
//                         .apply = ..., .hostIPs = ..., .ownerDefaultIP = ...});
//   page.handleMailSettings(w, r, kit.appPageFor(&r, s, "mailsettings", "Settings"));

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/i18n/i18n.h"
#include "internal/mail/maildns.h"
#include "internal/model/mail.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::certs {
class MailDomainCerts;
struct MailCertMsg;
}
namespace panel::dns {
class Manager;
}
namespace panel::job {
class Manager;
}
namespace panel::mail {
class Manager;
}

namespace panel::server {

class MailCerts;
class MailScope;
class PageKit;

struct MailDomainRow {
  std::string Domain, Mode, MailHost, CatchAll, OwnHost;
  bool HasCert = false;
  std::string CertLabel;
  std::vector<std::string> MX;  // the apex MX records now in the zone
  std::vector<model::MailMX> ExtMX;
  // Only in mode "own": the owner's site certificates that cover the own host, whether
  // Let's Encrypt can be asked, and a pending signing request's text.
  struct Option {
    std::string SiteID, SiteDomain, CertID, Label, Expires;
    std::vector<std::string> Hostnames;
  };
  std::vector<Option> Suitable;
  bool ACMEReady = false;
  std::string CSRText;
};

// The body of the template "mailsettings".
struct MailSettingsView {
  std::vector<MailDomainRow> Rows;
  bool Installed = false;
  std::string ServerHost;
  bool IsAdmin = false;
  std::string SelectedUser;
  std::vector<std::string> Accounts;
  std::vector<std::string> Domains;
  std::string SelectedDomain;
  std::string Flash, Err;
  std::map<std::string, std::string> Form;  // what a refused save sent
};
tmpl::Value ToValue(const MailSettingsView& v);

// Whether s is one address as a forwarder destination is: one "@" with a local part of letters,
// digits and . _ % + - in front of a mail domain, no white space or control character.
bool validCatchAll(std::string_view s);
// The external MX servers of the repeated fields ext_host and ext_prio, paired by position:
// hosts trimmed and lower-cased, blank ones skipped, a missing, bad or negative priority 10.
std::vector<model::MailMX> parseExtMX(httpd::Request& r);

struct MailDomainsPageDeps {
  mail::Manager& mail;
  MailScope& scope;
  PageKit& kit;
  const config::Store& cfg;
  dns::Manager& dns;
  // Regenerates the mail configuration from the records.
  std::function<base::Result<void>(base::Writer& log)> apply;
  // The server's own IPv4 addresses; an owner's default address.
  std::function<std::vector<std::string>()> hostIPs;
  std::function<std::string(const std::string& owner)> ownerDefaultIP;
  // The certificate assignment of own-host domains ("usecert", "cert-use").
  MailCerts* certs = nullptr;
  // The own-host certificates ("cert-upload", "cert-le", "cert-csr", "cert-complete",
  // "cert-remove") and the jobs the Let's Encrypt request runs in.
  certs::MailDomainCerts* domainCerts = nullptr;
  job::Manager* jobs = nullptr;
};

class MailDomainsPage {
 public:
  explicit MailDomainsPage(MailDomainsPageDeps deps) : deps(std::move(deps)) {}

  using Outcome = std::pair<std::string, std::string>;  // flash, error
  void handleMailSettings(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // "cert-upload", "cert-csr", "cert-complete" and "cert-remove".
  Outcome mailCertAction(const i18n::Catalog& T, std::string_view action,
                         const std::string& owner, bool isAdmin, httpd::Request& r);
  // "cert-le": starts "Get mail certificate" and answers with the job reply.
  void mailCertLE(httpd::ResponseWriter& w, httpd::Request& r, const std::string& owner,
                  bool isAdmin);

  Outcome mailDomainSave(const i18n::Catalog& T, const std::string& owner, bool isAdmin,
                         httpd::Request& r);
  // The mail address and host names md's records use.
  mail::MailDNSFacts dnsFacts(const model::MailDomain& md) const;
  // Re-publishes the mode records of every mail domain (after the mail binding changed).
  void reapplyAllMailDNS(base::Writer& log);
  // The apex MX contents of the zone; empty when it cannot be read.
  std::vector<std::string> currentMX(std::string_view domain);

 private:
  MailDomainRow buildMailDomainRow(const std::string& domain);

  MailDomainsPageDeps deps;
};

}  // namespace panel::server
