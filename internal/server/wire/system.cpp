// The system area: the mail settings of the panel's own messages (welcome mail, notices), the
// host settings' savers with the brand logo, the settings page, the service control page, the
// kernel tuning page, the reboot page with its timers, the Updates page over the package
// manager, the stack jobs and the self-update, and the first-run wizard with the setup job's
// installers, which drive the managers of every other area and so are wired after them.

#include "internal/system/system.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/account/account.h"
#include "internal/acme/acme.h"
#include "internal/appruntime/runtime.h"
#include "internal/certs/renewal.h"
#include "internal/db/manager.h"
#include "internal/dns/manager.h"
#include "internal/health/host.h"
#include "internal/health/services.h"
#include "internal/i18n/i18n.h"
#include "internal/integrity/catalogue.h"
#include "internal/jail/profiles.h"
#include "internal/kernel/kernel.h"
#include "internal/logretention/logretention.h"
#include "internal/mail/manager.h"
#include "internal/mail/stack.h"
#include "internal/netcfg/detect.h"
#include "internal/netinv/netinv.h"
#include "internal/osrel/osrel.h"
#include "internal/pg/manager.h"
#include "internal/php/registry.h"
#include "internal/reboot/reboot.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/server/apps/applications.h"
#include "internal/server/facts.h"
#include "internal/server/server.h"
#include "internal/server/sites/php.h"
#include "internal/server/system/healthcheck.h"
#include "internal/server/system/mail_settings.h"
#include "internal/server/system/selfupdate.h"
#include "internal/server/system/settings.h"
#include "internal/server/system/settings_host.h"
#include "internal/server/system/setup.h"
#include "internal/server/system/setup_installers.h"
#include "internal/server/system/svccontrol.h"
#include "internal/server/system/sysreboot.h"
#include "internal/server/system/syssettings.h"
#include "internal/server/system/updates_page.h"
#include "internal/server/version.h"
#include "internal/server/wire/wire.h"
#include "internal/setup/runner.h"
#include "internal/sysinfo/sysinfo.h"
#include "internal/system/admin.h"
#include "internal/tlsutil/tlsutil.h"
#include "internal/updates/changelog.h"
#include "internal/updates/stacks.h"
#include "internal/updates/upgrade.h"
#include "internal/web/render.h"
#include "internal/webstack/engine.h"

