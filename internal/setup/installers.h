#pragma once
// What the setup job asks of the rest of the panel: one method per install, record and
// certificate operation it drives. The panel's application implements it over its managers;
// tests implement it with fakes that record the calls. Nothing here waits or decides: the order,
// the waits and the messages are the runner's (runner.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/dns/provider.h"
#include "internal/mail/manager.h"
#include "internal/model/mail.h"
#include "internal/php/registry.h"

namespace panel::setup {

// Where a firewall change armed by the setup stands.
enum class FirewallState { pending, confirmed, reverted };

// The uid, gid and home of the owner of mailboxes.
struct MailIdentity {
  int64_t uid = 0;
  int64_t gid = 0;
  std::string home;
};

class Installers {
 public:
  virtual ~Installers() = default;

  // --- web server and PHP ---
  virtual bool hasWebModule() = 0;
  virtual base::Result<void> installWeb(std::string_view variant, base::Writer& log) = 0;
  // Rebuilds and applies the web configuration of all sites.
  virtual base::Result<void> applyWeb(base::Writer& log) = 0;
  // nginx or Apache is installed.
  virtual bool webInstalled() = 0;
  virtual base::Result<void> phpConnect(base::Writer& log) = 0;
  virtual base::Result<std::vector<php::Version>> phpAvailable() = 0;
  virtual base::Result<void> phpInstall(std::string_view package, base::Writer& log) = 0;

  // --- database and DNS ---
  virtual base::Result<void> installDB(std::string_view engine, base::Writer& log) = 0;
  virtual base::Result<void> installDNS(std::string_view engine, base::Writer& log) = 0;
  // An engine record exists.
  virtual bool dnsActive() = 0;
  virtual base::Result<void> createMasterZone(std::string_view domain) = 0;
  virtual base::Result<void> applyRecords(std::string_view zone,
                                          const std::vector<dns::RR>& rows) = 0;
  // A panel zone holds the domain (the deepest among the domain and its parents).
  virtual bool hasACMEZone(std::string_view domain) = 0;

  // --- mail ---
  virtual base::Result<void> setMailStack(std::string_view key) = 0;
  virtual base::Result<void> installMail(base::Writer& log) = 0;
  virtual base::Result<mail::DKIMKeyPair> generateDKIM() = 0;
  // MX and the mail host's records of the domain's zone.
  virtual base::Result<void> applyMailDNS(const model::MailDomain& md) = 0;
  // SPF, DKIM and DMARC of the domain's zone; md remembers the SPF record the panel wrote.
  // Returns the text of a hand-made SPF record kept in place of the panel's, or nothing.
  virtual base::Result<std::string> applyMailAuthDNS(model::MailDomain& md) = 0;
  virtual base::Result<void> saveMailDomain(const model::MailDomain& md) = 0;
  virtual std::string mailHostname() = 0;
  virtual bool mailboxExists(std::string_view address) = 0;
  virtual bool forwardExists(std::string_view source) = 0;
  virtual base::Result<void> saveForward(const model::Forward& fwd) = 0;
  virtual base::Result<MailIdentity> mailIdentity(std::string_view owner) = 0;
  virtual base::Result<void> saveMailbox(const model::Mailbox& box) = 0;
  virtual base::Result<void> reloadMail(base::Writer& log) = 0;
  virtual base::Result<void> applyMail(base::Writer& log) = 0;
  virtual base::Result<void> enableWebmail(base::Writer& log) = 0;
  // webmail.host, else the webmail host derived from the master domain or the mail host.
  virtual std::string webmailHost() = 0;
  virtual base::Result<void> setWebmailCertMode(std::string_view mode) = 0;
  // Makes sure the webmail certificate of the current mode exists.
  virtual base::Result<void> ensureWebmailCert(base::Writer& log) = 0;

  // --- FTP and firewall ---
  virtual base::Result<void> installFTP(base::Writer& log) = 0;
  // Enables the firewall with preset (the administrator's address allowed) and arms the
  // confirmation window.
  virtual base::Result<void> applyFirewall(std::string_view adminIP, std::string_view preset,
                                           base::Writer& log) = 0;
  virtual FirewallState firewallState(std::string_view preset) = 0;

  // --- certificates ---
  // Under the services-certificate lock: stores the certificate in the pool with the label
  // "First-run setup" and makes it the active one of each target in order.
  virtual base::Result<void> storeAndActivateCert(std::string_view kind, std::string_view fullChain,
                                                  std::string_view key, std::string_view caChain,
                                                  const std::vector<std::string>& targets,
                                                  base::Writer& log) = 0;
  // The ACME client, with the account of acme.email and acme.staging.
  virtual base::Result<void> acmeInstall(base::Writer& log) = 0;
  virtual base::Result<void> acmeRegister(base::Writer& log) = 0;
  virtual base::Result<void> acmeIssue(const std::vector<std::string>& names,
                                       base::Writer& log) = 0;
  // DNS-01 through the panel's internal callback.
  virtual base::Result<void> acmeIssueDNS(const std::vector<std::string>& names,
                                          base::Writer& log) = 0;
  virtual base::Result<void> acmeInstallCert(std::string_view name, const std::string& fullChain,
                                             const std::string& key, const std::string& caChain,
                                             base::Writer& log) = 0;
};

}  // namespace panel::setup
