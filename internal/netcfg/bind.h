#pragma once
// Service IP binding: mail, FTP and SSH may be bound to one of the server's IPv4 addresses
// ([network] mail_bind, ftp_bind, ssh_bind: empty for all addresses, "main" for the Main IP, or
// an address), and the panel may be switched off on chosen addresses (panel_off_ips). Besides
// each service's own listen option, the firewall fences them: for a bound service, TCP to its
// ports is dropped on every other server IPv4 address; for a panel-off address, TCP to the
// panel's port there. The firewall passes every ruleset it renders through withBindRules.
//
//   netcfg::BindRulesFn fence = [&](const config::FirewallConfig& fw) {
//     return netcfg::withBindRules(fw, *store.Get(), netcfg::BindFacts{...});
//   };

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.h"

namespace panel::i18n {
class Catalog;
}  // namespace panel::i18n

namespace panel::netcfg {

// What the deny rules depend on beyond the configuration.
struct BindFacts {
  std::vector<std::string> serverIPv4s;  // serverIPv4s(): sorted as text
  bool mailInstalled = false;
  std::vector<std::string> sshPorts;  // the SSH server's ports
  std::string panelPort;              // the panel's HTTPS port
};

// The firewall's hook: a copy of fw whose Rules are fw's followed by the derived deny rules;
// fw unchanged when there are none. The input is never modified.
using BindRulesFn = std::function<config::FirewallConfig(const config::FirewallConfig& fw)>;

// A posted service binding: "main" stays, one of hostIPs (IPv4) stays, anything else is ""
// (all addresses).
std::string normServiceBind(std::string_view value, const std::vector<std::string>& hostIPs);
// The address a binding stands for: "main" is [panel] main_ip, one of hostIPs is itself,
// anything else is "".
std::string resolveBind(std::string_view bind, const config::Config& cfg,
                        const std::vector<std::string>& hostIPs);
// How a binding reads in lang: "All IPs", "Main IP (<ip>)" or the address itself.
std::string bindLabel(std::string_view bind, const config::Config& cfg, const i18n::Catalog& lang);
// The same in the default catalogue, as job logs read it.
std::string bindLabel(std::string_view bind, const config::Config& cfg);

// One deny rule per other server address and port.
std::vector<config::FirewallRule> denyPortsOnOtherIPs(const std::string& ip,
                                                      const std::string& note,
                                                      const std::vector<std::string>& ports,
                                                      const std::vector<std::string>& serverIPv4s);
// "21", and the passive range "min-max" when one is set.
std::vector<std::string> ftpPorts(const config::Config& cfg);
// Mail, FTP and SSH rules, then one panel rule per panel-off address.
std::vector<config::FirewallRule> derivedBindRules(const config::Config& cfg,
                                                   const BindFacts& facts);
config::FirewallConfig withBindRules(const config::FirewallConfig& fw, const config::Config& cfg,
                                     const BindFacts& facts);

// Splits requested panel-off addresses into accepted and refused: the Main IP and the address
// the administrator is connected through stay enabled.
std::pair<std::vector<std::string>, std::vector<std::string>> guardPanelOff(
    const std::vector<std::string>& requested, const std::string& mainIP, const std::string& conn);
// Trimmed values that are allowed, each once, in input order.
std::vector<std::string> cleanIPList(const std::vector<std::string>& values,
                                     const std::vector<std::string>& allowed);

}  // namespace panel::netcfg
