#pragma once
// The XDP drop filter: xdp-filter loaded with an allow policy on the interfaces that carry the
// host's IPv4 addresses, its source list following the blocked single addresses that the
// allow-list does not cover. The panel keeps no state of its own: every decision reads
// "xdp-filter status" afresh, so concurrent reconciles only race to the same end.
//
//   firewall::xdpReconcile(&jobLog, true, firewall::XDPHost(cfg));

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/firewall/fail2ban.h"

namespace panel::firewall {

// Whether xdp-filter is installed.
bool xdpAvailable();

// The mode xdp-filter's status shows iface loaded in ("native", "skb"), std::nullopt when the
// filter is not loaded there.
std::optional<std::string> xdpLoadedMode(std::string_view status, std::string_view iface);
// The filtered source addresses of the status with their packet counts.
std::map<std::string, int64_t> xdpDropTable(std::string_view status);

// The interfaces that carry the host's IPv4 addresses, each once, in address order.
std::vector<std::string> xdpInterfaces();
// The addresses to drop: single addresses of the blocked rows that the allow-list does not
// cover.
std::set<std::string> xdpDesired(const config::FirewallConfig& fw,
                                 const std::vector<FirewallBlockedRow>& blocked);

// What a reconcile reads and runs; Host() is the real host.
struct XDPHost {
  std::function<config::FirewallConfig()> firewall;
  std::function<std::vector<std::string>()> interfaces;
  std::function<std::set<std::string>(const config::FirewallConfig&)> desired;

  static XDPHost Host(std::function<config::FirewallConfig()> firewall);
};

// Brings the filter in line with the saved section. log may be nullptr (output discarded).
// With installing allowed a missing xdp-tools is installed. bpffs is mounted on /sys/fs/bpf
// when it is not, since xdp-filter's maps live there; after its changes the status is read
// again; an address it could not set is tried again (twice), then every interface or address
// still wrong is logged with "!! " and the result is an error naming them. One reconcile runs
// at a time in the process.
base::Result<void> xdpReconcile(base::Writer* log, bool installAllowed, const XDPHost& host);

// Reconciles every period while the section is enabled with its xdp switch on, until stop.
void xdpLoop(std::stop_token stop, std::chrono::seconds period, const XDPHost& host);

// What the status snapshot shows of the filter.
struct XDPInfo {
  bool on = false;
  std::vector<std::string> ifaces;
  std::string mode;
  int64_t dropped = 0;
};
XDPInfo xdpInfo(const std::vector<std::string>& interfaces);
XDPInfo xdpInfoFrom(std::string_view status, const std::vector<std::string>& interfaces);

}  // namespace panel::firewall
