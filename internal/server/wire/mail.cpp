// The mail area: the webmail service with its hosts' certificates and pages, the scope of the
// mail pages, mailboxes, forwarders, health, queue and observability, the mail certificates,
// domains, sender authentication, the mail server page and the clients' autoconfiguration.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/certs/inuse.h"
#include "internal/certs/mailcert.h"
#include "internal/certs/pool.h"
#include "internal/certs/webmailhost.h"
#include "internal/dns/manager.h"
#include "internal/firewall/apply.h"
#include "internal/health/services.h"
#include "internal/i18n/i18n.h"
#include "internal/mail/blocklist.h"
#include "internal/mail/health.h"
#include "internal/mail/mailip.h"
#include "internal/mail/manager.h"
#include "internal/mail/stack.h"
#include "internal/mail/webmail.h"
#include "internal/mail/webmailhosts.h"
#include "internal/mailstats/collector.h"
#include "internal/server/mail/autoconfig.h"
#include "internal/server/mail/forwarders.h"
#include "internal/server/mail/mail_auth.h"
#include "internal/server/mail/mail_cert.h"
#include "internal/server/mail/mail_domains.h"
#include "internal/server/mail/mail_health.h"
#include "internal/server/mail/mailboxes.h"
#include "internal/server/mail/mailserver.h"
#include "internal/server/mail/observability.h"
#include "internal/server/mail/queue.h"
#include "internal/server/mail/scope.h"
#include "internal/server/mail/webmail.h"
#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/wire/wire.h"
#include "internal/setup/installers.h"
#include "internal/site/dnscheck.h"
#include "internal/site/manager.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

// The webmail service and the certificates of the webmail hosts; the records are built with
// the web front's sources.
void newWebmail(Server& s) {
  // Everything dereferenced here must already exist: the sites, the webmail host records, the ACME
  // client with its challenges, and the mail manager. wireManagers builds them, so it has to run
  // before wireMail.
  auto& dns = siteZones(s);
  mail::WebmailHosts* hosts = s.webmailHosts.get();
  // The DNS and record hooks hold a bare pointer to the host records, which must outlive this
  // object. The ACME callback is computed on each call, so it follows the current configuration
  // and token.
  s.webmailCerts = std::make_unique<certs::WebmailHostCerts>(certs::WebmailHostCertsDeps{
      .cfg = s.cfg,
      .dns = dns,
      .client = *s.acme,
      .challenges = *s.acmeChallenges,
      .callback = [&s] { return acmeCallback(s); },
      .publishDNS = [hosts](const model::WebmailHost& rec, base::Writer& log)
          -> base::Result<void> { return hosts->ensureWebmailHostDNS(rec.Host, rec.Owner, log); },
      .withdrawDNS = [hosts](const model::WebmailHost& rec, base::Writer& log)
          -> base::Result<void> { return hosts->withdrawWebmailHostDNS(rec.Host, rec.Owner, log); },
      .applyWeb = [&s](base::Writer& log) { return s.applyWeb(log); },
      .certPaths =
          [&s](std::string_view host) { return mail::webmailHostCertPaths(s.cfg.Root(), host); },
      .loadRecord = [hosts](std::string_view host) { return hosts->Get(host); },
      .deleteRecord = [hosts](std::string_view host) { return hosts->Delete(host); },
      .acmeRelied =
          [&s](std::string_view host) {
            // Answers whether something else still needs the host's ACME registration. An
            // unreadable site list counts as yes, and this test comes first because the next one
            // dereferences the list. The webmail host records are not asked, just as the service
            // pool's own check does not ask the pool.
            auto sites = siteRecords(s).List();
            return !sites || certs::sitesRelyOnACME(*sites, host) ||
                   s.svcPool->acmeRelied(host, "") || mailDomainRelies(s, host);
          }});
  // The webmail service's issue hook keeps this pointer, so the host certificates have to be built
  // before the service.
  certs::WebmailHostCerts* hostCerts = s.webmailCerts.get();
  s.webmail = std::make_unique<mail::Webmail>(mail::WebmailDeps{
      .cfg = s.cfg,
      .dns = dns,
      .applyMail = [m = s.mail.get()](base::Writer& log) { return m->Apply(log); },
      .applyWeb = [&s](base::Writer& log) { return s.applyWeb(log); },
      .publishDNS =
          [hosts](const std::string& host, base::Writer& log) {
            // No owner is passed for this host, unlike the certificate hook above, which passes
            // the owner from the host's record.
            return hosts->ensureWebmailHostDNS(host, std::nullopt, log);
          },
      .issueHostCert =
          [hostCerts](const std::string& host, const std::string& cert, const std::string& key,
                      const std::string& chain, base::Writer& log) {
            return hostCerts->issueHostCert(host, cert, key, chain, log);
          },
      .installOwnCert =
          [](const std::string& host, const std::string& certPEM, const std::string& keyPEM,
             const std::string& cert, const std::string& key, base::Writer& log) {
            return certs::installOwnWebmailCert(host, certPEM, keyPEM, cert, key, log);
          }});
}

}  // namespace

