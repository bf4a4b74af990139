// The composition root: New builds the stores and managers in the design's order, then the
// page classes over exactly what each uses, then the route table.

#include "internal/server/server.h"

#include <sys/stat.h>

#include <utility>

#include "internal/account/account.h"
#include "internal/acme/acme.h"
#include "internal/appruntime/runtime.h"
#include "internal/appsvc/governance.h"
#include "internal/certs/challenge.h"
#include "internal/certs/inuse.h"
#include "internal/certs/mailcert.h"
#include "internal/certs/pool.h"
#include "internal/certs/renewal.h"
#include "internal/certs/sitecerts.h"
#include "internal/certs/sources.h"
#include "internal/certs/webmailhost.h"
#include "internal/auth/pam.h"
#include "internal/auth/secret.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/cron/cron.h"
#include "internal/db/manager.h"
#include "internal/sysinfo/sysinfo.h"
#include "internal/pg/manager.h"
#include "internal/health/services.h"
#include "internal/mail/health.h"
#include "internal/firewall/apply.h"
#include "internal/ftp/ftp.h"
#include "internal/antivirus/antivirus.h"
#include "internal/antivirus/schedule.h"
#include "internal/mail/manager.h"
#include "internal/mail/webmail.h"
#include "internal/mail/webmailhosts.h"
#include "internal/mail/blocklist.h"
#include "internal/mail/mailip.h"
#include "internal/mail/stack.h"
#include "internal/i18n/i18n.h"
#include "internal/job/logview.h"
#include "internal/ledger/ledger.h"
#include "internal/migrate/ledger.h"
#include "internal/migrate/migrate.h"
#include "internal/notify/notify.h"
#include "internal/php/build.h"
#include "internal/php/registry.h"
#include "internal/phpfpm/manager.h"
#include "internal/server/accounts/account_facts.h"
#include "internal/server/accounts/account_work.h"
#include "internal/server/accounts/account.h"
#include "internal/server/webstack/apache.h"
#include "internal/server/access/api.h"
#include "internal/server/access/api_page.h"
#include "internal/server/access/apikey.h"
#include "internal/server/accounts/cron.h"
#include "internal/server/apps/applications.h"
#include "internal/server/databases/databases.h"
#include "internal/server/databases/dbserver.h"
#include "internal/server/pgsql/pgdatabases.h"
#include "internal/server/pgsql/pgserver.h"
#include "internal/server/sqlstudio/sql.h"
#include "internal/server/sqlstudio/pgsql_api.h"
#include "internal/server/sqlstudio/sql_api.h"
#include "internal/server/dns/dnssys.h"
#include "internal/server/certs/ssl.h"
#include "internal/server/certs/svcssl.h"
#include "internal/server/dns/domains.h"
#include "internal/server/mail/forwarders.h"
#include "internal/server/mail/mail_health.h"
#include "internal/server/mail/observability.h"
#include "internal/server/mail/queue.h"
#include "internal/codec/codec.h"
#include "internal/mailstats/collector.h"
#include "internal/server/mail/autoconfig.h"
#include "internal/server/mail/mail_auth.h"
#include "internal/server/mail/mail_cert.h"
#include "internal/server/mail/mail_domains.h"
#include "internal/server/mail/mailserver.h"
#include "internal/server/mail/mailboxes.h"
#include "internal/server/mail/scope.h"
#include "internal/server/mail/webmail.h"
#include "internal/server/jobs/dashboard.h"
#include "internal/server/jobs/events.h"
#include "internal/server/facts.h"
#include "internal/server/accounts/jails.h"
#include "internal/server/jobs/jobs.h"
#include "internal/server/access/login.h"
#include "internal/server/access/signin_throttle.h"
#include "internal/server/access/loginprotect.h"
#include "internal/server/system/mail_settings.h"
#include "internal/server/webstack/memcached.h"
#include "internal/server/firewall/firewall_page.h"
#include "internal/server/ftp/files.h"
#include "internal/server/ftp/ftp.h"
#include "internal/server/security/shell_page.h"
#include "internal/server/security/ssh_page.h"
#include "internal/sshd/guard.h"
#include "internal/webshell/webshell.h"
#include "internal/server/network/network_page.h"
#include "internal/server/security/antivirus_page.h"
#include "internal/server/sites/mods.h"
#include "internal/server/page_kit.h"
#include "internal/server/pending.h"
#include "internal/server/sites/php.h"
#include "internal/server/accounts/plans.h"
#include "internal/server/access/profile.h"
#include "internal/server/access/profile_twofa.h"
#include "internal/server/sites/site_facts.h"
#include "internal/server/sites/sites.h"
#include "internal/server/webstack/stack.h"
#include "internal/server/stats/statistics.h"
#include "internal/server/sysbar.h"
#include "internal/server/access/twofa_store.h"
#include "internal/server/accounts/users.h"
#include "internal/server/certs/acme_callbacks.h"
#include "internal/server/watchers.h"
#include "internal/server/webstack/webservers.h"
#include "internal/site/dnscheck.h"
#include "internal/site/manager.h"
#include "internal/site/rotate.h"
#include "internal/jail/mounts.h"
#include "internal/system/system.h"
#include "internal/usage/usage.h"
#include "internal/webrender/panel.h"
#include "internal/webrender/webapply.h"
#include "internal/webstack/apache.h"
#include "internal/webstack/detect.h"
#include "internal/webstack/handlers.h"
#include "internal/webstack/engine.h"
#include "internal/webstack/tuning.h"

