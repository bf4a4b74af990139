#pragma once
// The host facts of an audit that need nothing of the application: which interfaces hold an
// address and are up (from iproute2's one-line output), whether the network configuration
// brings an interface up at boot (ifupdown, netplan and systemd-networkd files), the walk that
// finds the executables of the panel's own service stacks, and small readers of listen
// addresses and unit names. Every reader is read-only and reports no error: what cannot be read
// gives an empty or false fact.
//
//   for (auto& [name, up] : integrity::ifacesUp(op.Run("ip", {"-o", "link", "show"}).text)) ...

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/integrity/engine.h"

namespace panel::integrity {

// "panel" stays "panel", a name ending in ".service" stays as it is, others get ".service".
std::string unitName(std::string_view name);
// The port after the last ":" of a listen address, 0 when there is none or it is no number.
int64_t portOf(std::string_view listen);

// The regular files below dir, depth first in name order, whose first four bytes are the ELF
// signature; links to directories are not followed, unreadable entries are passed over.
std::vector<std::string> enumerateStackELF(const std::string& dir);
// Whether the file (a link followed) begins with the ELF signature.
bool isELF(const std::string& path);

// The interfaces of "ip -o addr show" output holding an address other than loopback and
// link-local ones.
std::set<std::string> ifacesWithIP(std::string_view ipAddrOut);
// Interface name to whether the link is up, from "ip -o link show" output.
std::map<std::string, bool> ifacesUp(std::string_view ipLinkOut);

// Each pattern as a path when it has no wildcard, else its sorted matches.
std::vector<std::string> globFiles(const std::vector<std::string>& patterns);
// The file's lines (split at line feeds); none when it cannot be read.
std::vector<std::string> fileLines(const std::string& path);
// Whether an "auto" or "allow-hotplug" line of /etc/network/interfaces(.d) names the interface.
bool ifupdownAutoStart(std::string_view name);
// Whether a netplan file has the interface as a key or a networkd file matches it by name.
bool netplanManaged(std::string_view name);

// The interfaces with an address, whether each is up, and whether it comes up at boot as the
// backend named (netcfg's word: "ifupdown", else netplan or networkd), sorted by name.
std::vector<IfaceState> integrityIfaces(Oper& op, const std::string& backend);

}  // namespace panel::integrity
