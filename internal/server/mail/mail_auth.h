#pragma once
// The sender authentication page (section "mail-auth", "/app/mail-auth"): for each mail domain
// served here, the owner (or an administrator for any owner) turns the SPF record on and off
// and adds mechanisms to it, generates or removes the DKIM key and sets the DMARC policy. Every
// change saves the mail domain record, applies the mail configuration so that mail is signed
// with the current key, and publishes the three TXT records into the domain's zone. The answer
// is the page with a success or an error text (422 when refused).
//
//   MailAuthPage page({.mail = mail, .scope = scope, .kit = kit, .cfg = cfg, .dns = dns,
//                      .apply = ..., .ip4s = ..., .ip6s = ..., .generateDKIM = ...});

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/i18n/i18n.h"
#include "internal/mail/manager.h"
#include "internal/model/mail.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::dns {
class Manager;
}

namespace panel::server {

class MailScope;
class PageKit;

struct MailAuthRow {
  std::string Domain, Mode;
  bool SPFOn = false;
  std::string SPFValue;
  bool SPFPublished = false, SPFAllIPs = false;
  // The apex SPF record the panel did not write and keeps; SPFPublished is the panel's own.
  std::string SPFKept;
  std::string SPFExtra;
  std::string DKIMSelector;
  bool DKIMHasKey = false;
  std::string DKIMRecordName, DKIMValue;
  bool DKIMPublished = false;
  std::string DMARCPolicy, DMARCValue;
  bool DMARCPublished = false;
  std::string DMARCRua;
};

// The body of the template "mailauth".
struct MailAuthView {
  std::vector<MailAuthRow> Domains;
  std::vector<std::string> DomainNames;
  std::string SelectedDomain;
  bool IsAdmin = false;
  std::string SelectedUser;
  std::vector<std::string> Accounts;
  std::string Flash, Err;
  std::string Warn;  // what the action left undone beside its flash
};
tmpl::Value ToValue(const MailAuthView& v);

struct MailAuthPageDeps {
  mail::Manager& mail;
  MailScope& scope;
  PageKit& kit;
  const config::Store& cfg;
  dns::Manager& dns;
  std::function<base::Result<void>(base::Writer& log)> apply;
  // The server's IPv4 and IPv6 addresses.
  std::function<std::vector<std::string>()> ip4s, ip6s;
  std::function<base::Result<mail::DKIMKeyPair>()> generateDKIM;
};

class MailAuthPage {
 public:
  explicit MailAuthPage(MailAuthPageDeps deps) : deps(std::move(deps)) {}

  void handleMailAuth(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);

  struct Outcome {
    std::string flash, err;
    std::string warn = {};
  };
  Outcome mailSPFSave(const i18n::Catalog& T, model::MailDomain& md, httpd::Request& r);
  Outcome mailDMARCSave(const i18n::Catalog& T, model::MailDomain& md, httpd::Request& r);
  Outcome mailDKIMGenerate(const i18n::Catalog& T, model::MailDomain& md);
  // Save, apply, publish.
  Outcome mailAuthSave(const i18n::Catalog& T, model::MailDomain md, std::string flash);
  std::vector<std::string> spfIPs(const model::MailDomain& md) const;
  MailAuthRow mailAuthRow(const model::MailDomain& md);

 private:
  MailAuthPageDeps deps;
};

}  // namespace panel::server
