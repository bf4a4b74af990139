// The managers that several areas share, in the design's order: accounts and cron, mail and
// FTP, usage and the facts the shell asks, the database servers, the certificates, the sites with
// the one web apply, the notifier, the renewal pass, application governance and the mail
// statistics. Their hooks capture the application object, which outlives them; a hook that
// reaches an object built later looks it up when called.

#include <set>
#include <utility>

#include "internal/account/account.h"
#include "internal/acme/acme.h"
#include "internal/analytics/collector.h"
#include "internal/appruntime/runtime.h"
#include "internal/appsvc/governance.h"
#include "internal/auth/secret.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/certs/challenge.h"
#include "internal/certs/inuse.h"
#include "internal/certs/mailcert.h"
#include "internal/certs/pool.h"
#include "internal/certs/renewal.h"
#include "internal/cron/cron.h"
#include "internal/db/dbadmin.h"
#include "internal/db/manager.h"
#include "internal/ftp/ftp.h"
#include "internal/health/services.h"
#include "internal/mail/manager.h"
#include "internal/mail/webmail.h"
#include "internal/mail/webmailhosts.h"
#include "internal/mailstats/collector.h"
#include "internal/notify/notify.h"
#include "internal/pg/manager.h"
#include "internal/server/accounts/account_facts.h"
#include "internal/server/mail/webmail.h"
#include "internal/server/page_kit.h"
#include "internal/server/facts.h"
#include "internal/server/pgsql/pgdatabases.h"
#include "internal/server/server.h"
#include "internal/server/sites/site_facts.h"
#include "internal/server/watchers.h"
#include "internal/server/wire/wire.h"
#include "internal/site/logtail.h"
#include "internal/usage/usage.h"
#include "internal/webrender/panel.h"
#include "internal/webrender/webapply.h"

