#pragma once
// The administrator's network page (section "network", "/app/network"): the live interfaces
// with up, down and restart, the addresses with their uses, service binding and source
// routing, policy routing and VLANs, and the kernel options, in six tabs. Every change that
// touches the host runs as a job in the lane "network"; the risky ones arm the host's timed
// revert, whose banner (above the tabs) counts down and offers "Keep changes" and "Revert now".
// The navigation marks the section administrator-only, so an account user never reaches it.
//
//   NetworkPage page({.cfg = cfg, .jobs = jobs, .kit = kit});
//   section("network", page(networkPage, &NetworkPage::handleNetwork));

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/netcfg/apply.h"
#include "internal/netcfg/bind.h"
#include "internal/netcfg/iface.h"
#include "internal/netcfg/ipmove.h"
#include "internal/netcfg/revert.h"
#include "internal/netcfg/routing.h"
#include "internal/netinv/netinv.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::i18n {
class Catalog;
}

namespace panel::server {

class PageKit;

// What the page does to and reads from the host; Host() is the real thing, tests replace
// single entries (the service manager is not PID 1 everywhere the tests run).
struct NetworkOps {
  netcfg::Runner run;                                       // state-changing commands
  netcfg::Query query;                                      // read-only commands
  std::function<std::vector<netinv::Iface>()> inventory;    // the live interfaces
  std::function<std::string()> backend;                     // "netplan", "ifupdown", "networkd"
  // The DNS server's listen set among the given addresses; none while no DNS engine is installed.
  std::function<std::optional<std::vector<std::string>>(const std::vector<std::string>&)> dnsListen;
  std::function<bool()> webInstalled;  // a web-server arrangement is installed
  std::function<bool()> mailInstalled;
  std::function<std::vector<std::string>()> sshPorts;
  // Re-applies the firewall from the saved configuration (through withBindRules); empty while
  // no firewall is installed.
  std::function<void(base::Writer&)> fwReapply;
  int revertDelay = netcfg::kRevertDelaySecs;
  // The reachability probe's target when an edit names none: a public resolver's IPv4 address.
  std::string probeTarget = "9.9.9.9";
  std::string netplanDir = netplan::kDir;
  std::string ifupdownMain = ifupdown::kMainFile;
  std::string sysctlFile = netcfg::kSysctlFile;
  netcfg::RoutingPaths routingFiles;

  static NetworkOps Host();
};

struct NetworkPageDeps {
  config::Store& cfg;
  job::Manager& jobs;
  PageKit& kit;
  NetworkOps ops = NetworkOps::Host();
  // The records and services the IP moves and the Main IP change reach.
  netcfg::IPMoveHooks moves;
};

// The canonical tab of a request's "tab" value: aliases "inventory" and "shared" map to
// "interfaces" and "addresses"; anything unknown is "interfaces".
std::string netTabOf(std::string_view tab);

// The server's IPv4 addresses, sorted as text (never fails).
std::vector<std::string> serverIPv4s(const std::vector<netinv::Iface>& live);

class NetworkPage {
 public:
  explicit NetworkPage(NetworkPageDeps deps);

  void handleNetwork(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);

  // The view the template "network" renders; with refusal, the interface dialog the request
  // posted shows the posted values and the reason.
  tmpl::Value buildNetworkView(httpd::Request& r, const web::Page& page,
                               const std::string& refusal = "");

  // The link changes of the Interfaces tab (each a job's body).
  base::Result<void> ifaceUp(const std::string& name, base::Writer& log);
  base::Result<void> ifaceDown(const std::string& name, const std::string& client,
                               base::Writer& log);
  base::Result<void> ifaceRestart(const std::string& name, base::Writer& log);
  // The device and source address of the server's route to addr; both empty without one.
  std::pair<std::string, std::string> clientIface(const std::string& addr);
  // The global addresses of the other up interfaces, "addr (iface)".
  std::vector<std::string> otherReachableIPs(const std::string& name);

  // The configured settings of the active backend's interfaces, with what uses their first
  // IPv4 address.
  std::vector<netcfg::IfaceCfg> ifaceConfigs();
  // Primary, BindCount and BindHint of each entry.
  void fillBindings(std::vector<netcfg::IfaceCfg>& cfgs);
  // The derived firewall rules for the firewall's rulesets.
  netcfg::BindRulesFn bindRules();
  // Applies all panel routing once at start when any of it is configured (no revert).
  void sourceRouteBootApply();

  netcfg::RevertSlot& revertSlot() { return *slot; }
  netcfg::Routing& routing() { return *routes; }
  netcfg::IPMoves& ipMoves() { return *mover; }

 private:
  void startJob(httpd::ResponseWriter& w, httpd::Request& r, const std::string& title,
                const std::string& tab, job::Work work);
  bool handleAction(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  void routingAction(httpd::ResponseWriter& w, httpd::Request& r, const std::string& action);
  void saveServiceBinds(httpd::ResponseWriter& w, httpd::Request& r);
  void configureIface(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  // The Interfaces tab: the cards (Ifaces), the names (Ifaces2), the configured settings
  // (IfaceCfgs) and the create dialogs (NewBond, NewBridge), set into view.
  void interfacesView(tmpl::Map& view, const std::vector<netinv::Iface>& live,
                      const std::map<std::string, std::string>& srcGateways,
                      httpd::Request& r, const std::string& refusal);
  tmpl::List serviceBindOverview(const i18n::Catalog& lang, const config::Config& cfg,
                                 const netcfg::BindFacts& facts);
  // The facts with the given SSH ports, else the ports read now.
  netcfg::BindFacts bindFacts(const config::Config& cfg,
                              std::optional<std::vector<std::string>> sshPorts = std::nullopt);

  // The Main IP, the shared pool and the moves off an address (ipchange.cpp).
  void confirmNet(httpd::ResponseWriter& w, httpd::Request& r, const std::string& tab);
  void saveMainIP(httpd::ResponseWriter& w, httpd::Request& r);
  void saveShared(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void applyIPChange(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // The page holding only the card that moves the sites off oldIP before it leaves hosting;
  // chosen preselects owners' destinations, err is a refusal shown above it.
  void showIPChangePreview(httpd::ResponseWriter& w, web::Page page, const std::string& oldIP,
                           const std::map<std::string, std::string>& chosen = {},
                           const std::string& err = "");
  tmpl::Value ipChangePreview(const std::string& oldIP,
                              const std::map<std::string, std::string>& chosen,
                              const std::string& err);
  // The IPv4 addresses the sites on oldIP may move to.
  std::vector<std::string> moveTargets(const std::string& oldIP);
  std::map<std::string, std::string> ifaceGateways();

  NetworkPageDeps deps;
  std::unique_ptr<netcfg::RevertSlot> slot;
  std::unique_ptr<netcfg::Routing> routes;
  std::unique_ptr<netcfg::IfaceEditor> editor;
  std::unique_ptr<netcfg::IPMoves> mover;
};

}  // namespace panel::server
