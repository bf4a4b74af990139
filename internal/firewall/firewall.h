#pragma once
// The panel's own nftables table "inet panel_fw": the script that the firewall section and the
// open service ports give, its check with nft, the address and rule checks the firewall page
// applies, and the inventory of the ports that must stay open. Nothing here keeps state or
// writes files; loading, confirming and rolling back live in Manager (apply.h).
//
// Every value that reaches the script is allow-listed where it is written: an address that is
// not an address or network, a port that is not a port or range, or an interface name outside
// [A-Za-z0-9._-]{1,15} never reaches nft as it was typed. An allow-list or block-list entry that
// is no address stands for no one and is left out, so the rest of the ruleset still loads
// (unusableEntries names it for the log); in a rule or a port list Render writes a fixed token
// in its place that fails the nft check, so a bad saved rule stops the apply instead of being
// dropped.
//
//   std::string script = firewall::Render(tcp, udp, cfg.Firewall);
//   TRY(firewall::nftValidate(script));

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/sshd/probes.h"

namespace panel::firewall {

// The script that removes the panel's table and leaves nothing in its place.
inline constexpr std::string_view kRemovalScript =
    "#!/usr/sbin/nft -f\nadd table inet panel_fw\ndelete table inet panel_fw\n";

// Whether an executable "nft" is on the search path.
bool Available();

// The complete script for the TCP and UDP port specifications and the configuration, whose
// Rules already hold the binding rules. Enabled, Preset, XDP and the fail2ban settings are not
// read.
std::string Render(const std::vector<std::string>& tcp, const std::vector<std::string>& udp,
                   const config::FirewallConfig& cfg);

// The allow-list and block-list entries Render leaves out as no address or network, each as a
// warning that names it, in list order.
std::vector<std::string> unusableEntries(const config::FirewallConfig& cfg);

// Checks a script with "nft --check --file -"; the error is "nft check failed: <nft's output>".
base::Result<void> nftValidate(std::string_view script);

// Whether text is an IPv4 or IPv6 address, or a network of either in CIDR form.
bool validIP(std::string_view text);
bool validIPOrCIDR(std::string_view text);
// Whether some entry of list, trimmed, is addr, or a network that contains addr.
bool ipListed(const std::vector<std::string>& list, std::string_view addr);
// One port or a range "a-b", each 1 to 65535 (a reversed range passes; nft refuses it).
bool validPortSpec(std::string_view text);
// Whether name is usable as an interface name in the script.
bool validIface(std::string_view name);
// The first reason a rule is refused ("action", "proto", "source", "dest", "iface", "port",
// "family", "too-broad"), or "" for a valid rule. The note is never checked.
std::string validateRule(const config::FirewallRule& r);
// The entries of list whose trimmed form differs from value, unchanged and in order.
std::vector<std::string> rmString(const std::vector<std::string>& list, std::string_view value);

// What the open ports depend on, as the other subsystems report it.
struct PortInventory {
  std::vector<std::string> SSHPorts;
  std::string PanelPort = "8443";
  bool Web = false;   // a web-server arrangement is installed
  bool Mail = false;  // the mail stack is installed
  bool DNS = false;   // a DNS server is installed
  bool FTP = false;   // the FTP server is installed
  int64_t FTPPassiveMin = 0, FTPPassiveMax = 0;
  bool PGRemote = false;     // PostgreSQL installed and reachable from outside
  bool MySQLRemote = false;  // the MySQL-family server installed and reachable from outside
};
struct Ports {
  std::vector<std::string> TCP, UDP;
};
// The ports the firewall keeps open for the inventory; duplicates are left to Render.
Ports firewallPorts(const PortInventory& inv);

// The SSH ports, without repeats, from "ss -H -tlnp" output: the ports the system's sshd itself
// listens on (running as root: an account's program named "sshd" opens nothing), then those
// the service manager holds that the configured list (socket unit, configuration) names, since
// systemd shows every socket it holds the same way; then the pending port of an SSH change
// (empty for none). When that gives none, the first configured port, or "22".
std::vector<std::string> sshPortsFrom(std::string_view ssOutput, std::string_view pendingPort,
                                      const std::vector<int>& configured,
                                      const sshd::ListenerCheck& trusted = sshd::hostDaemon);
// The SSH ports of this host, from the SSH server's probes and the pending SSH port.
std::vector<std::string> sshPorts(std::string_view pendingPort = "");
// The port of the panel's listen address; "8443" when it has none.
std::string panelPort(std::string_view listen);

}  // namespace panel::firewall
