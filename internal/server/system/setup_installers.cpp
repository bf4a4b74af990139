/*
 * Turns the setup job's steps into calls on the managers that own the work, adding what a step
 * lacks: settings from the configuration, the server's addresses, the pool lock, the challenge
 * lease. The class holds only its dependencies, so one step's outcome reaches a later one through
 * the caller's arguments, the configuration or a manager's own state. Errors go back to the caller
 * as they come; nothing here retries a step or undoes an earlier one.
 */
#include "internal/server/system/setup_installers.h"

#include "internal/mail/maildns.h"
#include "internal/mail/mailip.h"
#include "internal/state/state.h"

namespace panel::server {

// Looks up the same name as installWeb, so true here means that installWeb gets past its null
// check.
bool SetupInstallers::hasWebModule() { return webstack::FindModule("web") != nullptr; }

// The module is looked up again, so a call without a preceding hasWebModule ends in an error
// instead of a null dereference. TRY returns a failed install to the caller and drops the value of
// a successful one.
base::Result<void> SetupInstallers::installWeb(std::string_view variant, base::Writer& log) {
  const webstack::Module* web = webstack::FindModule("web");
  if (web == nullptr) return base::Err("no web module");
  TRY(deps.web.Install(*web, variant, log));
  return {};
}

base::Result<void> SetupInstallers::applyWeb(base::Writer& log) { return deps.applyWeb(log); }

bool SetupInstallers::webInstalled() { return deps.webInstalled(); }

base::Result<void> SetupInstallers::phpConnect(base::Writer& log) { return deps.php.Connect(log); }

base::Result<std::vector<php::Version>> SetupInstallers::phpAvailable() {
  return deps.php.Available();
}

base::Result<void> SetupInstallers::phpInstall(std::string_view package, base::Writer& log) {
  return deps.php.Install(package, log);
}

base::Result<void> SetupInstallers::installDB(std::string_view engine, base::Writer& log) {
  return deps.db.Install(engine, log);
}

base::Result<void> SetupInstallers::installDNS(std::string_view engine, base::Writer& log) {
  return deps.dns.Install(engine, log);
}

// Rests only on Installed() holding a value; whether the server is running at the moment is not
// asked.
bool SetupInstallers::dnsActive() { return deps.dns.Installed().has_value(); }

base::Result<void> SetupInstallers::createMasterZone(std::string_view domain) {
  return deps.dns.CreateMasterZone(domain, "");
}

base::Result<void> SetupInstallers::applyRecords(std::string_view zone,
                                                 const std::vector<dns::RR>& rows) {
  return deps.dns.ApplyRecords(zone, rows);
}

bool SetupInstallers::hasACMEZone(std::string_view domain) {
  return certs::findACMEZone(deps.dns, domain).Found;
}

// Changes the configuration only; installMail is a separate call.
base::Result<void> SetupInstallers::setMailStack(std::string_view key) {
  return deps.cfg.Update([&](config::Config& c) { c.Mail.Stack = key; });
}

base::Result<void> SetupInstallers::installMail(base::Writer& log) {
  return deps.mail.Install(log);
}

base::Result<mail::DKIMKeyPair> SetupInstallers::generateDKIM() { return mail::GenerateDKIM(); }

// The host name and the domain's address are worked out from one configuration snapshot, with the
// IPv4 list fetched anew on each call. ownerDefaultIP is handed over as a function, not called
// here.
base::Result<void> SetupInstallers::applyMailDNS(const model::MailDomain& md) {
  auto c = deps.cfg.Get();
  mail::MailDNSFacts facts{
      .serverHost = mail::serverMailHost(*c),
      .mailIP = mail::mailIPForDomain(*c, deps.ip4s(), md, deps.ownerDefaultIP)};
  return mail::applyMailDNS(deps.dns, md, "", facts);
}

// Takes md by mutable reference and stores nothing itself: changes made to it during the call last
// only if the caller passes it to saveMailDomain afterwards. Success yields the keptSPF text of
// the result, the rest of which is dropped.
base::Result<std::string> SetupInstallers::applyMailAuthDNS(model::MailDomain& md) {
  auto c = deps.cfg.Get();
  auto done =
      TRY(mail::applyMailAuthDNS(deps.dns, md, mail::spfIPs(*c, md, deps.ip4s(), deps.ip6s())));
  return done.keptSPF;
}

// Writes through the mail manager's own store, under the domain name as key, so saving the same
// domain again addresses the same record.
base::Result<void> SetupInstallers::saveMailDomain(const model::MailDomain& md) {
  return state::Save(deps.mail.store(), mail::kDomainKind, md.Domain, md);
}

std::string SetupInstallers::mailHostname() { return deps.cfg.Get()->Mail.Hostname; }

bool SetupInstallers::mailboxExists(std::string_view address) { return deps.mail.Exists(address); }

bool SetupInstallers::forwardExists(std::string_view source) {
  return deps.mail.ForwardExists(source);
}

base::Result<void> SetupInstallers::saveForward(const model::Forward& fwd) {
  return deps.mail.SaveForward(fwd);
}

base::Result<setup::MailIdentity> SetupInstallers::mailIdentity(std::string_view owner) {
  return deps.mailIdentity(owner);
}

base::Result<void> SetupInstallers::saveMailbox(const model::Mailbox& box) {
  return deps.mail.Save(box);
}

base::Result<void> SetupInstallers::reloadMail(base::Writer& log) { return deps.mail.Reload(log); }

base::Result<void> SetupInstallers::applyMail(base::Writer& log) { return deps.mail.Apply(log); }

base::Result<void> SetupInstallers::enableWebmail(base::Writer& log) {
  return deps.webmail.enableWebmail(log);
}

std::string SetupInstallers::webmailHost() { return deps.webmail.webmailHost(); }

base::Result<void> SetupInstallers::setWebmailCertMode(std::string_view mode) {
  return deps.cfg.Update([&](config::Config& c) { c.Webmail.CertMode = mode; });
}

base::Result<void> SetupInstallers::ensureWebmailCert(base::Writer& log) {
  return deps.webmail.ensureWebmailCert(log);
}

base::Result<void> SetupInstallers::installFTP(base::Writer& log) { return deps.ftp.Install(log); }

// Works on a copy of the saved section, so settings other than Enabled and Preset carry over
// unchanged. The copy goes to the firewall manager and is not written to the configuration here.
base::Result<void> SetupInstallers::applyFirewall(std::string_view adminIP, std::string_view preset,
                                                  base::Writer& log) {
  config::FirewallConfig next = deps.cfg.Get()->Firewall;
  next.Enabled = true;
  next.Preset = preset;
  return deps.firewall.fwApply(adminIP, log, next);
}

// The firewall saves its section only on confirmation: once nothing is pending, the saved
// section tells a confirmed change from a reverted one.
setup::FirewallState SetupInstallers::firewallState(std::string_view preset) {
  // Must come before the comparison: while seconds remain, the saved section still holds the old
  // settings, and an undecided change would be taken for a reverted one.
  if (deps.firewall.fwPendingSecs() > 0) return setup::FirewallState::pending;
  const config::FirewallConfig& saved = deps.cfg.Get()->Firewall;
  // Both parts must match. Asked about "balanced", a saved section that is enabled with "balanced"
  // gives confirmed; one that is disabled, or enabled with another preset, gives reverted.
  return saved.Enabled && saved.Preset == preset ? setup::FirewallState::confirmed
                                                 : setup::FirewallState::reverted;
}

// The pool lock is held from storing to the last activation, so another holder of it cannot step
// in between. With no targets the certificate is stored and activated nowhere.
base::Result<void> SetupInstallers::storeAndActivateCert(
    std::string_view kind, std::string_view fullChain, std::string_view key,
    std::string_view caChain, const std::vector<std::string>& targets, base::Writer& log) {
  auto lock = deps.pool.lock();
  model::SiteCert e = TRY(deps.pool.svcStoreCert(kind, "First-run setup", fullChain, key, caChain));
  // Stops at the first failure: if the second of three targets fails, the first has already been
  // activated and is not undone here, and the third is never tried.
  for (const std::string& t : targets) TRY(deps.pool.svcActivate(t, e.ID, log));
  return {};
}

base::Result<void> SetupInstallers::acmeInstall(base::Writer& log) {
  return deps.acme.Install(log);
}

// The contact e-mail and the staging flag come from one snapshot of the configuration, so both
// must be saved before this call.
base::Result<void> SetupInstallers::acmeRegister(base::Writer& log) {
  auto c = deps.cfg.Get();
  return deps.acme.RegisterAccount(c->ACME.Email, c->ACME.Staging, log);
}

// Reads the e-mail and staging flag again instead of keeping those of acmeRegister; a
// configuration change between the two calls would make them differ.
base::Result<void> SetupInstallers::acmeIssue(const std::vector<std::string>& names,
                                              base::Writer& log) {
  auto c = deps.cfg.Get();
  return deps.acme.Issue(names, c->ACME.Email, c->ACME.Staging, log);
}

// The lease is a local that lives until the return, so it covers the whole IssueDNS call and ends
// on failure as well as on success.
base::Result<void> SetupInstallers::acmeIssueDNS(const std::vector<std::string>& names,
                                                 base::Writer& log) {
  auto c = deps.cfg.Get();
  // The DNS callback writes challenge records only for the names of a running issue.
  auto lease = deps.challenges.allowIssue(names, "");
  return deps.acme.IssueDNS(names, c->ACME.Email, c->ACME.Staging, deps.acmeCallback(), log);
}

// The staging flag is the one configured at the time of installing, not one remembered from the
// issue.
base::Result<void> SetupInstallers::acmeInstallCert(std::string_view name,
                                                    const std::string& fullChain,
                                                    const std::string& key,
                                                    const std::string& caChain, base::Writer& log) {
  return deps.acme.InstallCert(name, fullChain, key, caChain, deps.cfg.Get()->ACME.Staging, "",
                               deps.acmeCallback(), log);
}

}  // namespace panel::server
