#include "internal/firewall/firewall.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/sshd/probes.h"
#include "internal/system/process.h"
#include "internal/system/system.h"

namespace panel::firewall {

namespace {

constexpr std::string_view kT2 = "\t\t";
constexpr std::string_view kT3 = "\t\t\t";

// What Render writes in place of a value that is not allow-listed: tokens nft refuses with a
// message that names them, never a name it would resolve through DNS.
constexpr std::string_view kBadAddr4 = "0.0.0.0/99";
constexpr std::string_view kBadAddr6 = "::/999";
constexpr std::string_view kBadPort = "65536";
constexpr std::string_view kBadIface = "invalid-interface-name";

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal integer from lo to hi, without sign or blanks.
bool decimalIn(std::string_view s, int64_t lo, int64_t hi) {
  if (!allDigits(s) || s.size() > 9) return false;
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v >= lo && v <= hi;
}

struct Addr {
  int family = 0;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {};
};

bool parseAddr(std::string_view text, Addr& out) {
  if (text.empty() || text.size() > 45) return false;
  std::string s(text);
  if (s.find(':') != std::string::npos) {
    out.family = AF_INET6;
    return ::inet_pton(AF_INET6, s.c_str(), out.bytes) == 1;
  }
  out.family = AF_INET;
  return ::inet_pton(AF_INET, s.c_str(), out.bytes) == 1;
}

bool parseCIDR(std::string_view text, Addr& net, int& bits) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  if (!parseAddr(text.substr(0, slash), net)) return false;
  int max = net.family == AF_INET ? 32 : 128;
  std::string_view b = text.substr(slash + 1);
  if (!decimalIn(b, 0, max) || (b.size() > 1 && b[0] == '0')) return false;
  bits = std::stoi(std::string(b));
  return true;
}

bool netContains(const Addr& net, int bits, const Addr& a) {
  if (net.family != a.family) return false;
  int whole = bits / 8, rest = bits % 8;
  if (std::memcmp(net.bytes, a.bytes, static_cast<size_t>(whole)) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (net.bytes[whole] & mask) == (a.bytes[whole] & mask);
}

// An address or network as the script may hold it.
std::string addrValue(std::string_view entry, bool v6) {
  if (validIPOrCIDR(entry)) return std::string(entry);
  return std::string(v6 ? kBadAddr6 : kBadAddr4);
}

std::string portValue(std::string_view port) {
  std::string_view p = base::TrimSpace(port);
  if (!validPortSpec(p)) return std::string(kBadPort);
  // validPortSpec trims around the dash; the script gets the bare form.
  size_t dash = p.find('-');
  if (dash == std::string_view::npos) return std::string(p);
  return std::string(base::TrimSpace(p.substr(0, dash))) + "-" +
         std::string(base::TrimSpace(p.substr(dash + 1)));
}

std::vector<std::string> dedupPorts(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& p : in) {
    std::string v(base::TrimSpace(p));
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(v);
  }
  std::vector<std::string> safe;
  for (const auto& p : out) safe.push_back(portValue(p));
  return safe;
}

std::string joinList(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

void setBlock(std::string& out, std::string_view name, std::string_view type,
              const std::vector<std::string>& elems) {
  fmt::format_to(std::back_inserter(out), "{}set {} {{\n", kT2, name);
  fmt::format_to(std::back_inserter(out), "{}type {}\n{}flags interval\n{}auto-merge\n", kT3, type,
                 kT3, kT3);
  if (!elems.empty())
    fmt::format_to(std::back_inserter(out), "{}elements = {{ {} }}\n", kT3, joinList(elems, ", "));
  fmt::format_to(std::back_inserter(out), "{}}}\n", kT2);
}

std::vector<std::string> ruleLines(const config::FirewallRule& r) {
  std::string verdict = (r.Action == "deny" || r.Action == "drop") ? "drop" : "accept";
  std::string_view src = base::TrimSpace(r.Source), dst = base::TrimSpace(r.Dest);
  bool v6 = src.find(':') != std::string_view::npos || dst.find(':') != std::string_view::npos;
  std::string fam = v6 ? "ip6" : "ip";
  std::vector<std::string> parts;
  if (!r.Iface.empty())
    parts.push_back("iifname \"" + (validIface(r.Iface) ? r.Iface : std::string(kBadIface)) + "\"");
  if (!src.empty()) parts.push_back(fam + " saddr " + addrValue(src, v6));
  if (!dst.empty()) parts.push_back(fam + " daddr " + addrValue(dst, v6));
  std::string prefix = joinList(parts, " ");
  if (!prefix.empty()) prefix += " ";
  std::string_view port = base::TrimSpace(r.Port);
  auto l4 = [&](std::string_view proto) {
    if (!port.empty())
      return prefix + std::string(proto) + " dport " + portValue(port) + " " + verdict;
    return prefix + "meta l4proto " + std::string(proto) + " " + verdict;
  };
  if (r.Proto == "tcp" || r.Proto == "udp") return {l4(r.Proto)};
  if (r.Proto == "both") return {l4("tcp"), l4("udp")};
  if (r.Proto == "icmp") return {prefix + "meta l4proto { icmp, icmpv6 } " + verdict};
  if (prefix.empty()) return {};
  prefix.pop_back();
  return {prefix + " " + verdict};
}

}  // namespace

bool Available() { return system::lookPath("nft").has_value(); }

bool validIP(std::string_view text) {
  Addr a;
  return parseAddr(text, a);
}

bool validIPOrCIDR(std::string_view text) {
  Addr a;
  int bits = 0;
  return parseAddr(text, a) || parseCIDR(text, a, bits);
}

bool ipListed(const std::vector<std::string>& list, std::string_view addr) {
  Addr ip;
  bool isIP = parseAddr(addr, ip);
  for (const auto& e : list) {
    std::string_view entry = base::TrimSpace(e);
    if (entry == addr) return true;
    Addr net;
    int bits = 0;
    if (isIP && parseCIDR(entry, net, bits) && netContains(net, bits, ip)) return true;
  }
  return false;
}

bool validPortSpec(std::string_view text) {
  size_t dash = text.find('-');
  std::vector<std::string_view> parts{text.substr(0, dash)};
  if (dash != std::string_view::npos) parts.push_back(text.substr(dash + 1));
  for (auto p : parts) {
    p = base::TrimSpace(p);
    if (!decimalIn(p, 1, 65535)) return false;
  }
  return true;
}

bool validIface(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::string validateRule(const config::FirewallRule& r) {
  if (r.Action != "allow" && r.Action != "deny") return "action";
  if (r.Proto != "all" && r.Proto != "tcp" && r.Proto != "udp" && r.Proto != "both" &&
      r.Proto != "icmp")
    return "proto";
  if (!r.Source.empty() && !validIPOrCIDR(r.Source)) return "source";
  if (!r.Dest.empty() && !validIPOrCIDR(r.Dest)) return "dest";
  if (!r.Iface.empty() && !validIface(r.Iface)) return "iface";
  if (!r.Port.empty() && !validPortSpec(r.Port)) return "port";
  if (!r.Source.empty() && !r.Dest.empty() &&
      (r.Source.find(':') != std::string::npos) != (r.Dest.find(':') != std::string::npos))
    return "family";
  if (r.Proto == "all" && r.Source.empty() && r.Dest.empty() && r.Iface.empty()) return "too-broad";
  return "";
}

std::vector<std::string> unusableEntries(const config::FirewallConfig& cfg) {
  std::vector<std::string> out;
  for (auto [list, name] :
       {std::pair{&cfg.Allowlist, "allow-list"}, std::pair{&cfg.Blocklist, "block-list"}}) {
    for (const auto& e : *list) {
      std::string_view t = base::TrimSpace(e);
      if (!t.empty() && !validIPOrCIDR(t))
        out.push_back(fmt::format("{} entry {} is not an address or network; it is left out", name,
                                  base::Quote(t)));
    }
  }
  return out;
}

std::vector<std::string> rmString(const std::vector<std::string>& list, std::string_view value) {
  std::vector<std::string> out;
  for (const auto& e : list)
    if (base::TrimSpace(e) != value) out.push_back(e);
  return out;
}

std::string Render(const std::vector<std::string>& tcp, const std::vector<std::string>& udp,
                   const config::FirewallConfig& cfg) {
  std::vector<std::string> allow4, allow6, block4, block6;
  // An entry that is no address stands for no one: leaving it out keeps the rest of the
  // ruleset loadable, where nft would refuse the whole script for it (unusableEntries names it).
  auto split = [](const std::vector<std::string>& list, std::vector<std::string>& v4,
                  std::vector<std::string>& v6) {
    for (const auto& e : list) {
      std::string_view t = base::TrimSpace(e);
      if (t.empty() || !validIPOrCIDR(t)) continue;
      (t.find(':') != std::string_view::npos ? v6 : v4).emplace_back(t);
    }
  };
  split(cfg.Allowlist, allow4, allow6);
  split(cfg.Blocklist, block4, block6);

  std::vector<std::string> dropGroup, acceptGroup;
  for (const auto& r : cfg.Rules) {
    auto& group = (r.Action == "deny" || r.Action == "drop") ? dropGroup : acceptGroup;
    for (auto& l : ruleLines(r)) group.push_back(std::move(l));
  }
  const auto& p = cfg.Protection;
  bool scan = p.Portscan && p.ScanPerSec > 0;

  std::string out;
  out.reserve(4096 + 24 * (cfg.Allowlist.size() + cfg.Blocklist.size()) + 64 * cfg.Rules.size());
  out += "#!/usr/sbin/nft -f\n";
  out += "# Generated by Brelvane Panel — Administration → Firewall. DO NOT EDIT.\n";
  out += "add table inet panel_fw\n";
  out += "delete table inet panel_fw\n";
  out += "table inet panel_fw {\n";
  setBlock(out, "allow4", "ipv4_addr", allow4);
  setBlock(out, "allow6", "ipv6_addr", allow6);
  setBlock(out, "block4", "ipv4_addr", block4);
  setBlock(out, "block6", "ipv6_addr", block6);
  setBlock(out, "tcp_open", "inet_service", dedupPorts(tcp));
  setBlock(out, "udp_open", "inet_service", dedupPorts(udp));
  if (scan) {
    fmt::format_to(std::back_inserter(out),
                   "{}set scan4 {{ type ipv4_addr; flags dynamic,timeout; size 65535; }}\n", kT2);
    fmt::format_to(std::back_inserter(out),
                   "{}set scan6 {{ type ipv6_addr; flags dynamic,timeout; size 65535; }}\n", kT2);
  }
  auto line = [&](std::string_view l) {
    out += kT3;
    out += l;
    out += '\n';
  };
  out += "\n";
  fmt::format_to(std::back_inserter(out), "{}chain input {{\n", kT2);
  line("type filter hook input priority filter; policy drop;");
  line("ct state established,related accept");
  line("iif \"lo\" accept");
  line("ct state invalid drop");
  line("ip saddr @allow4 accept");
  line("ip6 saddr @allow6 accept");
  line("ip saddr @block4 drop");
  line("ip6 saddr @block6 drop");
  if (scan) {
    line("ip saddr @scan4 drop");
    line("ip6 saddr @scan6 drop");
  }
  for (const auto& l : dropGroup) line(l);
  line(
      "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit, "
      "nd-router-advert, echo-reply } accept");
  if (cfg.ICMP) {
    line("ip protocol icmp icmp type echo-request limit rate 5/second accept");
    line("icmpv6 type echo-request limit rate 5/second accept");
  }
  if (p.RateLimit && p.SynPerSec > 0) {
    int64_t burst = p.SynBurst >= 1 ? p.SynBurst : 2 * p.SynPerSec;
    for (auto [m, fam] : {std::pair{"fw_rate4", "ip"}, std::pair{"fw_rate6", "ip6"}})
      line(
          fmt::format("tcp dport @tcp_open ct state new meter {} {{ {} saddr limit rate over "
                      "{}/second burst {} packets }} drop",
                      m, fam, p.SynPerSec, burst));
  }
  if (p.ConnLimit > 0) {
    for (auto [m, fam] : {std::pair{"connlim4", "ip"}, std::pair{"connlim6", "ip6"}})
      line(
          fmt::format("tcp dport @tcp_open ct state new meter {} {{ {} saddr ct count over {} }} "
                      "drop",
                      m, fam, p.ConnLimit));
  }
  line("tcp dport @tcp_open ct state new accept");
  line("udp dport @udp_open accept");
  for (const auto& l : acceptGroup) line(l);
  if (scan) {
    int64_t ban = p.ScanBanSec >= 1 ? p.ScanBanSec : 3600;
    for (auto [m, fam, set] :
         {std::tuple{"psc4", "ip", "scan4"}, std::tuple{"psc6", "ip6", "scan6"}})
      line(
          fmt::format("tcp flags syn ct state new meter {} {{ {} saddr limit rate over "
                      "{}/second burst 5 packets }} add @{} {{ {} saddr timeout {}s }} drop",
                      m, fam, p.ScanPerSec, set, fam, ban));
  }
  fmt::format_to(std::back_inserter(out), "{}}}\n", kT2);
  out += "\n";
  fmt::format_to(std::back_inserter(out), "{}chain forward {{\n", kT2);
  line("type filter hook forward priority filter; policy drop;");
  line("ct state established,related accept");
  fmt::format_to(std::back_inserter(out), "{}}}\n", kT2);
  out += "\n";
  fmt::format_to(std::back_inserter(out), "{}chain output {{\n", kT2);
  line("type filter hook output priority filter; policy accept;");
  fmt::format_to(std::back_inserter(out), "{}}}\n", kT2);
  out += "}\n";
  return out;
}

base::Result<void> nftValidate(std::string_view script) {
  base::StringWriter out;
  system::StringReader in{std::string(script)};
  system::Cmd cmd{.Path = "nft",
                  .Args = {"--check", "--file", "-"},
                  .Stdin = &in,
                  .Stdout = &out,
                  .Stderr = &out};
  if (auto r = system::RunCmd(cmd); !r) {
    std::string_view msg = base::TrimSpace(out.str());
    if (msg.empty()) msg = r.error().message();
    return base::Err("nft check failed: {}", msg);
  }
  return {};
}

Ports firewallPorts(const PortInventory& inv) {
  Ports p;
  p.TCP = inv.SSHPorts;
  p.TCP.push_back(inv.PanelPort);
  if (inv.Web) p.TCP.insert(p.TCP.end(), {"80", "443"});
  if (inv.Mail) p.TCP.insert(p.TCP.end(), {"25", "465", "587", "143", "993", "110", "995"});
  if (inv.DNS) p.TCP.push_back("53");
  if (inv.FTP) {
    p.TCP.push_back("21");
    if (inv.FTPPassiveMin > 0 && inv.FTPPassiveMax >= inv.FTPPassiveMin)
      p.TCP.push_back(fmt::format("{}-{}", inv.FTPPassiveMin, inv.FTPPassiveMax));
  }
  if (inv.PGRemote) p.TCP.push_back("5432");
  if (inv.MySQLRemote) p.TCP.push_back("3306");
  if (inv.DNS) p.UDP.push_back("53");
  return p;
}

std::vector<std::string> sshPortsFrom(std::string_view ssOutput, std::string_view pendingPort,
                                      const std::vector<int>& configured,
                                      const sshd::ListenerCheck& trusted) {
  std::vector<std::string> ports;
  auto add = [&](std::string p) {
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(std::move(p));
  };
  for (int p : sshd::listenerPorts(ssOutput, {"sshd"}, trusted)) add(std::to_string(p));
  for (int p : sshd::listenerPorts(ssOutput, {"systemd"}, trusted)) {
    if (std::find(configured.begin(), configured.end(), p) != configured.end())
      add(std::to_string(p));
  }
  if (!pendingPort.empty()) add(std::string(pendingPort));
  if (ports.empty()) add(configured.empty() ? "22" : std::to_string(configured.front()));
  return ports;
}

std::vector<std::string> sshPorts(std::string_view pendingPort) {
  system::Output ss = sshd::hostRunner()("ss", {"-H", "-tlnp"});
  std::vector<int> configured = sshd::sshSocketListenPorts();
  for (int p : sshd::sshConfigPorts()) configured.push_back(p);
  return sshPortsFrom(ss.err ? ss.text : std::string(), pendingPort, configured);
}

std::string panelPort(std::string_view listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return "8443";
  std::string_view port = listen.substr(colon + 1);
  // "[::1]" without a port, or a bare IPv6 address, has no port to give.
  if (port.empty() || port.find(']') != std::string_view::npos) return "8443";
  std::string_view host = listen.substr(0, colon);
  if (host.find(':') != std::string_view::npos && !(host.front() == '[' && host.back() == ']'))
    return "8443";
  return std::string(port);
}

}  // namespace panel::firewall