namespace panel::server {
namespace {

// The certificate health checks after a renewal pass: the administrator's targets with the
// ACME checks, then every site's certificate.
void runCertHealthChecks(Server& s) {
  if (!s.watchers) return;
  health::runGuarded("certificate expiry", [&] { s.watchers->host.checkCertExpiry(); });
  health::runGuarded("site certificates", [&] { s.watchers->host.checkUserCertExpiry(); });
}

// The service certificate pool; its Let's Encrypt registrations stay while sites, webmail hosts
// or mail domains rely on them.
void newServicePool(Server& s) {
  s.svcPool = std::make_unique<certs::Pool>(certs::PoolDeps{
      .cfg = s.cfg,
      // FTP and mail have no configuration apply yet: their keys are kept for when they do.
      .ftpApply = [](base::Writer&) -> base::Result<void> { return {}; },
      .mailApply = [](base::Writer&) -> base::Result<void> { return {}; },
      .svcCertInstalled =
          [&s](std::string_view target) {
            if (target == "ftp") return base::Exists("/usr/sbin/proftpd");
            if (target == "mail") return s.cfg.Get()->Mail.Installed;
            return true;
          },
      .reloadWeb = certs::reloadWebServers,
      .acmeRemove =
          [a = s.acme.get()](const std::string& host, bool staging) {
            base::NullWriter discard;
            (void)a->Remove(host, staging, discard);
          },
      // Sites', webmail hosts' and mail domains' Let's Encrypt entries.
      .acmeInUse =
          [&s](const std::string& host) {
            auto sites = static_cast<SiteServices&>(*s.sites).sites.List();
            // Unreadable sites may rely on it: the registration stays.
            return !sites || certs::sitesRelyOnACME(*sites, host) || webmailHostRelies(s, host) ||
                   mailDomainRelies(s, host);
          }});
}

// The sites with their services, the accounts' webmail host records, and the one web apply over
// them, which every page that changes the web layer calls.
void newSites(Server& s, const Options& opts) {
  auto sites = newSiteServices(s.cfg, *s.store, *s.accounts, opts.SocketFixer);
  webrender::PanelSources web;
  web.HostnameCert = [pool = s.svcPool.get()] { return pool->activeHostnameCert(); };
  web.Config = &s.cfg;
  web.Store = s.store.get();
  web.Sites = &sites->sites;
  web.Accounts = s.accountMgr.get();
  web.NSHosts = [dns = &sites->dnsView] { return dns->SystemNSHosts(); };
  s.webmailHosts = std::make_unique<mail::WebmailHosts>(
      mail::WebmailHostsDeps{.store = *s.store,
                             .cfg = s.cfg,
                             .dns = sites->dns,
                             .mail = *s.mail,
                             .siteDomains = [m = &sites->sites](std::string_view owner) {
                               std::vector<std::string> out;
                               if (auto list = m->ListByOwner(owner))
                                 for (const model::Site& site : *list) {
                                   out.push_back(site.Domain);
                                   out.insert(out.end(), site.Aliases.begin(), site.Aliases.end());
                                 }
                               return out;
                             }});
  s.webmailHostRecords = std::make_unique<WebmailHostRecords>(*s.webmailHosts);
  web.Webmail = s.webmailHostRecords.get();
  web.WebmailMainHost = [&s] { return s.webmail->webmailHost(); };
  s.applyWeb = [web](base::Writer& log) { return webrender::applyPanelWeb(web, log); };
  sites->applyWeb = s.applyWeb;
  s.sites = std::move(sites);
}

// Application governance over the sites' applications, the switches and the plans.
void newGovernance(Server& s) {
  auto& siteSvc = static_cast<SiteServices&>(*s.sites);
  s.governance = std::make_unique<appsvc::Governance>(appsvc::GovernanceDeps{
      .Apps = &siteSvc.apps,
      .Allowed =
          [&s](const model::Site& site) {
            return appruntime::appAllowedFor(s.cfg.Get()->Applications, s.kit->userPlan(site.Owner),
                                             site.App.Runtime);
          },
      .ListSites =
          [&siteSvc] {
            auto list = siteSvc.sites.List();
            return list ? std::move(*list) : std::vector<model::Site>{};
          },
      .ApplyWeb = [&s](base::Writer& log) { return s.applyWeb(log); },
      .StartJob =
          [&s](const std::string& title, std::function<base::Result<void>(base::Writer&)> body) {
            return s.jobs->StartRef(title, "runtimes", [body](job::Job& log) { return body(log); })
                ->ID;
          }});
}

}  // namespace

acme::Callback acmeCallback(Server& s) {
  return {webrender::WebApplier::panelUpstream(*s.cfg.Get()) + "/internal/acme/dns",
          s.acmeDNSToken};
}

bool mailDomainRelies(Server& s, std::string_view host) {
  if (!s.mail) return false;
  for (const model::MailDomain& d : s.mail->AllDomains())
    if (d.Cert == "Let's Encrypt" && certs::mailOwnHost(d) == host) return true;
  return false;
}

bool webmailHostRelies(Server& s, std::string_view host) {
  if (!s.webmailHosts) return false;
  auto rec = s.webmailHosts->Get(host);
  return rec && rec->CertMode != "own" && rec->CertMode != "default";
}

site::Manager& siteRecords(Server& s) { return static_cast<SiteServices&>(*s.sites).sites; }

dns::Manager& siteZones(Server& s) { return static_cast<SiteServices&>(*s.sites).dns; }

std::string dnsEngineFamily(Server& s) {
  std::optional<dns::Record> rec = siteZones(s).Installed();
  return rec ? rec->Family : "";
}

site::ManagerDNS& siteDNSView(Server& s) { return static_cast<SiteServices&>(*s.sites).dnsView; }

site::Lifecycle& siteLife(Server& s) { return static_cast<SiteServices&>(*s.sites).life; }

std::string ownerDefaultAddress(Server& s, const std::string& owner) {
  return static_cast<SiteServices&>(*s.sites).defaultAddress(owner);
}

void wireManagers(Server& s, const Options& opts) {
  s.cronHook = std::make_unique<cron::AccountHook>();
  s.accountMgr = std::make_unique<account::Manager>(*s.store, s.cfg, *s.plans, s.cronHook.get());
  s.crons =
      std::make_unique<cron::Manager>(*s.store, *s.accountMgr, cron::Options{.Root = s.cfg.Root()});
  s.cronHook->bind(s.crons.get());
  s.mail = std::make_unique<mail::Manager>(*s.store, s.cfg);
  s.ftp = std::make_unique<ftp::Manager>(*s.store, s.cfg);
  s.usage = std::make_unique<usage::Collector>(
      s.cfg.Path("var/usage.json"),
      [&s] { return usageSites(*s.store, static_cast<SiteServices&>(*s.sites).sites); },
      [&s] { return usageAccounts(*s.accountMgr); }, usage::Collector::Clock{},
      [](std::string_view line) { base::Logf("usage: {}", line); });
  s.accounts = std::make_unique<AccountManagerFacts>(*s.accountMgr, *s.usage);
  s.mysql = std::make_unique<db::Manager>(*s.store, s.cfg.Path("var/backup/db"));
  s.mysqlInventory = std::make_unique<db::KeptInventory>();
  s.pgMgr = std::make_unique<pg::Manager>(*s.store, s.cfg.Path("var/backup/pg"));
  s.pgMgr->accountNames = [&s] {
    auto names = s.accounts->accountNames();
    return names ? *names : std::vector<std::string>{};
  };
  s.databases = std::make_unique<PGDatabaseFacts>(*s.pgMgr);
  s.hostProtection = newHostProtectionFacts();
  s.acme = std::make_unique<acme::Client>();
  s.acmeChallenges = std::make_unique<certs::Challenges>();
  newServicePool(s);
  newSites(s, opts);
  s.notifier = std::make_unique<notify::Notifier>(*s.store, s.cfg, *s.events);
  // Set before any job can start, and never changed afterwards.
  s.jobs->SetOnFinish([n = s.notifier.get()](const job::Job& j) { n->onJobFinish(j.Info()); });
  s.acmeDNSToken = randToken();
  s.renewal = std::make_unique<certs::Renewal>(
      certs::RenewalDeps{.client = *s.acme,
                         .challenges = *s.acmeChallenges,
                         .pool = *s.svcPool,
                         .callback = [&s] { return acmeCallback(s); },
                         .applyMail =
                             [&s] {
                               base::NullWriter discard;
                               if (s.cfg.Get()->Mail.Installed) (void)s.mail->Apply(discard);
                             },
                         .reloadWeb = certs::reloadWebServers,
                         .healthChecks = [&s] { runCertHealthChecks(s); },
                         .now = {},
                         .wait = {}});
  // Without a pepper, API keys cannot be checked; start-up goes on all the same.
  if (auto pepper = auth::LoadOrCreateSecret(s.cfg.Path("etc/api.key"))) s.apiKeyPepper = *pepper;
  newGovernance(s);
  s.mailStats = std::make_unique<mailstats::Collector>(
      s.cfg.Path("var/mailstats"),
      [m = s.mail.get()] {
        return m->ActiveStack().MTA == "postfix"
                   ? mailstats::Source{"/var/log/mail.log", "postfix"}
                   : mailstats::Source{"/var/log/exim4/mainlog", "exim"};
      },
      [m = s.mail.get()] {
        std::vector<std::string> local = m->LocalDomains();
        return std::set<std::string, std::less<>>(local.begin(), local.end());
      });
  std::string analyticsDir = s.cfg.Path("var/analytics");
  s.analytics = analytics::Collector::New(
      analyticsDir, analyticsDir + "/geo/dbip-country.csv.gz",
      [&s] { return analyticsSiteInfos(s); },
      // A log is read only in its owner's root-owned log directory, never through a link, and
      // only when it is a regular file: a link would pour another site's visitors into this
      // site's figures, and a FIFO would hold the pass and every statistics page with it.
      [](const analytics::SiteInfo& info) {
        return site::OpenSiteLog(info.AccessLog, info.Owner);
      });
}

std::vector<analytics::SiteInfo> analyticsSiteInfos(Server& s) {
  std::vector<analytics::SiteInfo> out;
  auto all = siteRecords(s).All();
  if (!all || !*all) return out;
  for (const model::Site& site : **all) {
    out.push_back({.ID = site.ID, .AccessLog = site.Logs.Access, .Owner = site.Owner});
  }
  return out;
}

}  // namespace panel::server
