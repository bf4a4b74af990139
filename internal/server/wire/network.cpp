// The network area: the host networking page with its operations, and what its IP moves and
// Main IP change reach of the sites, accounts, zones and services.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/account/account.h"
#include "internal/dns/manager.h"
#include "internal/firewall/apply.h"
#include "internal/ftp/ftp.h"
#include "internal/mail/manager.h"
#include "internal/plan/plan.h"
#include "internal/server/network/network_page.h"
#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/wire/wire.h"
#include "internal/site/manager.h"
#include "internal/sshd/guard.h"
#include "internal/system/admin.h"
#include "internal/system/system.h"
#include "internal/webstack/engine.h"

namespace panel::server {

std::function<config::FirewallConfig(const config::FirewallConfig&)> firewallBindRules(Server& s) {
  // The page is looked up when the returned function runs, not when it is made, so it can be
  // handed out before wireNetwork. Until the page exists, the firewall config comes back
  // unchanged.
  return [&s](const config::FirewallConfig& fw) {
    return s.networkPage ? s.networkPage->bindRules()(fw) : fw;
  };
}

namespace {

// What the network page's IP moves and Main IP change reach: the site records, the accounts'
// and plans' addresses, the managed master zones, the web apply, the address grants, the hosts
// file and the services that follow the Main IP.
netcfg::IPMoveHooks networkMoveHooks(Server& s) {
  // The site and zone managers are fetched once and captured as pointers, so they must exist now
  // and outlive the hooks. The other managers are reached through the server at call time.
  site::Manager* sites = &siteRecords(s);
  dns::Manager* zones = &siteZones(s);
  return {.listSites = [sites] { return sites->List(); },
          .updateSite =
              [sites](const std::string& id,
                      const std::function<base::Result<void>(model::Site&)>& change) {
                return sites->UpdateKeepingNames(id, change);
              },
          .accountAllowedIPs =
              [&s] {
                std::map<std::string, std::vector<std::string>> out;
                auto accounts = s.accountMgr->All();
                // With no account list there is nothing to map, and the caller gets an empty map
                // and no error.
                if (!accounts) return out;
                std::map<std::string, model::Plan> plans;
                // The plans are indexed once, so the loop below needs no store lookup for each
                // account. Moving p in the same call is fine: std::move is just a cast, and the
                // key is computed before emplace takes the plan over. Of two plans with the same
                // ID the first is kept.
                if (auto list = s.plans->List())
                  for (model::Plan& p : *list) plans.emplace(plan::ID(p.Name), std::move(p));
                for (const model::Account& a : **accounts) {
                  // Both sides go through plan::ID, so an account finds its plan by that form of
                  // the name and not by the exact spelling in its record.
                  auto p = plans.find(plan::ID(a.Plan));
                  // An account whose plan isn't found passes a null plan, so EffectivePlan works
                  // from the account alone and the account still gets its entry in the map.
                  out[a.Username] =
                      account::Manager::EffectivePlan(a, p == plans.end() ? nullptr : &p->second)
                          .AllowedIPs;
                }
                return out;
              },
          .listPlans = [&s] { return s.plans->List(); },
          .masterZones =
              [zones] {
                std::vector<std::string> out;
                for (const dns::Zone& z : zones->Zones(""))
                  if (z.Type == "master") out.push_back(z.Name);
                return out;
              },
          .zoneRecords = [zones](const std::string& zone) { return zones->ZoneRecords(zone); },
          .modifyRecords =
              [zones](const std::string& zone, const netcfg::RecordsChange& change) {
                return zones->ModifyRecords(zone, change);
              },
          .applyWeb = [&s](base::Writer& log) { return s.applyWeb(log); },
          .grantIP = [&s](const std::string& owner,
                          const std::string& ip) { return s.accountMgr->GrantIP(owner, ip); },
          .revokeIPEverywhere =
              [&s](const std::string& ip) -> base::Result<void> {
                s.accountMgr->RevokeIPEverywhere(ip);
                // The hook's type asks for a Result, so an empty success is returned once the call
                // is back.
                return {};
              },
          .setHostIdentity =
              [](const std::string& ip, const std::string& hostname) {
                return system::SetHostIdentity(ip, hostname);
              },
          .applyMail = [&s](base::Writer& log) { return s.mail->Apply(log); },
          .publishMailDNS = [&s](base::Writer& log) { reapplyAllMailDNS(s, log); },
          .applyFTP = [&s](base::Writer& log) { return s.ftp->Apply(log); },
          .rebindSSH = [&s](base::Writer& log) { s.sshGuard->reapplySSHForMainChange(log); },
          .applyFirewall = [&s](base::Writer&) { s.firewall->fwBootApply(); }};
}

}  // namespace

// Needs the page, so it may be called only once wireNetwork has run.
std::vector<std::string> sharedIPSetOf(Server& s) { return s.networkPage->ipMoves().sharedIPSet(); }

void wireNetwork(Server& s) {
  // Starts from the host's standard operations and replaces those that need this server's
  // managers. The replacements have to be in place before netOps is moved into the page below.
  NetworkOps netOps = NetworkOps::Host();
  netOps.sshPorts = [&s] { return sshPortsOf(s); };
  netOps.mailInstalled = [&s] { return s.cfg.Get()->Mail.Installed; };
  netOps.webInstalled = [&s] {
    auto web = s.webEngine->Status("web");
    // A status that reads well isn't enough: without a variant, the web server counts as not
    // installed.
    return web && !web->Variant.empty();
  };
  netOps.dnsListen =
      [&s](const std::vector<std::string>& ips) -> std::optional<std::vector<std::string>> {
    dns::Manager& dns = siteZones(s);
    // No value means that no DNS server is installed, which the caller can tell apart from an
    // installed one with an empty listen list.
    if (!dns.Installed()) return std::nullopt;
    // The set is worked out from the addresses passed in, not from those in the config, so it can
    // be asked for addresses that aren't saved yet.
    return dns.Config().ListenSet(ips);
  };
  netOps.fwReapply = [&s](base::Writer&) { s.firewall->fwBootApply(); };
  // Once this is set, the function from firewallBindRules starts to apply the page's bind rules.
  s.networkPage = std::make_unique<NetworkPage>(NetworkPageDeps{.cfg = s.cfg,
                                                                .jobs = *s.jobs,
                                                                .kit = *s.kit,
                                                                .ops = std::move(netOps),
                                                                .moves = networkMoveHooks(s)});
}

}  // namespace panel::server