// Builds the mail side that the site certificate code calls. The hooks reach the mail certificates
// and the mail manager through the server when they run, so this may be called before wireMail has
// built the certificates, provided no hook runs until then.
certs::SiteMail siteMailOf(Server& s) {
  // These hooks have no request to take a language from, so their messages are in English. The
  // lambda fetches the translator at each use instead of holding one.
  auto T = [] { return i18n::For("en"); };
  certs::SiteMail m;
  m.suitable = [&s, T](const std::vector<std::string>& names, std::string_view domain) {
    auto [ok, why] = s.mailCerts->certSuitableForMail(*T(), names, domain);
    return certs::MailCheck{ok, why};
  };
  m.setForDomain = [&s, T](std::string_view domain, const std::string& cert, const std::string& key,
                           const std::string& chain, std::string_view label) {
    // The call returns a pair, of which only the second part is passed on; the first is dropped
    // here and in the bind hook below.
    return s.mailCerts->setMailCertForDomain(*T(), domain, cert, key, chain, std::string(label))
        .second;
  };
  m.bind = [&s, T](std::string_view owner, bool isAdmin, std::string_view siteID,
                   std::string_view certID) {
    return s.mailCerts
        ->bindMailCert(*T(), std::string(owner), isAdmin, std::string(siteID), std::string(certID))
        .second;
  };
  m.checkbox = [&s](const model::Site& site) { return s.mailCerts->siteMailCheckbox(site); };
  // Lists mail domains that have a certificate file. An empty user means every owner: with domains
  // of anna and bob that both have a file, "anna" gives one entry and "" gives both. A domain
  // without a file is left out in either case.
  m.domainCerts = [&s](std::string_view user) {
    std::vector<certs::MailCertUse> out;
    for (const model::MailDomain& d : s.mail->AllDomains())
      if (!d.CertFile.empty() && (user.empty() || d.Owner == user))
        out.push_back(
            {.Domain = d.Domain, .Owner = d.Owner, .CertFile = d.CertFile, .Updated = d.Updated});
    return out;
  };
  return m;
}

// Copies the three fields from the server's own identity type into the one the installers use. If
// the scope cannot resolve the owner, TRY returns its error and no identity is made.
base::Result<setup::MailIdentity> mailIdentityOf(Server& s, std::string_view owner) {
  MailIdentity id = TRY(s.mailScope->mailIdentity(owner));
  return setup::MailIdentity{.uid = id.uid, .gid = id.gid, .home = id.home};
}

// Needs the mail domains page, so it may be called only after wireMail has built it.
void reapplyAllMailDNS(Server& s, base::Writer& log) { s.mailDomainsPage->reapplyAllMailDNS(log); }

