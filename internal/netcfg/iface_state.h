#pragma once
// What the kernel shows of an interface that its configuration decides: whether it exists, its
// administrative UP flag and its permanent global addresses (those a configuration file or a
// hook made; leases from a DHCP client carry a lifetime and are left out). An interface change
// is judged by this, never by the exit codes of ifup and ifdown alone: both report success
// while an address the stanza names is missing, and ifdown forgets an interface it failed to
// take down.
//
//   LiveIface now = liveIface(query, "eth0");
//   if (std::string gap = stateGap(now, true, {"192.0.2.10/24"}); !gap.empty()) ...

#include <string>
#include <vector>

#include "internal/netcfg/apply.h"

namespace panel::netcfg {

struct LiveIface {
  std::string Name;
  bool Exists = false;
  bool Up = false;
  std::vector<std::string> Addresses;  // "address/prefix", permanent and global only
};

// Reads name through `ip -json addr show`; an interface the kernel does not know reads as not
// existing.
LiveIface liveIface(const Query& query, const std::string& name);

// What keeps got from the wanted state, "" when nothing does: "eth0 is down", "eth0 does not
// have 192.0.2.10/24". A wanted address without a prefix length matches by its IP alone; one
// the kernel gives a narrower scope (IPv4 loopback, IPv6 link-local) is not seen, nor asked for.
std::string stateGap(const LiveIface& got, bool wantUp, const std::vector<std::string>& wantAddrs);

// Shell lines for the revert script that end it with status 1 and the same words unless the
// kernel shows name up with every address of addrs.
std::string shellStateCheck(const std::string& name, const std::vector<std::string>& addrs);

}  // namespace panel::netcfg
