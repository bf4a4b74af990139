#pragma once
// Which configuration system owns the host's interfaces on disk: "netplan", "ifupdown" or
// "networkd". Callers treat anything but "ifupdown" as the netplan backend.
//
//   if (netcfg::Detect() == "ifupdown") ...

#include <functional>
#include <string>
#include <string_view>

namespace panel::netcfg {

using PathPredicate = std::function<bool(std::string_view)>;

// "netplan" with the netplan tool and /etc/netplan; "ifupdown" with ifup and either
// /etc/network/interfaces or /etc/network/interfaces.d; else "networkd".
std::string DetectWith(const PathPredicate& fileExists, const PathPredicate& hasBin);
std::string Detect();

}  // namespace panel::netcfg
