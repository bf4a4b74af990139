/*
 * Turns the stored service bindings and panel-off addresses into firewall deny rules, and tidies
 * the posted values they come from. withBindRules is the way in for the firewall: derivedBindRules
 * resolves each binding to an address, denyPortsOnOtherIPs expands it into rules for the other
 * server addresses, and the result is appended to a copy of the firewall configuration. An empty
 * string stands for all addresses, so a binding that resolves to it yields no rules.
 */
#include "internal/netcfg/bind.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"

namespace panel::netcfg {
namespace {

// Accepts dotted IPv4 text only, so an IPv6 address in hostIPs still cannot be chosen as a
// binding.
bool isIPv4(std::string_view s) {
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool contains(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

std::string normServiceBind(std::string_view value, const std::vector<std::string>& hostIPs) {
  std::string v(base::TrimSpace(value));
  if (v == "main") return v;
  if (isIPv4(v) && contains(hostIPs, v)) return v;
  return "";
}

std::string resolveBind(std::string_view bind, const config::Config& cfg,
                        const std::vector<std::string>& hostIPs) {
  std::string b(base::TrimSpace(bind));
  if (b == "main") return std::string(base::TrimSpace(cfg.Panel.MainIP));
  // A stored address that hostIPs lacks resolves to "", and no rules are derived from it.
  if (!b.empty() && contains(hostIPs, b)) return b;
  return "";
}

std::string bindLabel(std::string_view bind, const config::Config& cfg, const i18n::Catalog& lang) {
  std::string b(base::TrimSpace(bind));
  if (b.empty()) return lang.T("net.bind_all");
  if (b == "main") return lang.T("net.bind_main_ip", {"ip", base::TrimSpace(cfg.Panel.MainIP)});
  return b;
}

std::string bindLabel(std::string_view bind, const config::Config& cfg) {
  return bindLabel(bind, cfg, *i18n::For(""));
}

std::vector<config::FirewallRule> denyPortsOnOtherIPs(const std::string& ip,
                                                      const std::string& note,
                                                      const std::vector<std::string>& ports,
                                                      const std::vector<std::string>& serverIPv4s) {
  std::vector<config::FirewallRule> out;
  for (const std::string& other : serverIPv4s) {
    // The bound address itself stays open: three server addresses, ip among them, and two ports
    // give four rules.
    if (other == ip) continue;
    for (const std::string& port : ports) {
      config::FirewallRule r;
      r.Action = "deny";
      r.Proto = "tcp";
      r.Dest = other;
      r.Port = port;
      r.Note = note;
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<std::string> ftpPorts(const config::Config& cfg) {
  std::vector<std::string> out{"21"};
  // The range needs a positive lower end not above the upper one: 40000 and 40100 add
  // "40000-40100", 0 and 0 leave just "21".
  if (cfg.FTP.PassiveMin > 0 && cfg.FTP.PassiveMax >= cfg.FTP.PassiveMin)
    out.push_back(fmt::format("{}-{}", cfg.FTP.PassiveMin, cfg.FTP.PassiveMax));
  return out;
}

std::vector<config::FirewallRule> derivedBindRules(const config::Config& cfg, const BindFacts& f) {
  std::vector<config::FirewallRule> out;
  auto add = [&](std::vector<config::FirewallRule> rules) {
    out.insert(out.end(), rules.begin(), rules.end());
  };
  const std::vector<std::string>& ips = f.serverIPv4s;
  // Mail and FTP rules depend on the service being installed; SSH has no such test, but an empty
  // f.sshPorts gives no rules either.
  if (std::string ip = resolveBind(cfg.Network.MailBind, cfg, ips); !ip.empty() && f.mailInstalled)
    add(denyPortsOnOtherIPs(ip, "mail bound to " + ip,
                            {"25", "465", "587", "143", "993", "110", "995"}, ips));
  if (std::string ip = resolveBind(cfg.Network.FTPBind, cfg, ips); !ip.empty() && cfg.FTP.Installed)
    add(denyPortsOnOtherIPs(ip, "FTP bound to " + ip, ftpPorts(cfg), ips));
  if (std::string ip = resolveBind(cfg.Network.SSHBind, cfg, ips); !ip.empty())
    add(denyPortsOnOtherIPs(ip, "SSH bound to " + ip, f.sshPorts, ips));
  for (const std::string& raw : cfg.Network.PanelOffIPs) {
    std::string ip(base::TrimSpace(raw));
    // Without a panel port there is nothing to deny, so no rule with an empty Port is made here.
    if (ip.empty() || f.panelPort.empty()) continue;
    config::FirewallRule r;
    r.Action = "deny";
    r.Proto = "tcp";
    r.Dest = ip;
    r.Port = f.panelPort;
    r.Note = "panel disabled on this IP";
    out.push_back(std::move(r));
  }
  return out;
}

config::FirewallConfig withBindRules(const config::FirewallConfig& fw, const config::Config& cfg,
                                     const BindFacts& facts) {
  std::vector<config::FirewallRule> derived = derivedBindRules(cfg, facts);
  config::FirewallConfig out = fw;
  out.Rules.insert(out.Rules.end(), derived.begin(), derived.end());
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> guardPanelOff(
    const std::vector<std::string>& requested, const std::string& mainIP, const std::string& conn) {
  std::string main(base::TrimSpace(mainIP));
  std::vector<std::string> ok, refused;
  for (const std::string& ip : requested) {
    // Only mainIP is trimmed; requested and conn are compared as they stand, so pass them trimmed,
    // as cleanIPList leaves its values. An empty conn protects nothing beyond the Main IP.
    if (ip == main || (!conn.empty() && ip == conn))
      refused.push_back(ip);
    else
      ok.push_back(ip);
  }
  return {ok, refused};
}

std::vector<std::string> cleanIPList(const std::vector<std::string>& values,
                                     const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  for (const std::string& raw : values) {
    std::string v(base::TrimSpace(raw));
    // Trimming comes before both lookups, so " x" and "x" count as one value, kept at the place of
    // the first.
    if (!v.empty() && contains(allowed, v) && !contains(out, v)) out.push_back(v);
  }
  return out;
}

}  // namespace panel::netcfg
