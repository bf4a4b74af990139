/*
 * Declares the adapter between the setup job, which knows only the setup::Installers interface,
 * and the managers that do the work. The server fills SetupInstallersDeps once and the constructor
 * moves it in; from then on the overrides reach everything through that one member. Most
 * operations report failure as a base::Result and write their progress to the caller's log, while
 * the plain questions return a bool or a string and have no way to report an error.
 */
#pragma once
// The setup job's installers over the panel's managers: each operation the first-run setup
// drives (package setup) carried out by the subsystem that owns it. What only another area of
// the server knows (the mail identity of an owner, the web apply, the ACME callback) comes in
// as functions.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acme/acme.h"
#include "internal/certs/challenge.h"
#include "internal/certs/pool.h"
#include "internal/config/config.h"
#include "internal/db/manager.h"
#include "internal/dns/manager.h"
#include "internal/firewall/apply.h"
#include "internal/ftp/ftp.h"
#include "internal/mail/manager.h"
#include "internal/mail/webmail.h"
#include "internal/php/registry.h"
#include "internal/setup/installers.h"
#include "internal/webstack/engine.h"

namespace panel::server {

// The reference members have no default, so an initializer that leaves one out does not compile. A
// std::function left out does compile, and throws std::bad_function_call when it is first called.
struct SetupInstallersDeps {
  // Held by reference, like the managers below: they must outlive the SetupInstallers built from
  // this struct.
  config::Store& cfg;
  webstack::Engine& web;
  std::function<base::Result<void>(base::Writer&)> applyWeb;
  std::function<bool()> webInstalled;  // nginx or Apache
  php::Manager& php;
  db::Manager& db;
  dns::Manager& dns;
  mail::Manager& mail;
  mail::Webmail& webmail;
  // Can fail, unlike the address functions below, and its error is passed on to the caller of
  // mailIdentity().
  std::function<base::Result<setup::MailIdentity>(std::string_view owner)> mailIdentity;
  // The server's IPv4 and IPv6 addresses and an owner's default address (mail DNS and SPF).
  std::function<std::vector<std::string>()> ip4s, ip6s;
  // Called with an owner, not a domain; applyMailDNS passes it on for choosing the domain's mail
  // address.
  std::function<std::string(const std::string&)> ownerDefaultIP;
  ftp::Manager& ftp;
  firewall::Manager& firewall;
  certs::Pool& pool;
  acme::Client& acme;
  certs::Challenges& challenges;
  // Called anew for each DNS issue and each certificate installation, so the callback is built at
  // the time of use.
  std::function<acme::Callback()> acmeCallback;
};

class SetupInstallers : public setup::Installers {
 public:
  // Takes the struct by value and moves it, so the std::functions are not copied a second time;
  // the references still point at the caller's objects.
  explicit SetupInstallers(SetupInstallersDeps deps) : deps(std::move(deps)) {}

  bool hasWebModule() override;
  base::Result<void> installWeb(std::string_view variant, base::Writer& log) override;
  base::Result<void> applyWeb(base::Writer& log) override;
  bool webInstalled() override;
  base::Result<void> phpConnect(base::Writer& log) override;
  base::Result<std::vector<php::Version>> phpAvailable() override;
  base::Result<void> phpInstall(std::string_view package, base::Writer& log) override;
  base::Result<void> installDB(std::string_view engine, base::Writer& log) override;
  base::Result<void> installDNS(std::string_view engine, base::Writer& log) override;
  bool dnsActive() override;
  base::Result<void> createMasterZone(std::string_view domain) override;
  base::Result<void> applyRecords(std::string_view zone, const std::vector<dns::RR>& rows) override;
  bool hasACMEZone(std::string_view domain) override;
  base::Result<void> setMailStack(std::string_view key) override;
  base::Result<void> installMail(base::Writer& log) override;
  base::Result<mail::DKIMKeyPair> generateDKIM() override;
  base::Result<void> applyMailDNS(const model::MailDomain& md) override;
  // Returns the SPF text that was kept, as reported by the mail DNS step, and may change md,
  // unlike applyMailDNS, which takes it const.
  base::Result<std::string> applyMailAuthDNS(model::MailDomain& md) override;
  base::Result<void> saveMailDomain(const model::MailDomain& md) override;
  std::string mailHostname() override;
  bool mailboxExists(std::string_view address) override;
  bool forwardExists(std::string_view source) override;
  base::Result<void> saveForward(const model::Forward& fwd) override;
  base::Result<setup::MailIdentity> mailIdentity(std::string_view owner) override;
  base::Result<void> saveMailbox(const model::Mailbox& box) override;
  base::Result<void> reloadMail(base::Writer& log) override;
  base::Result<void> applyMail(base::Writer& log) override;
  base::Result<void> enableWebmail(base::Writer& log) override;
  std::string webmailHost() override;
  // Saves the mode in the configuration and obtains no certificate; ensureWebmailCert is the call
  // that does.
  base::Result<void> setWebmailCertMode(std::string_view mode) override;
  base::Result<void> ensureWebmailCert(base::Writer& log) override;
  base::Result<void> installFTP(base::Writer& log) override;
  // Success means that the change was applied, not that it was confirmed. The caller learns the
  // outcome from firewallState, asked with the same preset.
  base::Result<void> applyFirewall(std::string_view adminIP, std::string_view preset,
                                   base::Writer& log) override;
  // Compares by preset only: if the firewall was already enabled with this preset before the
  // change, a reverted change also reads as confirmed.
  setup::FirewallState firewallState(std::string_view preset) override;
  // Activates one stored certificate for all targets in the order given. An error can mean that it
  // is already stored, or active for some of them.
  base::Result<void> storeAndActivateCert(std::string_view kind, std::string_view fullChain,
                                          std::string_view key, std::string_view caChain,
                                          const std::vector<std::string>& targets,
                                          base::Writer& log) override;
  base::Result<void> acmeInstall(base::Writer& log) override;
  base::Result<void> acmeRegister(base::Writer& log) override;
  base::Result<void> acmeIssue(const std::vector<std::string>& names, base::Writer& log) override;
  // For names proved by DNS records; these names are also the ones the challenge lease is taken
  // for, so they must be complete when the call is made.
  base::Result<void> acmeIssueDNS(const std::vector<std::string>& names,
                                  base::Writer& log) override;
  base::Result<void> acmeInstallCert(std::string_view name, const std::string& fullChain,
                                     const std::string& key, const std::string& caChain,
                                     base::Writer& log) override;

 private:
  // The only state of the class. No lock guards it here; concurrent calls rely on the managers'
  // own locking.
  SetupInstallersDeps deps;
};

}  // namespace panel::server
