// The firewall area: the ruleset with its confirmation window over the host's open ports and the
// networking page's binding rules, fail2ban and the XDP filter, and the firewall page.

#include <string>
#include <vector>

#include "internal/db/manager.h"
#include "internal/firewall/apply.h"
#include "internal/firewall/scanbans.h"
#include "internal/kernel/kernel.h"
#include "internal/pg/manager.h"
#include "internal/server/facts.h"
#include "internal/server/firewall/firewall_page.h"
#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/wire/wire.h"
#include "internal/sshd/guard.h"
#include "internal/sysinfo/sysinfo.h"
#include "internal/system/system.h"

namespace panel::server {

// Collects which services are installed and how they are set up into a port inventory, and wires
// the firewall manager and its page to it. The inventory is gathered anew at each call, so a
// service installed later counts from the next call on. The manager, the page and the open-ports
// view share that one source and so agree on the ports. The SSH ports take in the guard's pending
// port, or an empty string when there is no guard.
std::vector<std::string> sshPortsOf(Server& s) {
  return firewall::sshPorts(s.sshGuard ? s.sshGuard->pendingSSHPort() : std::string());
}

// The filter gets a callback and not a copy, so it sees the firewall settings in force when it
// asks.
firewall::XDPHost firewallXDPHost(Server& s) {
  return firewall::XDPHost::Host([&s] { return s.cfg.Get()->Firewall; });
}

namespace {

// The firewall's view of the host: the open ports of the installed services, the binding rules,
// the jail inputs of fail2ban and the XDP filter's reads.
firewall::Ports firewallPortsOf(Server& s) {
  auto c = s.cfg.Get();
  firewall::PortInventory inv;
  inv.SSHPorts = sshPortsOf(s);
  // An unset listen address counts as port 8443 on all interfaces. The fail2ban callback below
  // repeats this default, and the two must stay alike or the ruleset and the jails would work with
  // different panel ports.
  inv.PanelPort = firewall::panelPort(c->Panel.Listen.empty() ? "0.0.0.0:8443" : c->Panel.Listen);
  inv.Web = s.webServers->NginxInstalled() || s.webServers->ApacheInstalled() ||
            s.webServers->HAProxyInstalled() || s.webServers->TraefikInstalled();
  inv.Mail = c->Mail.Installed;
  // Judged by the stored server record, not by a running service.
  inv.DNS = s.store->Exists("dns", "server");
  inv.FTP = c->FTP.Installed;
  inv.FTPPassiveMin = c->FTP.PassiveMin;
  inv.FTPPassiveMax = c->FTP.PassiveMax;
  // Needs both an installed engine and remote access switched on: an installed server kept local
  // adds no remote port. Settings are not loaded for an engine that is absent.
  inv.PGRemote = s.pgMgr->Installed().second && s.pgMgr->LoadSettings().AllowRemote;
  inv.MySQLRemote = s.mysql->Installed().second && s.mysql->LoadSettings().AllowRemote;
  return firewall::firewallPorts(inv);
}

}  // namespace

netports::FirewallOpen firewallOpenOf(Server& s) {
  firewall::Ports open = firewallPortsOf(s);
  // Active follows Filters() and not the Enabled flag alone: a firewall enabled with the preset
  // "off" still leaves a listening port exposed.
  return {.TCP = std::move(open.TCP),
          .UDP = std::move(open.UDP),
          .Active = s.cfg.Get()->Firewall.Filters()};
}

namespace {

FirewallHostOps firewallOps(Server& s) {
  FirewallHostOps o;
  o.available = firewall::Available;
  o.ports = [&s] { return firewallPortsOf(s); };
  o.withBindRules = firewallBindRules(s);
  o.serverIPs = [] { return system::ServerIPs(); };
  o.interfaces = netInterfaces;
  o.blocked = firewall::fwBlockedIPs;
  // Reads the configuration at each run, so the jails follow the current SSH, panel and FTP
  // settings.
  o.f2bReconcile = [&s](base::Writer& log) {
    auto c = s.cfg.Get();
    std::string listen = c->Panel.Listen.empty() ? "0.0.0.0:8443" : c->Panel.Listen;
    return firewall::f2bReconcile(log, c->Firewall,
                                  {.SSHPorts = sshPortsOf(s),
                                   .PanelPort = firewall::panelPort(listen),
                                   .Postfix = firewall::mailInstalledForF2B(),
                                   .FTP = c->FTP.Installed,
                                   .Logs = firewall::f2bHostLogs()});
  };
  o.jails = firewall::f2bJailStates;
  // The page chooses the log and whether to install; the manager's own callback passes no log,
  // never installs and drops the outcome.
  o.xdpReconcile = [&s](base::Writer* log, bool install) {
    return firewall::xdpReconcile(log, install, firewallXDPHost(s));
  };
  // The outcome is dropped here and in the next callback, so a failed lift is not reported to the
  // caller.
  o.f2bUnban = [](std::string_view addr) { base::Ignore(firewall::f2bUnban(addr)); };
  o.liftScanBan = [](std::string_view addr) { base::Ignore(firewall::liftScanBan(addr)); };
  o.ramKB = [] { return static_cast<int64_t>(sysinfo::Collect("/").MemTotalKB); };
  // Through the kernel page's drop-in, which an uninstall takes back.
  o.setConntrackMax = [&s](base::Writer& log, int64_t size) {
    auto set = kernel::setSysctlKey(s.cfg.Get()->Kernel.Sysctl, "net.netfilter.nf_conntrack_max",
                                    std::to_string(size), log, kernel::ApplyDeps::Host(s.cfg));
    // The callback returns nothing, so a failure shows only as this line in the log.
    if (!set) base::Ignore(log.Write("!! conntrack size: " + set.error().message() + "\n"));
  };
  o.clientIP = [&s](const httpd::Request& r) { return requestClientIP(s, r); };
  return o;
}

}  // namespace

// The manager has to be built before the page, which keeps a reference to it.
void wireFirewall(Server& s) {
  s.firewall = std::make_unique<firewall::Manager>(firewall::ManagerDeps{
      .cfg = s.cfg,
      .ports = [&s] { return firewallPortsOf(s); },
      .withBindRules = firewallBindRules(s),
      .notifyAdmins = [&s](std::string_view category, std::string_view level,
                           std::string_view title,
                           std::string_view text) { s.notifyAdmins(category, level, title, text); },
      .xdpReconcile =
          [&s] { base::Ignore(firewall::xdpReconcile(nullptr, false, firewallXDPHost(s))); },
      .f2bActive = {},
      .blocked = {},
      .xdpInfo = {},
      .tableLoaded = {},
      .clock = nullptr,
      .dir = ""});
  s.firewallPage = std::make_unique<FirewallPage>(FirewallPageDeps{
      .cfg = s.cfg, .jobs = *s.jobs, .kit = *s.kit, .fw = *s.firewall, .ops = firewallOps(s)});
}

}  // namespace panel::server