namespace panel::server {

// Assembles the system pages in three steps: wireSystem for settings, services, reboots and
// updates, wireSetup for the first-run wizard, and wireHealthCheck for the audit. Each step fills
// tables of callbacks and moves them into a page object, which keeps the pages apart from the
// managers. Callbacks that go through the Server look up members when called, so they may name
// parts wired later; references taken by dereferencing need their object at once. The health check
// draws on the Updates page for its stack rows and some repairs, so that page must exist by the
// time an audit runs.
base::Result<void> sendWelcomeMail(Server& s, std::string_view name, std::string_view address) {
  return s.mailSettings->sendWelcomeEmail(name, address);
}

namespace {

// The file apt touches after every successful refresh of its lists, else its package cache.
std::optional<std::chrono::system_clock::time_point> aptListsModTime() {
  // The order decides, not the age: if the stamp file exists its time is returned, even when the
  // package cache is newer.
  for (std::string path :
       {std::string(updates::kListsStamp), std::string("/var/cache/apt/pkgcache.bin")}) {
    struct stat st {};
    // Seconds and nanoseconds are added before the cast to the clock's own tick, so the fraction
    // survives as far as that tick can hold it.
    if (::stat(path.c_str(), &st) == 0)
      return std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  // With neither file present the time is unknown, which the caller can tell apart from a very old
  // refresh.
  return std::nullopt;
}

// The Updates page over the package manager of wireSystem, the stack jobs, the PHP and
// applications pages (wired later, reached only when called) and the self-update.
void wireUpdatesPage(Server& s) {
  // Shared ownership, because several callbacks below each hold a copy of the pointer; the object
  // lives until the last of them is gone. Its own callbacks reach the Server when called, so the
  // mail manager and job manager are looked up at that time.
  auto stacks = std::make_shared<updates::StackJobs>(updates::StackJobsDeps{
      .store = *s.store,
      .catalogue = {.nginxInstalled = [&s] { return s.webServers->NginxInstalled(); },
                    .apacheInstalled = [&s] { return s.webServers->ApacheInstalled(); },
                    .mailInstalled = [] { return mail::Installed(); },
                    .mailApply = [&s](base::Writer& log) { return s.mail->Apply(log); },
                    .dnsEngine = [&s] { return dnsEngineFamily(s); },
                    .registryKey = [&s] { return s.cfg.Get()->PHPRepo.KeyFingerprint; }},
      .runningRef = [&s](const std::string& lane) { return s.jobs->RunningRef(lane); },
      .upgradable = [&s] { return s.updatesMgr->listUpgradable(); },
      .langName = {}});
  // The listen address and key fingerprint are read from the configuration on each call, so a
  // changed setting is picked up without building a new updater.
  auto updater = std::make_shared<selfupdate::Updater>(selfupdate::UpdaterDeps{
      .listen = [&s] { return s.cfg.Get()->Panel.Listen; },
      .keyFingerprint = [&s] { return s.cfg.Get()->PHPRepo.KeyFingerprint; }});
  UpdatesOps ops;
  // This binds the manager object itself and not the member that owns it. The callbacks keep that
  // reference, so s.updatesMgr must be set before this function runs and must not be replaced
  // while the page exists.
  updates::Manager& mgr = *s.updatesMgr;
  ops.listUpgradable = [&mgr] { return mgr.listUpgradable(); };
  ops.runSystemUpgrade = [&mgr](const UpdatesOps::Names& names, base::Writer& log) {
    return mgr.runSystemUpgrade(names, log);
  };
  // The argument order changes here: the page passes the arguments first, the manager takes the
  // log first.
  ops.runApt = [&mgr](const UpdatesOps::Names& args, base::Writer& log) {
    return mgr.runAptStream(log, args);
  };
  ops.applyUpdatesConfig = [&mgr](const config::UpdatesConfig& u, base::Writer& log) {
    return mgr.applyUpdatesConfig(u, log);
  };
  ops.unattendedInstalled = [&mgr] { return mgr.unattendedInstalled(); };
  ops.listsModTime = aptListsModTime;
  ops.now = [] { return std::chrono::system_clock::now(); };
  // The pointer is captured by value, which keeps the stack jobs alive after this function
  // returns; a reference to the local would dangle.
  ops.installedBrelvaneStack = [stacks](const UpdatesOps::Candidates& c) {
    return stacks->installedBrelvaneStack(c);
  };
  ops.installedLangRows = [stacks](const UpdatesOps::Candidates& c) {
    return stacks->installedLangRows(c);
  };
  ops.migrationRows = [stacks] { return stacks->buildMigrationRows(); };
  ops.migrate = [stacks](const std::string& key, base::Writer& log) {
    return stacks->runStackMigration(key, log);
  };
  ops.unfreeze = [stacks](const std::string& key, base::Writer& log) {
    return stacks->runStackUnfreeze(key, log);
  };
  ops.stackUpdate = [stacks](const std::string& pkg, base::Writer& log) {
    return stacks->runBrelvaneStackUpdate(pkg, log);
  };
  // From here on several callbacks go through s, since the registry and the pages they use may not
  // exist yet while this runs. They must be set before the page calls them.
  ops.phpAvailable = [&s] { return s.phpRegistry->Available(); };
  ops.startPHPInstall = [&s](const std::string& pkg) { return s.phpPage->startPHPInstallJob(pkg); };
  ops.catalog = [&s](std::string_view rt, bool refresh) {
    return s.runtimeCatalogs->Catalog(rt, refresh);
  };
  ops.installSeries = [&s](httpd::ResponseWriter& w, httpd::Request& r, const std::string& rt,
                           const std::string& address) {
    s.applicationsPage->jobInstallSeries(w, r, rt, address);
  };
  ops.startSelfUpdate = [updater] { return updater->startSelfUpdate(); };
  ops.changelog = [&s] { return updates::changelog(s.cfg.Root(), BuildVersion()); };
  ops.commands = updates::SystemCommands();
  ops.upgradePkgs = [](base::Writer& log, const UpdatesOps::Names& names) {
    return system::AptUpgradePkgs(log, names);
  };
  // The catalogues are loaded before the renderer is reloaded. If loading fails, TRY returns the
  // error and the renderer is not reloaded.
  ops.reloadLanguages = [&s]() -> base::Result<void> {
    TRY(i18n::Load(s.cfg.Get()->Path("lang")));
    return s.render->Reload();
  };
  s.updatesPage = std::make_unique<UpdatesPage>(
      UpdatesPageDeps{.cfg = s.cfg, .jobs = *s.jobs, .kit = *s.kit, .ops = std::move(ops)});
}

}  // namespace

// The order matters in a few places: the mail and host settings come before the settings page and
// the reboot manager before the reboot page, since those pages take references to them.
void wireSystem(Server& s) {
  s.mailSettings = std::make_unique<MailSettings>(MailSettingsDeps{.cfg = s.cfg, .jobs = *s.jobs});
  s.updatesMgr = std::make_unique<updates::Manager>(updates::ManagerDeps{
      .root = s.cfg.Root(),
      .trackedPGMajor =
          [&s] {
            // Two cases give an empty string: no PostgreSQL manager at all, and a manager that
            // reports nothing installed. The null check must come first because the next line
            // dereferences the pointer.
            if (!s.pgMgr) return std::string();
            auto [rec, ok] = s.pgMgr->Installed();
            return ok ? rec.Major : std::string();
          },
      .securityOnly = [&s] { return s.cfg.Get()->Updates.SecurityOnly; },
      .listsStamp = std::string(updates::kListsStamp),
  });
  // A temporary updater with empty dependencies is asked just for its log path. The one that
  // starts updates is built separately in wireUpdatesPage.
  s.selfUpdatePage = std::make_unique<SelfUpdatePage>(
      SelfUpdatePageDeps{.logPath = selfupdate::Updater({}).logPath()});
  s.hostSettings = std::make_unique<HostSettings>(
      HostSettingsDeps{.cfg = s.cfg, .checkPassword = passwordRecheck(s)});
  // The ACME client and the PHP builds are wired later: read them when the page asks.
  SettingsOps settings;
  // The store is dereferenced on the call, so the profile names reflect what it holds when the
  // page asks.
  settings.jailProfiles = [&s] { return jail::jailProfileNames(*s.store); };
  settings.phpVersions = [&s] { return s.phpRegistry->InstalledSeries(); };
  settings.timeStatus = system::TimeStatus;
  settings.timezones = system::ListTimezones;
  settings.acmeInstalled = [&s] { return s.acme->Installed(); };
  settings.acmeRegistered = [&s](bool staging) { return s.acme->Registered(staging); };
  settings.acmeInstall = [&s](base::Writer& log) { return s.acme->Install(log); };
  settings.acmeRegister = [&s](std::string_view email, bool staging, base::Writer& log) {
    return s.acme->RegisterAccount(email, staging, log);
  };
  settings.aptInstall = system::AptInstall;
  settings.aptPurge = system::AptPurge;
  // Same order as on the Updates page: load the catalogues, then reload the renderer, and stop at
  // the first error.
  settings.reloadLanguages = [&s]() -> base::Result<void> {
    TRY(i18n::Load(s.cfg.Path("lang")));
    return s.render->Reload();
  };
  // The retention dependencies are built anew on each call.
  settings.retention = [&s] { return logretention::HostDeps(s.cfg); };
  s.settingsPage = std::make_unique<SettingsPage>(SettingsPageDeps{.kit = *s.kit,
                                                                   .cfg = s.cfg,
                                                                   .jobs = *s.jobs,
                                                                   .host = *s.hostSettings,
                                                                   .mail = *s.mailSettings,
                                                                   .ops = std::move(settings)});
  s.serviceControlPage = std::make_unique<ServiceControlPage>(
      ServiceControlPageDeps{.kit = *s.kit, .ops = ServiceControlOps::Host()});
  s.coreSettingsPage = std::make_unique<CoreSettingsPage>(CoreSettingsPageDeps{
      .kit = *s.kit, .cfg = s.cfg, .jobs = *s.jobs, .ops = CoreSettingsOps::Host(s.cfg)});
  // The marker's path is worked out once from the configuration, here, and stays fixed for the
  // life of the manager.
  s.reboots = std::make_unique<reboot::Manager>(
      s.cfg, reboot::Host::Real(s.cfg.Path("var/run/reboot-once.marker")));
  // The time, uptime and kernel release come in as callbacks, so the page gets current values each
  // time it asks.
  s.rebootPage = std::make_unique<RebootPage>(
      RebootPageDeps{.kit = *s.kit,
                     .cfg = s.cfg,
                     .jobs = *s.jobs,
                     .reboots = *s.reboots,
                     .ops = {.listUpgradable = [&s] { return s.updatesMgr->listUpgradable(); },
                             .uptime = [] { return reboot::systemUptime(); },
                             .kernelRelease = [] { return kernel::kernelRelease(); },
                             .now = [] { return std::chrono::system_clock::now(); }}});
  // Must follow the creation of s.updatesMgr above, because it binds a reference to that object
  // straight away.
  wireUpdatesPage(s);
}

// The first-run wizard and the setup job's installers over the managers built before it.
void wireSetup(Server& s) {
  // The reference names the manager itself, not something local, so the objects below may keep it
  // after this function returns. The manager has to outlive the installers, the visibility check
  // and the page.
  dns::Manager& zones = siteZones(s);
  // The managers passed with a star are dereferenced on the spot, so each must already exist: the
  // web engine, PHP registry, database, mail, webmail, FTP, firewall, service pool and ACME
  // members. That is why this step cannot run before those areas are wired.
  s.setupInstallers = std::make_unique<SetupInstallers>(SetupInstallersDeps{
      .cfg = s.cfg,
      .web = *s.webEngine,
      .applyWeb = s.applyWeb,
      .webInstalled =
          [&s] { return s.webServers->NginxInstalled() || s.webServers->ApacheInstalled(); },
      .php = *s.phpRegistry,
      .db = *s.mysql,
      .dns = zones,
      .mail = *s.mail,
      .webmail = *s.webmail,
      .mailIdentity = [&s](std::string_view owner) { return mailIdentityOf(s, owner); },
      .ip4s = [] { return system::ServerIPs(); },
      .ip6s = [] { return system::ServerIP6s(); },
      .ownerDefaultIP = [&s](const std::string& owner) { return ownerDefaultAddress(s, owner); },
      .ftp = *s.ftp,
      .firewall = *s.firewall,
      .pool = *s.svcPool,
      .acme = *s.acme,
      .challenges = *s.acmeChallenges,
      .acmeCallback = [&s] { return acmeCallback(s); }});
  // Created first because the visibility check keeps a pointer to it and the runner a reference.
  // Both therefore share one clock, which must live as long as they do.
  s.setupClock = std::make_unique<setup::SteadyClock>();
  // The public resolvers are taken from the configuration once, here. The nameservers and the
  // server's addresses are asked for on each call and so follow later changes.
  s.setupVisibility = std::make_unique<setup::Visibility>(
      setup::VisibilityDeps{.resolvers = s.cfg.Get()->Setup.PublicResolvers,
                            .clock = s.setupClock.get(),
                            .nameservers = [&zones] { return zones.Config().Nameservers; },
                            .serverAddrs =
                                [] {
                                  // IPv4 addresses come first and IPv6 ones are appended: two of
                                  // the former and one of the latter give a list of three with the
                                  // IPv6 address last.
                                  std::vector<std::string> all = system::ServerIPs();
                                  std::vector<std::string> v6 = system::ServerIP6s();
                                  all.insert(all.end(), v6.begin(), v6.end());
                                  return all;
                                },
                            .resolveA = {},
                            .resolveNS = {}});
  // The runner refers to the installers, the visibility check and the clock, so all three have to
  // be built before it.
  s.setupRunner =
      std::make_unique<setup::Runner>(setup::RunnerDeps{.host = *s.setupInstallers,
                                                        .visibility = *s.setupVisibility,
                                                        .clock = *s.setupClock,
                                                        .root = s.cfg.Root(),
                                                        .random = {}});
  // The page reaches the host and the managers through these callbacks. Most of them query afresh
  // on each call, so a reloaded wizard shows the present state and not that of start-up.
  SetupPageOps ops;
  ops.hostFacts = [] { return sysinfo::Collect("/"); };
  ops.osPretty = [] { return osrel::Current().Pretty; };
  ops.serverIPs = [] { return system::ServerIPs(); };
  ops.sharedIPSet = [&s] { return sharedIPSetOf(s); };
  ops.webVariant = [&s] {
    // No status for the "web" module gives an empty variant.
    auto m = s.webEngine->Status("web");
    return m ? m->Variant : std::string();
  };
  ops.webVariants = [] {
    std::vector<Choice> out;
    // An unknown module leaves the list empty. The third field of a choice is the summary, which
    // web variants leave blank, as the database engines below do too.
    if (const webstack::Module* web = webstack::FindModule("web"))
      for (const webstack::Variant& v : web->Variants) out.push_back({v.Key, v.Title, ""});
    return out;
  };
  ops.dbEngines = [] {
    std::vector<Choice> out;
    for (const db::Engine& e : db::Catalog()) out.push_back({e.Key, e.Title, ""});
    return out;
  };
  // An empty key means that no engine is installed; the record is read just when the flag beside
  // it is true.
  ops.dbInstalled = [&s] {
    auto [rec, ok] = s.mysql->Installed();
    return ok ? rec.Key : std::string();
  };
  ops.readyMailStacks = [] {
    std::vector<Choice> out;
    // Stacks not marked ready are left out: of three stacks with one not ready, the wizard is
    // offered two.
    for (const mail::MailStack& m : mail::MailStacks())
      if (m.Ready) out.push_back({m.Key, m.Title, m.Summary});
    return out;
  };
  // One installed series of any version is enough to count as installed.
  ops.phpInstalled = [&s] { return !s.phpRegistry->InstalledSeries().empty(); };
  ops.setHostname = [](std::string_view name) { return system::SetHostname(name); };
  ops.setHostIdentity = [](std::string_view ip, std::string_view host) {
    return system::SetHostIdentity(ip, host);
  };
  // Works on the configuration the caller passes in, not on s.cfg, so the hostname and addresses
  // are those of that object. The outcome is deliberately ignored, and a failure here is not
  // reported to the caller.
  ops.ensureSelfSigned = [](const config::Config& c) {
    base::Ignore(tlsutil::EnsureSelfSigned(c.Path(c.TLS.Cert), c.Path(c.TLS.Key), c.Panel.Hostname,
                                           c.Panel.IPs));
  };
  ops.clientIP = [&s](const httpd::Request& r) { return requestClientIP(s, r); };
  // The operations are moved into the page, so ops must not be used after this.
  s.setupPage = std::make_unique<SetupPage>(SetupPageDeps{.cfg = s.cfg,
                                                          .store = *s.store,
                                                          .jobs = *s.jobs,
                                                          .kit = *s.kit,
                                                          .dns = zones,
                                                          .plans = *s.plans,
                                                          .runner = *s.setupRunner,
                                                          .ops = std::move(ops)});
}

// The health check page: the audit's facts from the managers of the other areas, its repairs
// and the run record at its fixed host path.
void wireHealthCheck(Server& s) {
  // Registers the catalogue under the configured root before the health check page is built.
  integrity::RegisterCatalogue(s.cfg.Root());
  // Service control, the service groups and the log viewer name the DNS engine the record does.
  health::SetDNSEngine([&s] { return dnsEngineFamily(s); });
  // The facts are held in a shared pointer that the page's buildInput callback copies, so they
  // stay alive after this function returns. The version is fixed here, while the callbacks query
  // the host or the managers when an audit runs.
  auto facts = std::make_shared<IntegrityFactsDeps>(IntegrityFactsDeps{
      .cfg = s.cfg,
      .panelVersion = BuildVersion(),
      .nginxInstalled = [&s] { return s.webServers->NginxInstalled(); },
      .apacheInstalled = [&s] { return s.webServers->ApacheInstalled(); },
      .mailStack = [&s]() -> std::optional<std::pair<std::string, std::string>> {
        // No mail installation gives no value at all, which differs from a stack with an empty
        // name. The active stack is asked for just after that check.
        if (!mail::Installed()) return std::nullopt;
        mail::MailStack st = s.mail->ActiveStack();
        return std::pair{st.MTA, st.Antispam};
      },
      .dnsEngine = [&s] { return dnsEngineFamily(s); },
      .stacks =
          [&s] {
            std::vector<integrity::StackState> out;
            // The rows come from the Updates page, so the audit and that page agree on the stacks.
            // The page is looked up when the audit runs and must be set by then.
            for (const updates::MigrationRow& r : s.updatesPage->migrationRows()) {
              out.push_back({r.Key, r.Title, r.Provider});
            }
            return out;
          },
      .certs =
          [&s] {
            std::vector<integrity::CertSpec> out;
            // Each target yields one entry whatever happens to its file, so a certificate that
            // cannot be read still appears in the audit under its label and host.
            for (const health::certTarget& t : certTargetsOf(s)) {
              integrity::CertSpec c;
              c.Label = t.label;
              c.Hostname = t.host;
              auto pem = certs::leafCert(t.path);
              // Both branches must have the same type, so an unreadable file is turned into an
              // error Result. A file that can be read but not parsed ends in the same failed
              // state.
              auto info = pem ? tlsutil::CertInfo(*pem)
                              : base::Result<tlsutil::Info>(base::Err("unreadable"));
              if (info) {
                c.NotAfterUnix = info->NotAfter.Unix();
                c.DNSNames = info->DNSNames;
              } else {
                // The expiry and names keep their defaults in this case, so a reader has to look
                // at this flag first.
                c.Missing = true;
              }
              out.push_back(std::move(c));
            }
            return out;
          },
      .disks =
          [] {
            std::vector<integrity::DiskFS> out;
            // The cast to an integer drops any fraction: a usage of 91.7 would be recorded as 91.
            for (const sysinfo::FS& f : sysinfo::Filesystems())
              out.push_back({f.Mount, static_cast<int64_t>(f.Pct())});
            return out;
          },
      .quotaExpected =
          [&s] {
            // A failed listing counts as no quota expected. Otherwise one limit above zero is
            // enough: accounts with 0 and 500 MB give true, while 0 alone gives false.
            auto list = s.accountMgr->List();
            if (!list) return false;
            return std::any_of(list->begin(), list->end(),
                               [](const model::Account& a) { return a.Limits.DiskQuotaMB > 0; });
          },
      .quotaActive = [] { return system::QuotaActive("/home"); },
      .netBackend = [] { return netcfg::Detect(); },
      .countIPv4NICs =
          [] {
            // Counts interfaces, not addresses. Loopback, a card with two global IPv4 addresses
            // and a card with IPv6 alone give 1.
            int n = 0;
            for (const netinv::Iface& i : netinv::Collect()) {
              if (i.Loop) continue;
              if (std::any_of(i.Addrs.begin(), i.Addrs.end(),
                              [](const netinv::Addr& a) { return a.IsV4() && a.IsGlobal(); }))
                ++n;
            }
            return n;
          },
      .serverIPs = [] { return system::ServerIPs(); }});
  // Repairs reuse the functions of the other areas and write to the log they are given. Those that
  // go through s look up the mail manager or the Updates page when a repair starts.
  IntegrityRepairOps repairs;
  repairs.regenMail = [&s](base::Writer& log) { return s.mail->Apply(log); };
  repairs.pruneOrphanPHP = [](base::Writer& log) { return pruneOrphanPHPOf(log); };
  // The parameters change order here: the repair passes the log first, the helper takes the
  // Server, then the majors, then the log.
  repairs.removeOrphanPGMajors = [&s](base::Writer& log, const std::string& majors) {
    return removeOrphanPGMajorsOf(s, majors, log);
  };
  repairs.updateLangs = [&s](base::Writer& log) {
    return s.updatesPage->upgradeLanguagePacks(log);
  };
  repairs.startSelfUpdate = [&s] { return s.updatesPage->startSelfUpdate(); };
  // The input is built when the page calls buildInput, not at start-up. The callback holds its own
  // copy of the shared facts pointer, which ties their lifetime to the page.
  s.healthCheckPage = std::make_unique<HealthCheckPage>(HealthCheckPageDeps{
      .cfg = s.cfg,
      .jobs = *s.jobs,
      .kit = *s.kit,
      .buildInput = [facts] { return buildIntegrityInput(*facts, integrity::sysOper()); },
      .notifyAdmins = [&s](std::string_view category, std::string_view level,
                           std::string_view title,
                           std::string_view body) { s.notifyAdmins(category, level, title, body); },
      .repairs = std::move(repairs)});
}

}  // namespace panel::server