namespace panel::server {
namespace {

// Step 6 of New: an empty panel.ips is seeded from the host's own IPv4 addresses (loopback and
// link-local left out, sorted as text), and an empty panel.main_ip with the first of them. A
// failed save is not reported: the values stay in use for this run and are tried again next.
void seedServerIPs(config::Config& cfg) {
  if (!cfg.Panel.IPs.empty()) return;
  std::vector<std::string> ips = system::ServerIPs();
  if (ips.empty()) return;
  cfg.Panel.IPs = ips;
  if (cfg.Panel.MainIP.empty()) cfg.Panel.MainIP = ips.front();
  (void)cfg.Save();
}

}  // namespace

std::string randToken() { return base::HexEncode(base::RandomBytes(16)); }

Server::Server() = default;

Server::~Server() {
  // A schedule pass starts jobs and reads the schedule records.
  if (avSchedLoop.joinable()) {
    avSchedLoop.request_stop();
    avSchedLoop.join();
  }
  // A renewal pass reaches the pool, the health checks and the configuration.
  if (renewalLoop.joinable()) {
    renewalLoop.request_stop();
    renewalLoop.join();
  }
  if (mailStatsLoop.joinable()) {
    mailStatsLoop.request_stop();
    mailStatsLoop.join();
  }
  // A rotation pass reads and writes the site records.
  if (logRotator.joinable()) {
    logRotator.request_stop();
    logRotator.join();
  }
  // The samplers read the page objects, and the health loops the job manager.
  watchers.reset();
  // The usage pass reaches the account manager and the notifier; it ends before either goes.
  if (usageLoop) usageLoop->stop();
  jobs.reset();
  // Its scan tasks end here; their completion hook reaches the schedules and the notifier.
  antivirus.reset();
  job::SetPlanJobLogView(nullptr);  // it reads this object's accounts
}

void Server::notifyUser(std::string_view user, std::string_view category, std::string_view level,
                        std::string_view title, std::string_view text) {
  notifier->notifyUser(user, category, level, title, text);
}

void Server::notifyAdmins(std::string_view category, std::string_view level, std::string_view title,
                          std::string_view text) {
  notifier->notifyAdmins(category, level, title, text);
}

TwoFADeps twoFADepsOf(Server& s) {
  TwoFADeps d;
  d.store = s.store.get();
  d.cfg = &s.cfg;
  d.sessionSecret = s.sessionSecret;
  d.guesses = s.guesses.get();
  return d;
}

LoginDeps loginDepsOf(Server& s) {
  LoginDeps d;
  d.cfg = &s.cfg;
  d.sessions = s.sessions.get();
  d.store = s.store.get();
  d.captchaKey = s.sessionSecret;
  d.guesses = s.guesses.get();
  d.render = [&s](httpd::ResponseWriter& w, const web::Page& page) {
    s.kit->render(w, "login", page);
  };
  d.twoFAActive = [&s](std::string_view user) { return s.twofa->twoFAActive(user); };
  d.twoFALocked = [&s](std::string_view user) { return s.twofa->twoFALocked(user); };
  d.checkTwoFACode = [&s](std::string_view user, std::string_view code) {
    return checkTwoFACode(*s.twofa, user, code);
  };
  d.notifyUser = [&s](std::string_view user, std::string_view category, std::string_view level,
                      std::string_view title,
                      std::string_view text) { s.notifyUser(user, category, level, title, text); };
  d.notifyAdmins = [&s](std::string_view category, std::string_view level, std::string_view title,
                        std::string_view text) { s.notifyAdmins(category, level, title, text); };
  return d;
}

namespace {

StackDeps stackDepsOf(Server& s) {
  StackDeps d{.cfg = s.cfg, .jobs = *s.jobs, .kit = *s.kit, .engine = *s.webEngine};
  d.applyWeb = s.applyWeb;
  auto& siteSvc = static_cast<SiteServices&>(*s.sites);
  d.siteDomains = [&siteSvc] {
    std::vector<std::string> out;
    if (auto sites = siteSvc.sites.List())
      for (const model::Site& site : *sites) out.push_back(site.Domain);
    return out;
  };
  d.nsHosts = [&siteSvc] { return siteSvc.dnsView.SystemNSHosts(); };
  d.checkPassword = [&s](const httpd::Request& r, std::string_view user,
                         std::string_view password) {
    auto cfg = s.cfg.Get();
    return recheckPassword(*s.guesses, auth::Authenticate, cfg->Auth.PAMService, user, password,
                           clientIP(r, cfg->Panel.FrontProxy));
  };
  d.serverIPs = [] { return system::ServerIPs(); };
  d.apacheInstalled = webstack::ApacheInstalled;
  d.nginxInstalled = webstack::NginxInstalled;
  d.haproxyInstalled = webstack::HAProxyInstalled;
  d.traefikInstalled = webstack::TraefikInstalled;
  d.currentMPM = webstack::CurrentMPM;
  d.enableApacheBaseline = webstack::EnableApacheBaseline;
  d.setMPM = webstack::SetMPM;
  d.applyNginxTuning = webstack::ApplyNginxTuning;
  d.nginxSetModule = webstack::NginxSetModule;
  return d;
}

// Ends every session of a login. The new generation holds in this process even when saving it
// fails.
void endSessions(Server& s, std::string_view user) {
  if (auto ended = s.sessionGenerations->Advance(user); !ended)
    base::Logf("sessions: saving the session generation of {}: {}", base::Quote(user),
               ended.error().message());
}

// Application governance over the sites' applications, the switches and the plans.
void buildGovernance(Server& s) {
  auto& siteSvc = static_cast<SiteServices&>(*s.sites);
  s.governance = std::make_unique<appsvc::Governance>(appsvc::GovernanceDeps{
      .Apps = &siteSvc.apps,
      .Allowed =
          [&s](const model::Site& site) {
            return appruntime::appAllowedFor(s.cfg.Get()->Applications,
                                             s.kit->userPlan(site.Owner), site.App.Runtime);
          },
      .ListSites =
          [&siteSvc] {
            auto list = siteSvc.sites.List();
            return list ? std::move(*list) : std::vector<model::Site>{};
          },
      .ApplyWeb = [&s](base::Writer& log) { return s.applyWeb(log); },
      .StartJob = [&s](const std::string& title,
                       std::function<base::Result<void>(base::Writer&)> body) {
        return s.jobs->StartRef(title, "runtimes", [body](job::Job& log) { return body(log); })
            ->ID;
      }});
}

// The Users, account and plans pages over the account manager.
void buildAccountPages(Server& s) {
  auto& siteSvc = static_cast<SiteServices&>(*s.sites);
  buildGovernance(s);
  auto governReconcile = [&s](const std::string& title, const std::function<void()>& change) {
    (void)s.governance->governReconcile(title, change);
  };
  auto work = std::make_unique<PanelAccountWork>(AccountWorkDeps{
      .store = *s.store,
      .accounts = *s.accountMgr,
      .deleteSite = [&siteSvc](const std::string& id,
                               base::Writer& log) { return siteSvc.life.DeleteSite(id, log); },
      .fallback = std::make_unique<PendingAccountWork>(
          s.applyWeb, [&s](const std::string& user) { s.crons->removeAccountCron(user); })});
  PanelAccountWork& jailWork = *work;
  s.accountWork = std::move(work);
  auto notifyAdmins = [&s](std::string_view category, std::string_view level,
                           std::string_view title,
                           std::string_view text) { s.notifyAdmins(category, level, title, text); };
  s.usersPage = std::make_unique<UsersPage>(
      UsersPageDeps{.cfg = s.cfg,
                    .store = *s.store,
                    .sites = siteSvc.sites,
                    .dns = siteSvc.dns,
                    .crons = *s.crons,
                    .jobs = *s.jobs,
                    .kit = *s.kit,
                    .accounts = *s.accountMgr,
                    .plans = *s.plans,
                    .usage = *s.usage,
                    .work = *s.accountWork,
                    .notifyAdmins = notifyAdmins,
                    .sendWelcome =
                        [&s](std::string_view name, std::string_view address) {
                          return s.mailSettings->sendWelcomeEmail(name, address);
                        },
                    .endSessions = [&s](std::string_view user) { endSessions(s, user); }});
  s.accountPage = std::make_unique<AccountPage>(AccountPageDeps{
      .cfg = s.cfg,
      .store = *s.store,
      .jobs = *s.jobs,
      .kit = *s.kit,
      .accounts = *s.accountMgr,
      .plans = *s.plans,
      .users = *s.usersPage,
      .work = *s.accountWork,
      .notifyAdmins = notifyAdmins,
      .notifyUser =
          [&s](std::string_view user, std::string_view category, std::string_view level,
               std::string_view title,
               std::string_view text) { s.notifyUser(user, category, level, title, text); },
      .killUnit = {},
      .governReconcile = governReconcile});
  s.plansPage = std::make_unique<PlansPage>(PlansPageDeps{.cfg = s.cfg,
                                                         .kit = *s.kit,
                                                         .accounts = *s.accountMgr,
                                                         .plans = *s.plans,
                                                         .jobs = *s.jobs,
                                                         .governReconcile = governReconcile});
  s.cronPages = std::make_unique<CronPages>(CronPagesDeps{
      .jobs = *s.jobs, .kit = *s.kit, .accounts = *s.accountMgr, .crons = *s.crons});
  s.jailsPage = std::make_unique<JailsPage>(JailsPageDeps{.cfg = s.cfg,
                                                         .store = *s.store,
                                                         .jobs = *s.jobs,
                                                         .kit = *s.kit,
                                                         .accounts = *s.accountMgr,
                                                         .work = jailWork});
}

// One pass of the usage loop: count, enforce the traffic limits, warn near the plan limits.
void usagePass(Server& s, usage::LimitWatch& watch) {
  if (auto done = s.usage->Collect(); !done) base::Logf("usage: save: {}", done.error().message());
  usage::Hooks hooks = usageHooks(s);
  usage::EnforceTraffic(*s.accountMgr, *s.usage, hooks);
  watch.Check(*s.accountMgr, *s.usage, s.cfg.Get()->Notify.LimitThreshold(), hooks);
}

}  // namespace

usage::Hooks usageHooks(Server& s) {
  usage::Hooks hooks;
  hooks.applyWeb = [&s] {
    base::StringWriter discard;
    if (auto applied = s.accountWork->applyWeb(discard); !applied)
      base::Logf("usage: web apply: {}", applied.error().message());
  };
  hooks.killUnit = [](const std::string& unit) {
    base::Ignore(system::RunOutput("systemctl", {"kill", unit}));
  };
  hooks.notifyUser = [&s](const std::string& user, const std::string& category,
                          const std::string& level, const std::string& title,
                          const std::string& text) {
    s.notifyUser(user, category, level, title, text);
  };
  hooks.log = [](std::string_view line) { base::Logf("usage: {}", line); };
  hooks.count = [&s](const std::string& user, std::string_view what) {
    return usageCount(static_cast<SiteServices&>(*s.sites).sites, user, what);
  };
  return hooks;
}

// The DNS callback's local URL and the process's token, as acme.sh's runs get them.
acme::Callback acmeCallback(Server& s) {
  return {webrender::WebApplier::panelUpstream(*s.cfg.Get()) + "/internal/acme/dns",
          s.acmeDNSToken};
}

// Whether a mail domain's own host named host has a Let's Encrypt certificate assigned.
bool mailDomainRelies(Server& s, std::string_view host) {
  if (!s.mail) return false;
  for (const model::MailDomain& d : s.mail->AllDomains())
    if (d.Cert == "Let's Encrypt" && certs::mailOwnHost(d) == host) return true;
  return false;
}

// Whether a webmail host record with a Let's Encrypt certificate is named host.
bool webmailHostRelies(Server& s, std::string_view host) {
  if (!s.webmailHosts) return false;
  auto rec = s.webmailHosts->Get(host);
  return rec && rec->CertMode != "own" && rec->CertMode != "default";
}

// The webmail service and the certificates of the webmail hosts; the records are built with
// the web front's sources.
void buildWebmail(Server& s) {
  auto& dns = static_cast<SiteServices&>(*s.sites).dns;
  mail::WebmailHosts* hosts = s.webmailHosts.get();
  s.webmailCerts = std::make_unique<certs::WebmailHostCerts>(certs::WebmailHostCertsDeps{
      .cfg = s.cfg,
      .dns = dns,
      .client = *s.acme,
      .challenges = *s.acmeChallenges,
      .callback = [&s] { return acmeCallback(s); },
      .publishDNS = [hosts](const model::WebmailHost& rec,
                            base::Writer& log) -> base::Result<void> {
        return hosts->ensureWebmailHostDNS(rec.Host, rec.Owner, log);
      },
      .applyWeb = [&s](base::Writer& log) { return s.applyWeb(log); },
      .certPaths = [&s](std::string_view host) {
        return mail::webmailHostCertPaths(s.cfg.Root(), host);
      },
      .loadRecord = [hosts](std::string_view host) { return hosts->Get(host); },
      .deleteRecord = [hosts](std::string_view host) { return hosts->Delete(host); },
      .acmeRelied = [&s](std::string_view host) {
        auto sites = static_cast<SiteServices&>(*s.sites).sites.List();
        return !sites || certs::sitesRelyOnACME(*sites, host) || s.svcPool->acmeRelied(host, "") ||
               mailDomainRelies(s, host);
      }});
  certs::WebmailHostCerts* hostCerts = s.webmailCerts.get();
  s.webmail = std::make_unique<mail::Webmail>(mail::WebmailDeps{
      .cfg = s.cfg,
      .dns = dns,
      .applyMail = [m = s.mail.get()](base::Writer& log) { return m->Apply(log); },
      .applyWeb = [&s](base::Writer& log) { return s.applyWeb(log); },
      .publishDNS = [hosts](const std::string& host, base::Writer& log) {
        return hosts->ensureWebmailHostDNS(host, std::nullopt, log);
      },
      .issueHostCert = [hostCerts](const std::string& host, const std::string& cert,
                                   const std::string& key, const std::string& chain,
                                   base::Writer& log) {
        return hostCerts->issueHostCert(host, cert, key, chain, log);
      },
      .installOwnCert = [](const std::string& host, const std::string& certPEM,
                           const std::string& keyPEM, const std::string& cert,
                           const std::string& key, base::Writer& log) {
        return certs::installOwnWebmailCert(host, certPEM, keyPEM, cert, key, log);
      }});
}

// The certificate health checks after a renewal pass: the administrator's targets with the
// ACME checks, then every site's certificate.
void runCertHealthChecks(Server& s) {
  if (!s.watchers) return;
  health::runGuarded("certificate expiry", [&] { s.watchers->host.checkCertExpiry(); });
  health::runGuarded("site certificates", [&] { s.watchers->host.checkUserCertExpiry(); });
}

// What the site certificates ask of mail, answered by the mail certificate pages (built later
// in New, so each call looks them up then).
certs::SiteMail siteMailOf(Server& s) {
  auto T = [] { return i18n::For("en"); };
  certs::SiteMail m;
  m.suitable = [&s, T](const std::vector<std::string>& names, std::string_view domain) {
    auto [ok, why] = s.mailCerts->certSuitableForMail(*T(), names, domain);
    return certs::MailCheck{ok, why};
  };
  m.setForDomain = [&s, T](std::string_view domain, const std::string& cert,
                           const std::string& key, const std::string& chain,
                           std::string_view label) {
    return s.mailCerts->setMailCertForDomain(*T(), domain, cert, key, chain, std::string(label))
        .second;
  };
  m.bind = [&s, T](std::string_view owner, bool isAdmin, std::string_view siteID,
                   std::string_view certID) {
    return s.mailCerts
        ->bindMailCert(*T(), std::string(owner), isAdmin, std::string(siteID),
                       std::string(certID))
        .second;
  };
  m.checkbox = [&s](const model::Site& site) { return s.mailCerts->siteMailCheckbox(site); };
  m.domainCerts = [&s](std::string_view user) {
    std::vector<certs::MailCertUse> out;
    for (const model::MailDomain& d : s.mail->AllDomains())
      if (!d.CertFile.empty() && (user.empty() || d.Owner == user))
        out.push_back({.Domain = d.Domain, .Owner = d.Owner, .CertFile = d.CertFile,
                       .Updated = d.Updated});
    return out;
  };
  return m;
}


namespace {

// The page classes of the shell, each over its deps; the hooks capture the application
// object, which outlives them.
// The SSH server's ports as the firewall opens them: a port change awaiting confirmation too.
std::vector<std::string> sshPortsOf(Server& s) {
  return firewall::sshPorts(s.sshGuard ? s.sshGuard->pendingSSHPort() : std::string());
}

// The firewall's view of the host: the open ports of the installed services, the binding rules,
// the jail inputs of fail2ban and the XDP filter's reads.
firewall::Ports firewallPortsOf(Server& s) {
  auto c = s.cfg.Get();
  firewall::PortInventory inv;
  inv.SSHPorts = sshPortsOf(s);
  inv.PanelPort = firewall::panelPort(c->Panel.Listen.empty() ? "0.0.0.0:8443" : c->Panel.Listen);
  inv.Web = s.webServers->NginxInstalled() || s.webServers->ApacheInstalled() ||
            s.webServers->HAProxyInstalled() || s.webServers->TraefikInstalled();
  inv.Mail = c->Mail.Installed;
  inv.DNS = s.store->Exists("dns", "server");
  inv.FTP = c->FTP.Installed;
  inv.FTPPassiveMin = c->FTP.PassiveMin;
  inv.FTPPassiveMax = c->FTP.PassiveMax;
  inv.PGRemote = s.pgMgr->Installed().second && s.pgMgr->LoadSettings().AllowRemote;
  inv.MySQLRemote = s.mysql->Installed().second && s.mysql->LoadSettings().AllowRemote;
  return firewall::firewallPorts(inv);
}

// The service-binding rules the networking page derives; the page is built after the
// firewall, whose rules pass unchanged until then.
std::function<config::FirewallConfig(const config::FirewallConfig&)> firewallBindRules(Server& s) {
  return [&s](const config::FirewallConfig& fw) {
    return s.networkPage ? s.networkPage->bindRules()(fw) : fw;
  };
}

firewall::XDPHost firewallXDPHost(Server& s) {
  return firewall::XDPHost::Host([&s] { return s.cfg.Get()->Firewall; });
}

void newFirewall(Server& s) {
  s.firewall = std::make_unique<firewall::Manager>(firewall::ManagerDeps{
      .cfg = s.cfg,
      .ports = [&s] { return firewallPortsOf(s); },
      .withBindRules = firewallBindRules(s),
      .notifyAdmins = [&s](std::string_view category, std::string_view level,
                           std::string_view title,
                           std::string_view text) { s.notifyAdmins(category, level, title, text); },
      .xdpReconcile = [&s] { firewall::xdpReconcile(nullptr, false, firewallXDPHost(s)); },
      .f2bActive = {},
      .blocked = {},
      .xdpInfo = {},
      .tableLoaded = {},
      .clock = nullptr,
      .dir = ""});
}

FirewallHostOps firewallOps(Server& s) {
  FirewallHostOps o;
  o.available = firewall::Available;
  o.ports = [&s] { return firewallPortsOf(s); };
  o.withBindRules = firewallBindRules(s);
  o.serverIPs = [] { return system::ServerIPs(); };
  o.interfaces = netInterfaces;
  o.blocked = firewall::fwBlockedIPs;
  o.f2bReconcile = [&s](base::Writer& log) {
    auto c = s.cfg.Get();
    std::string listen = c->Panel.Listen.empty() ? "0.0.0.0:8443" : c->Panel.Listen;
    return firewall::f2bReconcile(log, c->Firewall,
                                  {.SSHPorts = sshPortsOf(s),
                                   .PanelPort = firewall::panelPort(listen),
                                   .Postfix = firewall::mailInstalledForF2B(),
                                   .FTP = c->FTP.Installed});
  };
  o.xdpReconcile = [&s](base::Writer* log, bool install) {
    firewall::xdpReconcile(log, install, firewallXDPHost(s));
  };
  o.f2bUnban = [](std::string_view addr) { base::Ignore(firewall::f2bUnban(addr)); };
  o.ramKB = [] { return static_cast<int64_t>(sysinfo::Collect("/").MemTotalKB); };
  o.setConntrackMax = [](base::Writer& log, int64_t size) {
    base::Ignore(system::RunStream(log, "systemd-run",
                                   {"--pipe", "--quiet", "--collect", "sysctl", "-w",
                                    "net.netfilter.nf_conntrack_max=" + std::to_string(size)}));
  };
  o.clientIP = [&s](const httpd::Request& r) {
    return clientIP(r, s.cfg.Get()->Panel.FrontProxy);
  };
  return o;
}

// What the network page's IP moves and Main IP change reach: the site records, the accounts'
// and plans' addresses, the managed master zones, the web apply, the address grants, the hosts
// file and the services that follow the Main IP.
netcfg::IPMoveHooks networkMoveHooks(Server& s) {
  auto& siteSvc = static_cast<SiteServices&>(*s.sites);
  site::Manager* sites = &siteSvc.sites;
  dns::Manager* zones = &siteSvc.dns;
  return {
      .listSites = [sites] { return sites->List(); },
      .updateSite = [sites](const std::string& id,
                            const std::function<base::Result<void>(model::Site&)>& change) {
        return sites->UpdateKeepingNames(id, change);
      },
      .accountAllowedIPs = [&s] {
        std::map<std::string, std::vector<std::string>> out;
        auto accounts = s.accountMgr->All();
        if (!accounts) return out;
        std::map<std::string, model::Plan> plans;
        if (auto list = s.plans->List())
          for (model::Plan& p : *list) plans.emplace(plan::ID(p.Name), std::move(p));
        for (const model::Account& a : **accounts) {
          auto p = plans.find(plan::ID(a.Plan));
          out[a.Username] =
              account::Manager::EffectivePlan(a, p == plans.end() ? nullptr : &p->second).AllowedIPs;
        }
        return out;
      },
      .listPlans = [&s] { return s.plans->List(); },
      .masterZones = [zones] {
        std::vector<std::string> out;
        for (const dns::Zone& z : zones->Zones(""))
          if (z.Type == "master") out.push_back(z.Name);
        return out;
      },
      .zoneRecords = [zones](const std::string& zone) { return zones->ZoneRecords(zone); },
      .modifyRecords = [zones](const std::string& zone, const netcfg::RecordsChange& change) {
        return zones->ModifyRecords(zone, change);
      },
      .applyWeb = [&s](base::Writer& log) { return s.applyWeb(log); },
      .grantIP = pendingGrantIP,
      .revokeIPEverywhere = pendingRevokeIPEverywhere,
      .setHostIdentity = [](const std::string& ip, const std::string& hostname) {
        return system::SetHostIdentity(ip, hostname);
      },
      .mailInstalled = [] { return mail::Installed(); },
      .applyMail = [&s](base::Writer& log) { return s.mail->Apply(log); },
      .publishMailDNS = [&s](base::Writer& log) { s.mailDomainsPage->reapplyAllMailDNS(log); },
      .applyFTP = [&s](base::Writer& log) { return s.ftp->Apply(log); },
      .rebindSSH = [&s](base::Writer& log) { s.sshGuard->reapplySSHForMainChange(log); },
      .applyFirewall = [&s](base::Writer&) { s.firewall->fwBootApply(); }};
}

// The SSH server's guarded changes and the browser shell, with their pages. A change that an
// earlier run left unconfirmed is rolled back here.
void buildSecurityPages(Server& s) {
  s.sshGuard = std::make_unique<sshd::Guard>(sshd::GuardDeps{
      .cfg = s.cfg,
      .fwBootApply = [&s] { s.firewall->fwBootApply(); },
      .notifyAdmins = [&s](std::string_view level, std::string_view title,
                           std::string_view text) {
        s.notifyAdmins("admin_security", level, title, text);
      },
      .serverIPs = [] { return system::ServerIPs(); },
      .pendingDir = s.cfg.Path("var/ssh-pending")});
  s.sshGuard->recoverAtStart();
  s.shells = std::make_unique<webshell::shellManager>();
  s.sshPage = std::make_unique<SSHPage>(SSHPageDeps{
      .cfg = s.cfg,
      .kit = *s.kit,
      .guard = *s.sshGuard,
      .checkPassword = [&s](const httpd::Request& r, std::string_view user,
                            std::string_view password) {
        auto cfg = s.cfg.Get();
        return recheckPassword(*s.guesses, auth::Authenticate, cfg->Auth.PAMService, user,
                               password, clientIP(r, cfg->Panel.FrontProxy));
      },
      .setPassword = system::SetPassword});
  s.shellPage = std::make_unique<ShellPage>(ShellPageDeps{.cfg = s.cfg,
                                                          .kit = *s.kit,
                                                          .accounts = *s.accounts,
                                                          .shells = *s.shells,
                                                          .sessions = *s.sessions,
                                                          .sshPorts = [] {
                                                            return sshd::sshRealPorts();
                                                          }});
}

// The file managers' virus scan: a scan of the account's own files, with its ids.
StartScanFunc avScanHook(Server& s) {
  return [&s](const std::string& target, const std::string& label,
              const std::string& owner) -> base::Result<std::string> {
    return TRY(s.antivirus->StartScan(target, label, owner)).ID;
  };
}

void buildPages(Server& s) {
  s.guesses = std::make_unique<SignInThrottle>(SignInThrottle::Clock{},
                                               [&s](std::string_view user, std::string_view addr) {
                                                 return knownLoginIP(*s.store, user, addr);
                                               });
  s.kit = std::make_unique<PageKit>(PageKitDeps{.cfg = s.cfg,
                                                .sessions = *s.sessions,
                                                .render = *s.render,
                                                .store = *s.store,
                                                .accounts = *s.accounts,
                                                .webServers = *s.webServers,
                                                .databases = *s.databases});
  auto notifyUser = [&s](std::string_view user, std::string_view category, std::string_view level,
                         std::string_view title, std::string_view text) {
    s.notifyUser(user, category, level, title, text);
  };
  TwoFADeps twoFADeps = twoFADepsOf(s);
  twoFADeps.notifyUser = notifyUser;
  s.twofa = std::make_unique<TwoFA>(std::move(twoFADeps));
  s.login = std::make_unique<LoginFlow>(loginDepsOf(s));
  s.apiKeys = std::make_unique<APIKeyStore>(*s.store, s.apiKeyPepper);

  auto render = [&s](httpd::ResponseWriter& w, std::string_view name, const web::Page& page) {
    s.kit->render(w, name, page);
  };
  APIDeps api;
  api.cfg = &s.cfg;
  api.keys = s.apiKeys.get();
  api.loadAccount = [&s](std::string_view user) { return s.accounts->loadAccount(user); };
  api.version = [] { return BuildVersion(); };
  s.apiGuard = std::make_unique<APIGuard>(std::move(api));
  APIPageDeps apiPage;
  apiPage.cfg = &s.cfg;
  apiPage.store = s.store.get();
  apiPage.keys = s.apiKeys.get();
  apiPage.render = render;
  apiPage.accountNames = [&s] { return s.accounts->accountNames(); };
  s.apiPage = std::make_unique<APIPage>(std::move(apiPage));

  ProfileDeps profile;
  profile.cfg = &s.cfg;
  profile.store = s.store.get();
  profile.keys = s.apiKeys.get();
  profile.render = render;
  profile.translator = [](std::string_view lang) -> web::Translate {
    return [catalog = i18n::For(lang)](std::string_view key) { return catalog->T(key); };
  };
  profile.handleProfileAction = [&s](httpd::Request& r, std::string_view user, bool isAdmin,
                                     const web::Translate& T) {
    if (auto done = twoFAProfileAction(*s.twofa, r, user, isAdmin, T)) return *done;
    return s.profilePage->profileAction(r, user, isAdmin, T);
  };
  profile.twoFAActive = [&s](std::string_view user) { return s.twofa->twoFAActive(user); };
  profile.twoFAAllowed = [&s](bool isAdmin) { return s.twofa->twoFAAllowed(isAdmin); };
  profile.twoFARequired = [&s](bool isAdmin) { return s.twofa->twoFARequired(isAdmin); };
  profile.notifyUser = notifyUser;
  profile.guesses = s.guesses.get();
  profile.renewSessions = [&s](httpd::ResponseWriter& w, std::string_view user, bool isAdmin) {
    endSessions(s, user);
    s.sessions->Create(w, user, isAdmin ? "admin" : "user");
  };
  s.profilePage = std::make_unique<ProfilePage>(std::move(profile));

  s.loginProtect =
      std::make_unique<LoginProtectPage>(LoginProtectDeps{.cfg = s.cfg,
                                                          .store = *s.store,
                                                          .jobs = *s.jobs,
                                                          .kit = *s.kit,
                                                          .twofa = *s.twofa,
                                                          .accounts = *s.accounts,
                                                          .protection = *s.hostProtection});
  s.mailSettings = std::make_unique<MailSettings>(MailSettingsDeps{.cfg = s.cfg, .jobs = *s.jobs});
  s.statusBar = std::make_unique<StatusBar>(*s.accounts);
  s.webEngine = std::make_unique<webstack::Engine>(*s.store, webstack::SystemRunner());
  s.stackPage = std::make_unique<StackPage>(stackDepsOf(s));
  s.apachePage = std::make_unique<ApachePage>(ApachePageDeps{.cfg = s.cfg,
                                                             .jobs = *s.jobs,
                                                             .kit = *s.kit,
                                                             .engine = *s.webEngine,
                                                             .tk = realApacheToolkit(),
                                                             .applyWeb = s.applyWeb});
  buildAccountPages(s);
  s.runtimeCatalogs = std::make_unique<appruntime::Catalogs>(
      [&s] { return appruntime::Sources::From(s.cfg.Get()->Applications); });
  s.applicationsPage = std::make_unique<ApplicationsPage>(ApplicationsPageDeps{
      .cfg = s.cfg,
      .kit = *s.kit,
      .jobs = *s.jobs,
      .catalogs = *s.runtimeCatalogs,
      .governance = *s.governance,
      .allowed =
          [&s](const model::Site& site) {
            return appruntime::appAllowedFor(s.cfg.Get()->Applications,
                                             s.kit->userPlan(site.Owner), site.App.Runtime);
          },
      .applyWeb = [&s](base::Writer& log) { return s.applyWeb(log); },
      .checkPassword = stackDepsOf(s).checkPassword});
  auto& siteSvc = static_cast<SiteServices&>(*s.sites);
  s.siteCerts = std::make_unique<certs::SiteCerts>(certs::SiteCertsDeps{
      .cfg = s.cfg,
      .client = *s.acme,
      .dns = siteSvc.dns,
      .challenges = *s.acmeChallenges,
      .callback = [&s] { return acmeCallback(s); },
      .getSite = [&siteSvc](std::string_view id) { return siteSvc.sites.Get(id); },
      .sites = [&siteSvc](std::string_view owner) {
        return owner.empty() ? siteSvc.sites.List() : siteSvc.sites.ListByOwner(owner);
      },
      .homeOf = [&s](const std::string& user) -> base::Result<std::string> {
        return TRY(s.kit->homeOf(user)).home;
      },
      .groupOf = [&s](const std::string& user) -> base::Result<int64_t> {
        return TRY(s.kit->homeOf(user)).gid;
      },
      // The pool's Let's Encrypt entries are all for the panel's host name.
      .acmeOthers = [&s](const std::string& domain) {
        if (webmailHostRelies(s, domain) || mailDomainRelies(s, domain)) return true;
        if (domain != base::TrimSpace(s.cfg.Get()->Panel.Hostname)) return false;
        for (const model::SiteCert& c : s.svcPool->svcPoolRead().Certs)
          if (c.Type == "letsencrypt") return true;
        return false;
      },
      .mail = siteMailOf(s),
      .sslDir = {}});
  s.sitePages = std::make_unique<SitePages>(SitePagesDeps{
      .cfg = s.cfg,
      .jobs = *s.jobs,
      .kit = *s.kit,
      .accounts = *s.accounts,
      .webServers = *s.webServers,
      .sites = siteSvc.sites,
      .life = siteSvc.life,
      .checks = siteSvc.checks,
      .dns = siteSvc.dnsView,
      .fpmSeries = [] { return phpfpm::InstalledSeries(); },
      .variant = [&s]() -> std::string {
        auto m = webstack::NewEngine(*s.store).Status("web");
        return m ? m->Variant : std::string();
      },
      .hostIPs = [] { return system::ServerIPs(); },
      .hostIP6s = [] { return system::ServerIP6s(); },
      .siteCerts = s.siteCerts.get(),
      .certManager = [&s](httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page) {
        return s.sslPages->handleCertManager(w, r, page);
      },
      .startScan = avScanHook(s)});
  s.domainsPages = std::make_unique<DomainsPages>(DomainsPagesDeps{
      .dns = siteSvc.dns,
      .kit = *s.kit,
      .accounts = *s.accounts,
      .cfg = s.cfg,
      .hostIPs = [] { return system::ServerIPs(); },
      .siteOwners =
          [&siteSvc] {
            std::vector<std::pair<std::string, std::string>> out;
            if (auto sites = siteSvc.sites.List())
              for (const model::Site& site : *sites) out.emplace_back(site.Domain, site.Owner);
            return out;
          }});
  s.databasesPage = std::make_unique<DatabasesPage>(
      DatabasesPageDeps{.mysql = *s.mysql, .kit = *s.kit, .accounts = *s.accounts});
  s.sqlPage = std::make_unique<SQLStudioPage>(SQLStudioPageDeps{
      .mysql = *s.mysql, .pg = s.pgMgr.get(), .kit = *s.kit, .accounts = *s.accounts});
  s.pgsqlAPI = std::make_unique<PgSQLAPI>(PgSQLAPIDeps{
      .pg = s.pgMgr.get(),
      .kit = *s.kit,
      .accounts = *s.accounts,
      .pgQuotaExceeded = [&s](std::string_view account, bool isAdmin) {
        return s.pgDatabasesPage->pgQuotaExceeded(account, isAdmin);
      }});
  s.sqlAPI = std::make_unique<SQLAPI>(SQLAPIDeps{
      .mysql = *s.mysql,
      .kit = *s.kit,
      .accounts = *s.accounts,
      .dbQuotaExceeded = [&s](std::string_view account) {
        return s.databasesPage->dbQuotaExceeded(account, false);
      }});
  s.dbServerPage = std::make_unique<DBServerPage>(DBServerPageDeps{
      .mysql = *s.mysql,
      .jobs = *s.jobs,
      .kit = *s.kit,
      .cfg = s.cfg,
      .firewallApply = [&s](base::Writer&) -> base::Result<void> {
        s.firewall->fwBootApply();
        return {};
      },
      .remountJails =
          [&s](base::Writer& log) {
            auto all = s.accountMgr->List();
            if (!all) return;
            for (const model::Account& a : *all)
              if (a.Jailed) base::Ignore(jail::RemountMySQL(a.Username, log));
          },
      .unitActive = [](std::string_view unit) { return unitActive(unit); },
      .serverIPs = [] { return system::ServerIPs(); },
      .pdnsUsesMySQL = [] { return powerDNSUsesMySQL(); },
      .memMB = [] { return memTotalMB(); }});
  siteSvc.dns.SetCarryFile(s.cfg.Root() + "/var/dns/switch-zones.json");
  s.dnssysPage = std::make_unique<DNSSysPage>(DNSSysPageDeps{.dns = siteSvc.dns,
                                                             .jobs = *s.jobs,
                                                             .kit = *s.kit,
                                                             .domains = *s.domainsPages,
                                                             .hostIPs = [] { return system::ServerIPs(); }});
  s.mailScope = std::make_unique<MailScope>(
      MailScopeDeps{.mail = *s.mail, .dns = siteSvc.dns, .accounts = *s.accountMgr});
  s.mailboxesPage = std::make_unique<MailboxesPage>(MailboxesPageDeps{
      .mail = *s.mail,
      .scope = *s.mailScope,
      .kit = *s.kit,
      .cfg = s.cfg,
      .reload = [m = s.mail.get()](base::Writer& log) { return m->Reload(log); },
      .writeSieve = [m = s.mail.get()](const model::Mailbox& box) {
        return m->WriteMailboxSieve(box);
      }});
  s.forwardersPage = std::make_unique<ForwardersPage>(ForwardersPageDeps{
      .mail = *s.mail,
      .scope = *s.mailScope,
      .kit = *s.kit,
      .cfg = s.cfg,
      .apply = [m = s.mail.get()](base::Writer& log) { return m->Apply(log); }});
  s.webmailPages = std::make_unique<WebmailPages>(WebmailPagesDeps{
      .cfg = s.cfg,
      .mail = *s.mail,
      .webmail = *s.webmail,
      .hosts = *s.webmailHosts,
      .hostCerts = *s.webmailCerts,
      .scope = *s.mailScope,
      .kit = *s.kit,
      .jobs = *s.jobs,
      .systemctl = [](base::Writer& log, const std::vector<std::string>& args) {
        return system::RunStream(log, "systemctl", args);
      },
      .applyWeb = s.applyWeb,
      .program = std::string(mail::kFernwickProgram)});
  s.mailHealth = std::make_unique<mail::MailHealth>(mail::MailHealthDeps{
      .cfg = s.cfg,
      .dns = static_cast<SiteServices&>(*s.sites).dns,
      .mail = *s.mail,
      .queryUnit = [](const std::string& unit) {
        health::UnitState st = health::queryUnit(unit);
        return mail::UnitStatus{.Known = st.Found, .Active = st.Active == "active"};
      },
      // Mail leaves from the main address until the mail addresses are configurable.
      .sendIP = [&s] { return s.cfg.Get()->Panel.MainIP; }});
  s.mailHealthPage = std::make_unique<MailHealthPage>(MailHealthPageDeps{
      .health = *s.mailHealth, .mail = *s.mail, .scope = *s.mailScope, .kit = *s.kit, .cfg = s.cfg});
  s.mailQueuePage = std::make_unique<MailQueuePage>(MailQueuePageDeps{.mail = *s.mail});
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
  s.mailObsPage =
      std::make_unique<MailObsPage>(MailObsPageDeps{.mail = *s.mail, .stats = *s.mailStats});
  s.statsPage = std::make_unique<StatsPage>(StatsPageDeps{
      .mail = *s.mail, .store = *s.store, .stats = *s.mailStats, .kit = *s.kit});
  s.events->AddProducer("mailq", std::chrono::seconds(5),
                        [p = s.mailObsPage.get(), last = std::make_shared<std::string>()]()
                            -> std::optional<std::string> {
                          std::string now = codec::EncodeJSON(p->mailMonData());
                          if (now == *last) return std::nullopt;
                          *last = now;
                          return now;
                        });
  s.mailCerts = std::make_unique<MailCerts>(MailCertsDeps{
      .mail = *s.mail,
      .dns = siteSvc.dns,
      .apply = [m = s.mail.get()](base::Writer& log) { return m->Apply(log); },
      .loadSite = [&s](const std::string& id) -> std::optional<model::Site> {
        auto site = state::Load<model::Site>(*s.store, "sites", id);
        if (!site) return std::nullopt;
        return *site;
      }});
  s.mailDomainCerts = std::make_unique<certs::MailDomainCerts>(certs::MailDomainCertsDeps{
      .cfg = s.cfg,
      .client = *s.acme,
      .dns = siteSvc.dns,
      .challenges = *s.acmeChallenges,
      .callback = [&s] { return acmeCallback(s); },
      .siteCerts = *s.siteCerts,
      .loadDomain = [m = s.mail.get()](std::string_view d) -> std::optional<model::MailDomain> {
        auto md = state::Load<model::MailDomain>(m->store(), mail::kDomainKind, d);
        if (!md) return std::nullopt;
        return *md;
      },
      .saveDomain = [m = s.mail.get()](const model::MailDomain& md) {
        return state::Save(m->store(), mail::kDomainKind, md.Domain, md);
      },
      .groupOf = [&s](const std::string& user) -> base::Result<int64_t> {
        return TRY(s.kit->homeOf(user)).gid;
      },
      .setForDomain = [&s](std::string_view domain, const certs::MailCertPaths& p,
                           std::string_view label) {
        return s.mailCerts
            ->setMailCertForDomain(*i18n::For("en"), domain, p.Cert, p.Key, p.Chain,
                                   std::string(label))
            .second;
      },
      .applyMail = [m = s.mail.get()](base::Writer& log) { return m->Apply(log); }});
  s.mailDomainsPage = std::make_unique<MailDomainsPage>(MailDomainsPageDeps{
      .mail = *s.mail,
      .scope = *s.mailScope,
      .kit = *s.kit,
      .cfg = s.cfg,
      .dns = siteSvc.dns,
      .apply = [m = s.mail.get()](base::Writer& log) { return m->Apply(log); },
      .hostIPs = [] { return system::ServerIPs(); },
      .ownerDefaultIP = [&siteSvc](const std::string& owner) {
        return siteSvc.defaultAddress(owner);
      },
      .certs = s.mailCerts.get(),
      .domainCerts = s.mailDomainCerts.get(),
      .jobs = s.jobs.get()});
  s.mailAuthPage = std::make_unique<MailAuthPage>(MailAuthPageDeps{
      .mail = *s.mail,
      .scope = *s.mailScope,
      .kit = *s.kit,
      .cfg = s.cfg,
      .dns = siteSvc.dns,
      .apply = [m = s.mail.get()](base::Writer& log) { return m->Apply(log); },
      .ip4s = [] { return system::ServerIPs(); },
      .ip6s = [] { return system::ServerIP6s(); },
      .generateDKIM = [] { return mail::GenerateDKIM(); }});
  s.mailServerPage = std::make_unique<MailServerPage>(MailServerPageDeps{
      .mail = *s.mail,
      .cfg = s.cfg,
      .jobs = *s.jobs,
      .kit = *s.kit,
      .installed = [] { return mail::Installed(); },
      .running = [] { return mail::Running(); },
      .run = [](const std::string& cmd, const std::vector<std::string>& args) {
        return system::RunOutput(cmd, args);
      },
      .hostIPs = [] { return system::ServerIPs(); },
      .checkPassword = [&s](httpd::Request& r, const std::string& user,
                            const std::string& password) {
        return s.twofa->checkPassword(r, user, password).Right;
      },
      .install = [m = s.mail.get()](base::Writer& log) { return m->Install(log); },
      .apply = [m = s.mail.get()](base::Writer& log) { return m->Apply(log); },
      .uninstall = [m = s.mail.get()](base::Writer& log) { return m->Uninstall(log); },
      .switchStack = [m = s.mail.get()](const std::string& key,
                                        base::Writer& log) { return m->Switch(key, log); },
      .reapplyMailDNS = [p = s.mailDomainsPage.get()](base::Writer& log) {
        p->reapplyAllMailDNS(log);
      },
      .reapplyFirewall = [&s](base::Writer&) { s.firewall->fwBootApply(); },
      .sendIP = [&s] {
        return mail::mailSendIP(*s.cfg.Get(),
                                {.lookup =
                                     [](const std::string& host) {
                                       auto ips = site::Resolver::System().Lookup(
                                           host, std::chrono::seconds(3));
                                       return ips ? *ips : std::vector<std::string>{};
                                     },
                                 .hostIPs = [] { return system::ServerIPs(); }});
      },
      .checkBlacklists = [](const std::vector<std::string>& ips,
                            const std::vector<std::string>& zones) {
        return mail::checkBlacklists(mail::BLResolver::System(), ips, zones);
      },
      .extraTabs = {"webmail", "queue"},
      .webmailView = [p = s.webmailPages.get()] { return ToValue(p->webmailTabView()); },
      .extraPost = [p = s.webmailPages.get()](httpd::ResponseWriter& w, httpd::Request& r,
                                              const std::string& action, const web::Page&) {
        return p->handleWebmailTabAction(w, r, action);
      }});
  s.mailAutoconfig =
      std::make_unique<MailAutoconfig>(MailAutoconfigDeps{.mail = *s.mail, .cfg = s.cfg});
  s.memcachedPage = std::make_unique<MemcachedPage>(MemcachedPageDeps{
      .cfg = s.cfg, .jobs = *s.jobs, .kit = *s.kit, .ops = MemcachedOps::Host(s.cfg)});
  FTPHostOps ftpOps = FTPHostOps::Host();
  ftpOps.fwReapply = [&s](base::Writer&) { s.firewall->fwBootApply(); };
  s.ftpPages = std::make_unique<FTPPages>(FTPPagesDeps{.ftp = *s.ftp,
                                                       .accounts = *s.accountMgr,
                                                       .cfg = s.cfg,
                                                       .jobs = *s.jobs,
                                                       .kit = *s.kit,
                                                       .ops = std::move(ftpOps)});
  s.firewallPage = std::make_unique<FirewallPage>(FirewallPageDeps{
      .cfg = s.cfg, .jobs = *s.jobs, .kit = *s.kit, .fw = *s.firewall, .ops = firewallOps(s)});
  NetworkOps netOps = NetworkOps::Host();
  netOps.sshPorts = [&s] { return sshPortsOf(s); };
  netOps.mailInstalled = [&s] { return s.cfg.Get()->Mail.Installed; };
  netOps.webInstalled = [&s] {
    auto web = s.webEngine->Status("web");
    return web && !web->Variant.empty();
  };
  netOps.dnsListen = [&s](const std::vector<std::string>& ips)
      -> std::optional<std::vector<std::string>> {
    dns::Manager& dns = static_cast<SiteServices&>(*s.sites).dns;
    if (!dns.Installed()) return std::nullopt;
    return dns.Config().ListenSet(ips);
  };
  netOps.fwReapply = [&s](base::Writer&) { s.firewall->fwBootApply(); };
  s.networkPage = std::make_unique<NetworkPage>(NetworkPageDeps{.cfg = s.cfg,
                                                                 .jobs = *s.jobs,
                                                                 .kit = *s.kit,
                                                                 .ops = std::move(netOps),
                                                                 .moves = networkMoveHooks(s)});
  s.filesPage = std::make_unique<FilesPage>(
      FilesPageDeps{.accounts = *s.accountMgr, .kit = *s.kit, .startScan = avScanHook(s)});
  s.pgDatabasesPage = std::make_unique<PGDatabasesPage>(
      PGDatabasesPageDeps{.pg = *s.pgMgr, .kit = *s.kit, .accounts = *s.accounts});
  s.pgServerPage = std::make_unique<PGServerPage>(PGServerPageDeps{
      .pg = *s.pgMgr,
      .jobs = *s.jobs,
      .kit = *s.kit,
      .work = {.refreshJails =
                   [&s](base::Writer& log) {
                     static_cast<PanelAccountWork&>(*s.accountWork).refreshJailsPostgres(log);
                   },
               .unmountJails =
                   [&s](base::Writer& log) {
                     static_cast<PanelAccountWork&>(*s.accountWork).unmountJailsPostgres(log);
                   },
               .enablePHP = enablePHPPostgres,
               .firewallApply = [&s] { s.firewall->fwBootApply(); },
               .ramKB = [] {
                 return static_cast<int64_t>(sysinfo::Collect("/").MemTotalKB);
               }}});
  s.phpRegistry = std::make_unique<php::Manager>(s.cfg);
  s.phpPage = std::make_unique<PHPPage>(PHPPageDeps{
      .cfg = s.cfg,
      .store = *s.store,
      .jobs = *s.jobs,
      .kit = *s.kit,
      .webServers = *s.webServers,
      .ops = PHPOps::Host(s.cfg, *s.phpRegistry, s.applyWeb,
                          [&s](base::Writer& log) {
                            static_cast<PanelAccountWork&>(*s.accountWork).refreshJailsPHP(log);
                          }),
      .currentMPM = webstack::CurrentMPM,
      .modPHPVersions = webstack::AvailableModPHP});
  s.modsPage = std::make_unique<ModsPage>(ModsPageDeps{
      .cfg = s.cfg,
      .store = *s.store,
      .jobs = *s.jobs,
      .kit = *s.kit,
      .accounts = *s.accounts,
      .sites = siteSvc.sites,
      .jailedHome = [&s, &siteSvc](const std::string& user) -> std::string {
        if (!siteSvc.jailed(user)) return "";
        auto h = s.kit->homeOf(user);
        return h ? h->home : "";
      },
      .suspended = [&s](const std::string& user) {
        auto a = s.accounts->loadAccount(user);
        return a && (a->Suspended || a->TrafficSuspended);
      },
      .applyMaster = [](const std::string& user, const std::string& series,
                        const std::vector<phpfpm::Pool>& pools,
                        base::Writer& log) -> base::Result<void> {
        TRY(phpfpm::Manager().Apply(user, series, pools, log));
        return {};
      }});
  s.acmeCallbacks = std::make_unique<ACMECallbacks>(ACMECallbacksDeps{
      .token = s.acmeDNSToken,
      .dns = siteSvc.dns,
      .challenges = *s.acmeChallenges,
      .reloadWeb = certs::reloadWebServers,
      // The mail certificates' renewals: their staged copies follow.
      .applyMail = [&s] {
        base::NullWriter discard;
        if (s.cfg.Get()->Mail.Installed) (void)s.mail->Apply(discard);
      },
      .redeployServiceCerts = [pool = s.svcPool.get()](base::Writer& w) {
        pool->redeployServiceCerts(w);
      }});
  s.svcSources = std::make_unique<certs::Sources>(
      certs::SourcesDeps{.cfg = s.cfg,
                         .pool = *s.svcPool,
                         .client = *s.acme,
                         .challenges = *s.acmeChallenges,
                         .dns = siteSvc.dns,
                         .callback = [&s] { return acmeCallback(s); }});
  s.svcSSLPage = std::make_unique<SvcSSLPage>(SvcSSLPageDeps{.cfg = s.cfg,
                                                             .kit = *s.kit,
                                                             .jobs = *s.jobs,
                                                             .pool = *s.svcPool,
                                                             .sources = *s.svcSources,
                                                             .dns = siteSvc.dns,
                                                             .applyWeb = s.applyWeb});
  s.sslPages = std::make_unique<SSLPages>(SSLPagesDeps{
      .cfg = s.cfg,
      .kit = *s.kit,
      .jobs = *s.jobs,
      .sites = siteSvc.sites,
      .life = siteSvc.life,
      .siteCerts = *s.siteCerts,
      .accountNames = [&s] {
        auto names = s.accounts->accountNames();
        return names ? *names : std::vector<std::string>{};
      },
      .renewSnapshot = [&s] { return s.renewal->snapshot(); },
      .soonestExpiry = [] { return certs::soonestCertExpiry(); },
      .applyWeb = s.applyWeb});
  s.jobsPage = std::make_unique<JobsPage>(JobsPageDeps{.store = *s.store,
                                                       .jobs = *s.jobs,
                                                       .kit = *s.kit,
                                                       .accounts = *s.accounts,
                                                       .notifier = *s.notifier});
  s.eventsPage = std::make_unique<EventsPage>(EventsPageDeps{.bus = *s.events});
  s.dashboardPage = std::make_unique<DashboardPage>(
      DashboardPageDeps{.cfg = s.cfg,
                        .store = *s.store,
                        .accounts = *s.accounts,
                        .databases = *s.databases,
                        .kit = *s.kit,
                        .phpSeries = [] { return php::InstalledSeries(); },
                        .sites = [&siteSvc]() -> std::shared_ptr<const std::vector<model::Site>> {
                          auto all = siteSvc.sites.All();
                          return all ? std::move(*all) : nullptr;
                        },
                        .usage = [&s](std::string_view user) { return s.usage->Get(user); },
                        .slices = {},
                        .live = {}});
  s.pending = std::make_unique<PendingPages>(*s.kit);
  buildSecurityPages(s);
}

}  // namespace

// The antivirus engine, its schedules and page. An account's scans stay in its file root (the
// file manager's) and run with its ids; a finished scan updates its schedule and notifies.
void buildAntivirus(Server& s, antivirus::Host host) {
  s.antivirus = std::make_unique<antivirus::Manager>(
      s.cfg, *s.store,
      antivirus::Options{.ownerRoot = [&s](std::string_view owner)
                             -> base::Result<antivirus::OwnerRoot> {
        model::Account a = TRY(s.accountMgr->Get(owner));
        auto root = fileRootsFor(a);
        if (!root || root->UID <= 0 || root->GID <= 0)
          return base::Err("account {} has no file root", owner);
        return antivirus::OwnerRoot{.Dir = root->Dir, .UID = root->UID, .GID = root->GID};
      },
                         .host = std::move(host)});
  s.avScheds = std::make_unique<antivirus::Schedules>(antivirus::SchedulesDeps{
      .store = *s.store,
      .cfg = s.cfg,
      .av = *s.antivirus,
      .homes = [&s] {
        std::vector<std::pair<std::string, std::string>> out;
        if (auto list = s.accountMgr->List())
          for (const model::Account& a : *list)
            out.emplace_back(a.Username, a.Home.empty() ? "/home/" + a.Username : a.Home);
        return out;
      },
      .startJob = [&s](std::string title, std::string lane,
                       std::function<base::Result<void>(base::Writer&)> work) {
        s.jobs->StartRef(title, lane, [work = std::move(work)](job::Job& j) { return work(j); });
      }});
  s.antivirus->OnComplete = [&s](antivirus::ScanResult r) {
    s.avScheds->updateSchedSnapshot(r.ID, r.Status, r.Infected);
    s.notifier->onScanComplete(r.Owner, r.Infected);
  };
  s.avPage = std::make_unique<AntivirusPage>(AntivirusPageDeps{
      .av = *s.antivirus,
      .scheds = *s.avScheds,
      .store = *s.store,
      .accounts = *s.accountMgr,
      .cfg = s.cfg,
      .jobs = *s.jobs,
      .kit = *s.kit,
      .mailApplyAntivirus = [m = s.mail.get()](base::Writer& log) {
        return m->ApplyAntivirus(log);
      }});
}


base::Result<std::unique_ptr<Server>> New(config::Config cfg, Options opts) {
  // The embedded English catalog is always there; a broken language pack is left out.
  (void)i18n::Load(cfg.Path("lang"));
  std::unique_ptr<web::Renderer> render = TRY(web::NewRenderer());
  std::unique_ptr<state::Store> store = TRY(state::Store::Open(cfg.Root()));
  std::unique_ptr<WebServerFacts> webServers = webstackServers();
  ledger::Init(*store);
  webstack::RecoverServiceStartDenial();  // an install that crashed may still deny service starts
  migrate::recordPanelBase();
  migrate::stashPriorHostname(cfg);
  seedServerIPs(cfg);
  migrateSetupComplete(cfg, *store, *webServers);
  auto plans = std::make_unique<plan::Manager>(*store);
  TRY(plans->EnsureDefault());
  (void)::chmod(cfg.Path("etc").c_str(), 0750);
  std::string sessionSecret = TRY(auth::LoadOrCreateSecret(cfg.Path("etc/session.key")));
  std::string jobsDir = cfg.Path("var/log/jobs");
  std::unique_ptr<jobstore::Store> jobLogs = TRY(jobstore::Store::New(jobsDir, sessionSecret, 90));
  jobLogs->Migrate(jobsDir);

  auto srv = std::make_unique<Server>();
  srv->cfg.Set(std::move(cfg));
  // A password changed outside the panel (chpasswd, passwd) ends the login's sessions too.
  srv->sessionGenerations = std::make_unique<auth::Generations>(
      *store, std::make_unique<auth::ShadowStamps>(sessionSecret));
  srv->sessions = std::make_unique<auth::Manager>(
      sessionSecret, /*secure=*/true, auth::Manager::Clock{}, srv->sessionGenerations.get());
  srv->render = std::move(render);
  srv->store = std::move(store);
  srv->plans = std::move(plans);
  srv->jobLogs = std::move(jobLogs);
  srv->jobs = std::make_unique<job::Manager>(srv->jobLogs.get());
  // Event IDs start above every ID of an earlier run, so that a browser resuming from one is
  // told it missed what happened in between.
  srv->events =
      std::make_unique<events::Bus>(static_cast<uint64_t>(base::Time::Now().UnixNano() / 1000));
  srv->sessionSecret = std::move(sessionSecret);
  srv->cronHook = std::make_unique<cron::AccountHook>();
  srv->accountMgr =
      std::make_unique<account::Manager>(*srv->store, srv->cfg, *srv->plans, srv->cronHook.get());
  srv->crons = std::make_unique<cron::Manager>(*srv->store, *srv->accountMgr,
                                               cron::Options{.Root = srv->cfg.Root()});
  srv->cronHook->bind(srv->crons.get());
  srv->mail = std::make_unique<mail::Manager>(*srv->store, srv->cfg);
  srv->ftp = std::make_unique<ftp::Manager>(*srv->store, srv->cfg);
  srv->usage = std::make_unique<usage::Collector>(
      srv->cfg.Path("var/usage.json"),
      [s = srv.get()] {
        return usageSites(*s->store, static_cast<SiteServices&>(*s->sites).sites);
      },
      [s = srv.get()] { return usageAccounts(*s->accountMgr); }, usage::Collector::Clock{},
      [](std::string_view line) { base::Logf("usage: {}", line); });
  srv->accounts = std::make_unique<AccountManagerFacts>(*srv->accountMgr, *srv->usage);
  srv->webServers = std::move(webServers);
  srv->mysql = std::make_unique<db::Manager>(*srv->store, srv->cfg.Path("var/backup/db"));
  srv->pgMgr = std::make_unique<pg::Manager>(*srv->store, srv->cfg.Path("var/backup/pg"));
  srv->pgMgr->accountNames = [s = srv.get()] {
    auto names = s->accounts->accountNames();
    return names ? *names : std::vector<std::string>{};
  };
  srv->databases = std::make_unique<PGDatabaseFacts>(*srv->pgMgr);
  srv->hostProtection = pendingHostProtectionFacts();
  srv->acme = std::make_unique<acme::Client>();
  srv->acmeChallenges = std::make_unique<certs::Challenges>();
  srv->svcPool = std::make_unique<certs::Pool>(certs::PoolDeps{
      .cfg = srv->cfg,
      // FTP and mail have no configuration apply yet: their keys are kept for when they do.
      .ftpApply = [](base::Writer&) -> base::Result<void> { return {}; },
      .mailApply = [](base::Writer&) -> base::Result<void> { return {}; },
      .svcCertInstalled = [s = srv.get()](std::string_view target) {
        if (target == "ftp") return base::Exists("/usr/sbin/proftpd");
        if (target == "mail") return s->cfg.Get()->Mail.Installed;
        return true;
      },
      .reloadWeb = certs::reloadWebServers,
      .acmeRemove = [a = srv->acme.get()](const std::string& host, bool staging) {
        base::NullWriter discard;
        (void)a->Remove(host, staging, discard);
      },
      // Sites', webmail hosts' and mail domains' Let's Encrypt entries.
      .acmeInUse = [s = srv.get()](const std::string& host) {
        auto sites = static_cast<SiteServices&>(*s->sites).sites.List();
        // Unreadable sites may rely on it: the registration stays.
        return !sites || certs::sitesRelyOnACME(*sites, host) || webmailHostRelies(*s, host) ||
               mailDomainRelies(*s, host);
      }});
  {
    auto sites = newSiteServices(srv->cfg, *srv->store, *srv->accounts, opts.SocketFixer);
    webrender::PanelSources web;
    web.HostnameCert = [pool = srv->svcPool.get()] { return pool->activeHostnameCert(); };
    web.Config = &srv->cfg;
    web.Store = srv->store.get();
    web.Sites = &sites->sites;
    web.Accounts = srv->accountMgr.get();
    web.NSHosts = [dns = &sites->dnsView] { return dns->SystemNSHosts(); };
    srv->webmailHosts = std::make_unique<mail::WebmailHosts>(mail::WebmailHostsDeps{
        .store = *srv->store,
        .cfg = srv->cfg,
        .dns = sites->dns,
        .mail = *srv->mail,
        .siteDomains = [m = &sites->sites](std::string_view owner) {
          std::vector<std::string> out;
          if (auto list = m->ListByOwner(owner))
            for (const model::Site& site : *list) {
              out.push_back(site.Domain);
              out.insert(out.end(), site.Aliases.begin(), site.Aliases.end());
            }
          return out;
        }});
    srv->webmailHostRecords = std::make_unique<WebmailHostRecords>(*srv->webmailHosts);
    web.Webmail = srv->webmailHostRecords.get();
    web.WebmailMainHost = [s = srv.get()] { return s->webmail->webmailHost(); };
    srv->applyWeb = [web](base::Writer& log) { return webrender::applyPanelWeb(web, log); };
    sites->applyWeb = srv->applyWeb;
    srv->sites = std::move(sites);
  }
  buildWebmail(*srv);
  srv->notifier = std::make_unique<notify::Notifier>(*srv->store, srv->cfg, *srv->events);
  // Set before any job can start, and never changed afterwards.
  srv->jobs->SetOnFinish(
      [n = srv->notifier.get()](const job::Job& j) { n->onJobFinish(j.Info()); });
  srv->acmeDNSToken = randToken();
  srv->renewal = std::make_unique<certs::Renewal>(certs::RenewalDeps{
      .client = *srv->acme,
      .challenges = *srv->acmeChallenges,
      .pool = *srv->svcPool,
      .callback = [s = srv.get()] { return acmeCallback(*s); },
      .applyMail = [s = srv.get()] {
        base::NullWriter discard;
        if (s->cfg.Get()->Mail.Installed) (void)s->mail->Apply(discard);
      },
      .reloadWeb = certs::reloadWebServers,
      .healthChecks = [s = srv.get()] { runCertHealthChecks(*s); },
      .now = {},
      .wait = {}});
  // Without a pepper, API keys cannot be checked; start-up goes on all the same.
  if (auto pepper = auth::LoadOrCreateSecret(srv->cfg.Path("etc/api.key")))
    srv->apiKeyPepper = *pepper;
  newFirewall(*srv);
  buildPages(*srv);
  buildAntivirus(*srv, {});
  srv->avScheds->migrateAVSchedule();
  job::SetPlanJobLogView(
      [s = srv.get()](std::string_view user) { return s->kit->userPlan(user).JobLogView; });

  srv->routes();
  srv->jobs->StartRetention();
  srv->cronReconcile = std::jthread([c = srv->crons.get()] { c->reconcileCron(); });
  srv->renewalLoop = std::jthread([r = srv->renewal.get()](std::stop_token st) {
    r->renewalLoop(std::chrono::hours(12), st);
  });
  srv->mailStatsLoop = std::jthread([c = srv->mailStats.get()](std::stop_token st) {
    c->Run(std::chrono::seconds(120), st);
  });
  srv->watchers = startWatchers(*srv);
  srv->firewallBoot = std::jthread([fw = srv->firewall.get()] { fw->fwBootApply(); });
  srv->xdpLoop = std::jthread([s = srv.get()](std::stop_token st) {
    firewall::xdpLoop(st, std::chrono::seconds(30), firewallXDPHost(*s));
  });
  srv->avSchedLoop = std::jthread([sc = srv->avScheds.get()](std::stop_token st) {
    sc->avScanSchedLoop(std::chrono::seconds(60), st);
  });
  srv->usageLoop = std::make_unique<UsageLoop>(
      [s = srv.get(), watch = std::make_shared<usage::LimitWatch>()] { usagePass(*s, *watch); },
      std::chrono::minutes(15), [s = srv.get()] { applyDiskQuotas(*s->accountMgr); });
  static_cast<PanelAccountWork&>(*srv->accountWork).startReconcilers();
  if (!srv->sites->standIn()) {
    srv->logRotator = std::jthread([m = &static_cast<SiteServices&>(*srv->sites).sites](
                                       std::stop_token st) { site::RotateLoop(*m, st); });
    srv->appUnitsReconcile = std::jthread(
        [a = &static_cast<SiteServices&>(*srv->sites).apps] { a->reconcileAppUnits(); });
  }
  // A stand-in's hooks read no site: a migration over them would be recorded as done without
  // having moved anything.
  if (!srv->sites->standIn())
    migrate::runMigrations(*srv->store, migrate::Steps(srv->sites->migrationHooks()));
  return srv;
}

}  // namespace panel::server