// The order of construction matters. Pages receive references and bare pointers to objects made
// above them: the webmail service and scope come first, the mail certificates before the domains
// page, and the webmail and domains pages before the mail server page. Moving one up would
// dereference or capture a null pointer.
void wireMail(Server& s) {
  newWebmail(s);
  s.mailScope = std::make_unique<MailScope>(
      MailScopeDeps{.mail = *s.mail, .dns = siteZones(s), .accounts = *s.accountMgr});
  // Mailbox changes get a reload of the mail manager and a per-mailbox Sieve write, while the
  // forwarders page below is given the full apply.
  s.mailboxesPage = std::make_unique<MailboxesPage>(MailboxesPageDeps{
      .mail = *s.mail,
      .scope = *s.mailScope,
      .kit = *s.kit,
      .cfg = s.cfg,
      .reload = [m = s.mail.get()](base::Writer& log) { return m->Reload(log); },
      .writeSieve =
          [m = s.mail.get()](const model::Mailbox& box) { return m->WriteMailboxSieve(box); }});
  s.forwardersPage = std::make_unique<ForwardersPage>(
      ForwardersPageDeps{.mail = *s.mail,
                         .scope = *s.mailScope,
                         .kit = *s.kit,
                         .cfg = s.cfg,
                         .apply = [m = s.mail.get()](base::Writer& log) { return m->Apply(log); }});
  // The web apply is handed over as it stands now, not looked up later, so newSites must already
  // have set it. In newWebmail the same function is reached through the server at call time.
  s.webmailPages = std::make_unique<WebmailPages>(
      WebmailPagesDeps{.cfg = s.cfg,
                       .mail = *s.mail,
                       .webmail = *s.webmail,
                       .hosts = *s.webmailHosts,
                       .hostCerts = *s.webmailCerts,
                       .scope = *s.mailScope,
                       .kit = *s.kit,
                       .jobs = *s.jobs,
                       .systemctl =
                           [](base::Writer& log, const std::vector<std::string>& args) {
                             return system::RunStream(log, "systemctl", args);
                           },
                       .applyWeb = s.applyWeb,
                       .program = std::string(mail::kFernwickProgram)});
  s.mailHealth = std::make_unique<mail::MailHealth>(mail::MailHealthDeps{
      .cfg = s.cfg,
      .dns = siteZones(s),
      .mail = *s.mail,
      .queryUnit =
          [](const std::string& unit) {
            // Only the exact state "active" counts as running. A unit found as "activating" or
            // "failed" is reported as known but not active, and one that is not found as not
            // known.
            health::UnitState st = health::queryUnit(unit);
            return mail::UnitStatus{.Known = st.Found, .Active = st.Active == "active"};
          },
      // Mail leaves from the main address until the mail addresses are configurable.
      .sendIP = [&s] { return s.cfg.Get()->Panel.MainIP; }});
  s.mailHealthPage = std::make_unique<MailHealthPage>(MailHealthPageDeps{.health = *s.mailHealth,
                                                                         .mail = *s.mail,
                                                                         .scope = *s.mailScope,
                                                                         .kit = *s.kit,
                                                                         .cfg = s.cfg});
  s.mailQueuePage = std::make_unique<MailQueuePage>(MailQueuePageDeps{.mail = *s.mail});
  // Dereferences the mail statistics collector, which wireManagers builds near its end, so that
  // function must have run completely.
  s.mailObsPage =
      std::make_unique<MailObsPage>(MailObsPageDeps{.mail = *s.mail, .stats = *s.mailStats});
  // Built before the domain certificates and the domains page. The domains page takes its address,
  // and the hooks from siteMailOf find it through the server.
  s.mailCerts = std::make_unique<MailCerts>(
      MailCertsDeps{.mail = *s.mail,
                    .dns = siteZones(s),
                    .apply = [m = s.mail.get()](base::Writer& log) { return m->Apply(log); },
                    .loadSite = [&s](const std::string& id) -> std::optional<model::Site> {
                      // A site that cannot be loaded becomes an empty optional whatever the
                      // reason, so the caller cannot tell a missing record from a failed read.
                      auto site = state::Load<model::Site>(*s.store, "sites", id);
                      if (!site) return std::nullopt;
                      return *site;
                    }});
  // Issues certificates for mail domains with the same ACME client and challenges as the webmail
  // hosts. The site certificates are dereferenced here too, so they must be built before wireMail
  // runs.
  s.mailDomainCerts = std::make_unique<certs::MailDomainCerts>(certs::MailDomainCertsDeps{
      .cfg = s.cfg,
      .client = *s.acme,
      .dns = siteZones(s),
      .challenges = *s.acmeChallenges,
      .callback = [&s] { return acmeCallback(s); },
      .siteCerts = *s.siteCerts,
      .loadDomain = [m = s.mail.get()](std::string_view d) -> std::optional<model::MailDomain> {
        // Reads from the mail manager's own store, under the same kind that the save hook uses. As
        // with sites, any failure to load gives an empty optional.
        auto md = state::Load<model::MailDomain>(m->store(), mail::kDomainKind, d);
        if (!md) return std::nullopt;
        return *md;
      },
      .saveDomain =
          [m = s.mail.get()](const model::MailDomain& md) {
            // The record is keyed by its domain name, so saving one that loadDomain returned
            // replaces that same record, as long as its Domain field is unchanged.
            return state::Save(m->store(), mail::kDomainKind, md.Domain, md);
          },
      .groupOf = [&s](const std::string& user) -> base::Result<int64_t> {
        // Only the group id of the user's home is needed. If the home cannot be resolved, TRY
        // hands the error back, which is why the lambda spells out its return type.
        return TRY(s.kit->homeOf(user)).gid;
      },
      .setForDomain =
          [&s](std::string_view domain, const certs::MailCertPaths& p, std::string_view label) {
            // Goes through the same MailCerts call as the site certificates' hook, so both routes
            // set a domain's certificate in one place. Messages are in English and only the second
            // part of the result is returned.
            return s.mailCerts
                ->setMailCertForDomain(*i18n::For("en"), domain, p.Cert, p.Key, p.Chain,
                                       std::string(label))
                .second;
          },
      .applyMail = [m = s.mail.get()](base::Writer& log) { return m->Apply(log); }});
  // The certificate objects and the jobs are passed as bare pointers read now. Built later, they
  // would arrive here as null without any error at this point.
  s.mailDomainsPage = std::make_unique<MailDomainsPage>(MailDomainsPageDeps{
      .mail = *s.mail,
      .scope = *s.mailScope,
      .kit = *s.kit,
      .cfg = s.cfg,
      .dns = siteZones(s),
      .apply = [m = s.mail.get()](base::Writer& log) { return m->Apply(log); },
      .hostIPs = [] { return system::ServerIPs(); },
      .ownerDefaultIP = [&s](const std::string& owner) { return ownerDefaultAddress(s, owner); },
      .certs = s.mailCerts.get(),
      .domainCerts = s.mailDomainCerts.get(),
      .jobs = s.jobs.get()});
  // IPv4 and IPv6 addresses come from separate calls made when the page asks, so an address added
  // to the host after start is not missed because of a list stored here.
  s.mailAuthPage = std::make_unique<MailAuthPage>(
      MailAuthPageDeps{.mail = *s.mail,
                       .scope = *s.mailScope,
                       .kit = *s.kit,
                       .cfg = s.cfg,
                       .dns = siteZones(s),
                       .apply = [m = s.mail.get()](base::Writer& log) { return m->Apply(log); },
                       .ip4s = [] { return system::ServerIPs(); },
                       .ip6s = [] { return system::ServerIP6s(); },
                       .generateDKIM = [] { return mail::GenerateDKIM(); }});
  // Built after the pages it borrows from: the DNS hook keeps a pointer to the domains page, and
  // the webmail view and extra post hooks keep one to the webmail pages. The firewall hook runs
  // the same fwBootApply as at start and writes nothing to the log it is given.
  s.mailServerPage = std::make_unique<MailServerPage>(MailServerPageDeps{
      .mail = *s.mail,
      .cfg = s.cfg,
      .jobs = *s.jobs,
      .kit = *s.kit,
      .installed = [] { return mail::Installed(); },
      .running = [] { return mail::Running(); },
      .run = [](const std::string& cmd,
                const std::vector<std::string>& args) { return system::RunOutput(cmd, args); },
      .hostIPs = [] { return system::ServerIPs(); },
      .checkPassword =
          [&s](httpd::Request& r, const std::string& user, const std::string& password) {
            // The request is passed along with the user and password, so the check is made in the
            // context of the call that asked for it.
            return adminPasswordRight(s, r, user, password);
          },
      .install = [m = s.mail.get()](base::Writer& log) { return m->Install(log); },
      .apply = [m = s.mail.get()](base::Writer& log) { return m->Apply(log); },
      .uninstall = [m = s.mail.get()](base::Writer& log) { return m->Uninstall(log); },
      .switchStack = [m = s.mail.get()](const std::string& key,
                                        base::Writer& log) { return m->Switch(key, log); },
      .reapplyMailDNS =
          [p = s.mailDomainsPage.get()](base::Writer& log) { p->reapplyAllMailDNS(log); },
      .reapplyFirewall = [&s](base::Writer&) { s.firewall->fwBootApply(); },
      .sendIP =
          [&s] {
            // Worked out anew on each call from the current configuration, so a changed setting
            // counts without rebuilding the page. Name lookup and the host's addresses are handed
            // in as functions, to be called by mailSendIP.
            return mail::mailSendIP(*s.cfg.Get(), {.lookup =
                                                       [](const std::string& host) {
                                                         // The lookup is given three seconds, which bounds
                                                         // how long an unresponsive name server can hold up
                                                         // the page.
                                                         auto ips = site::Resolver::System().Lookup(
                                                             host, std::chrono::seconds(3));
                                                         // A failed lookup becomes an empty list, so a
                                                         // time-out looks the same to mailSendIP as a name
                                                         // without addresses.
                                                         return ips ? *ips
                                                                    : std::vector<std::string>{};
                                                       },
                                                   .hostIPs = [] { return system::ServerIPs(); }});
          },
      .checkBlacklists =
          [](const std::vector<std::string>& ips, const std::vector<std::string>& zones) {
            // Uses the system's block list resolver; the caller supplies both the addresses and
            // the zones to ask.
            return mail::checkBlacklists(mail::BLResolver::System(), ips, zones);
          },
      .extraTabs = {"webmail", "queue"},
      .webmailView = [p = s.webmailPages.get()] { return ToValue(p->webmailTabView()); },
      .extraPost = [p = s.webmailPages.get()](
                       httpd::ResponseWriter& w, httpd::Request& r, const std::string& action,
                       const web::Page&) { return p->handleWebmailTabAction(w, r, action); }});
  s.mailAutoconfig =
      std::make_unique<MailAutoconfig>(MailAutoconfigDeps{.mail = *s.mail, .cfg = s.cfg});
}

}  // namespace panel::server
