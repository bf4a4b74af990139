// The system area: the mail settings of the panel's own messages (welcome mail, notices), and
// the first-run wizard with the setup job's installers, which drive the managers of every other
// area and so are wired after them.

#include "internal/system/system.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/db/manager.h"
#include "internal/dns/manager.h"
#include "internal/mail/stack.h"
#include "internal/osrel/osrel.h"
#include "internal/php/registry.h"
#include "internal/server/facts.h"
#include "internal/server/server.h"
#include "internal/server/system/mail_settings.h"
#include "internal/server/system/setup.h"
#include "internal/server/system/setup_installers.h"
#include "internal/server/wire/wire.h"
#include "internal/setup/runner.h"
#include "internal/sysinfo/sysinfo.h"
#include "internal/system/admin.h"
#include "internal/tlsutil/tlsutil.h"
#include "internal/webstack/engine.h"

namespace panel::server {

base::Result<void> sendWelcomeMail(Server& s, std::string_view name, std::string_view address) {
  return s.mailSettings->sendWelcomeEmail(name, address);
}

void wireSystem(Server& s) {
  s.mailSettings = std::make_unique<MailSettings>(MailSettingsDeps{.cfg = s.cfg, .jobs = *s.jobs});
}

// The first-run wizard and the setup job's installers over the managers built before it.
void wireSetup(Server& s) {
  dns::Manager& zones = siteZones(s);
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
  s.setupClock = std::make_unique<setup::SteadyClock>();
  s.setupVisibility = std::make_unique<setup::Visibility>(
      setup::VisibilityDeps{.resolvers = setup::kPublicResolvers,
                            .clock = s.setupClock.get(),
                            .nameservers = [&zones] { return zones.Config().Nameservers; },
                            .serverAddrs =
                                [] {
                                  std::vector<std::string> all = system::ServerIPs();
                                  std::vector<std::string> v6 = system::ServerIP6s();
                                  all.insert(all.end(), v6.begin(), v6.end());
                                  return all;
                                },
                            .resolveA = {},
                            .resolveNS = {}});
  s.setupRunner =
      std::make_unique<setup::Runner>(setup::RunnerDeps{.host = *s.setupInstallers,
                                                        .visibility = *s.setupVisibility,
                                                        .clock = *s.setupClock,
                                                        .root = s.cfg.Root(),
                                                        .random = {}});
  SetupPageOps ops;
  ops.hostFacts = [] { return sysinfo::Collect("/"); };
  ops.osPretty = [] { return osrel::Current().Pretty; };
  ops.serverIPs = [] { return system::ServerIPs(); };
  ops.sharedIPSet = [&s] { return sharedIPSetOf(s); };
  ops.webVariant = [&s] {
    auto m = s.webEngine->Status("web");
    return m ? m->Variant : std::string();
  };
  ops.webVariants = [] {
    std::vector<Choice> out;
    if (const webstack::Module* web = webstack::FindModule("web"))
      for (const webstack::Variant& v : web->Variants) out.push_back({v.Key, v.Title, ""});
    return out;
  };
  ops.dbEngines = [] {
    std::vector<Choice> out;
    for (const db::Engine& e : db::Catalog()) out.push_back({e.Key, e.Title, ""});
    return out;
  };
  ops.dbInstalled = [&s] {
    auto [rec, ok] = s.mysql->Installed();
    return ok ? rec.Key : std::string();
  };
  ops.readyMailStacks = [] {
    std::vector<Choice> out;
    for (const mail::MailStack& m : mail::MailStacks())
      if (m.Ready) out.push_back({m.Key, m.Title, m.Summary});
    return out;
  };
  ops.phpInstalled = [&s] { return !s.phpRegistry->InstalledSeries().empty(); };
  ops.setHostname = [](std::string_view name) { return system::SetHostname(name); };
  ops.setHostIdentity = [](std::string_view ip, std::string_view host) {
    return system::SetHostIdentity(ip, host);
  };
  ops.ensureSelfSigned = [](const config::Config& c) {
    base::Ignore(tlsutil::EnsureSelfSigned(c.Path(c.TLS.Cert), c.Path(c.TLS.Key), c.Panel.Hostname,
                                           c.Panel.IPs));
  };
  ops.clientIP = [&s](const httpd::Request& r) { return requestClientIP(s, r); };
  s.setupPage = std::make_unique<SetupPage>(SetupPageDeps{.cfg = s.cfg,
                                                          .store = *s.store,
                                                          .jobs = *s.jobs,
                                                          .kit = *s.kit,
                                                          .dns = zones,
                                                          .plans = *s.plans,
                                                          .runner = *s.setupRunner,
                                                          .ops = std::move(ops)});
}

}  // namespace panel::server
