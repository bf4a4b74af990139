#pragma once
// Source routing, which an administrator turns on: every up interface with a global IPv4
// address and a reply gateway gets its own routing table (200 upward, "panel_src_<name>") that
// holds the interface's link routes and a default route through that gateway, and one policy
// rule per global IPv4 address sending traffic from it to that table, so that replies from a
// secondary address leave through its own interface while its on-link neighbours stay on the
// link. The gateway is the interface's own or the one the administrator names, never a guess
// and never an address of this host; an interface without one gets no table. Derived from the
// live inventory each time routing is rendered; never stored.
//
//   netcfg::RouteSet src = netcfg::sourceRouteConfig(cfg, netinv::Collect(), gateways);

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/netcfg/apply.h"
#include "internal/netinv/netinv.h"
#include "internal/netroute/netroute.h"

namespace panel::netcfg {

// A routing set: what the boot script and the table-names file are rendered from.
struct RouteSet {
  std::vector<netroute::Route> routes;
  std::vector<netroute::Rule> rules;
  std::vector<netroute::Table> tables;
  std::vector<netroute::VLAN> vlans;
};

// A row of the reachability tab.
struct SrcGWRow {
  std::string Iface;
  std::string IPv4;     // primary address with prefix
  std::string Gateway;  // the reply gateway in effect
  bool HasDef = false;  // the interface has a gateway of its own, live or configured
};

// Every character but ASCII letters, digits, "-" and "_" becomes one "_".
std::string sanitizeTableName(std::string_view name);
// The network of an IPv4 address as a prefix ("192.0.2.0/24" for 192.0.2.77/24); "" for an
// address that is no IPv4 address or a prefix outside 0 to 31, which has no link of its own.
std::string linkPrefix(std::string_view ip, int64_t prefix);
// The reply gateway of an interface: the trimmed override, else the interface's own gateway;
// "" when neither is an IPv4 address that no interface of this host (live) holds.
std::string srcGateway(const std::string& iface, const std::vector<netinv::Iface>& live,
                       const std::map<std::string, std::string>& ifaceGateways,
                       const std::map<std::string, std::string>& overrides);
// Whether addr is an address of one of the live interfaces.
bool hostAddress(std::string_view addr, const std::vector<netinv::Iface>& live);
// Device to gateway of the live default routes of `ip -json route show` (first per device).
std::map<std::string, std::string> parseDefaultGateways(std::string_view json);
std::map<std::string, std::string> liveDefaultGateways(const Query& query);

// The derived tables, routes and rules (empty when source routing is off).
RouteSet sourceRouteConfig(const config::Config& cfg, const std::vector<netinv::Iface>& live,
                           const std::map<std::string, std::string>& ifaceGateways);
std::vector<SrcGWRow> sourceGatewayRows(const config::Config& cfg,
                                        const std::vector<netinv::Iface>& live,
                                        const std::map<std::string, std::string>& ifaceGateways);
// Interfaces without a gateway of their own, to the reply gateway they use.
std::map<std::string, std::string> sourceGatewayMap(const std::vector<SrcGWRow>& rows);
// The "gw_<iface>" fields whose first value is an IP address.
std::map<std::string, std::string> parseGatewayForm(
    const std::map<std::string, std::vector<std::string>>& form);

}  // namespace panel::netcfg
