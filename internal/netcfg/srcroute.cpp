/*
 * Derives source-based routing from live interface data: each usable interface gets its own table
 * with a default route, and rules that send traffic from its IPv4 addresses there. Default
 * gateways are read from the ip tool's JSON and combined with configured overrides by one
 * selection function, which both the generated routes and the gateway rows use, so the two agree
 * on the gateway. The resulting set is later merged with the configured routing. A second path
 * turns submitted form fields or displayed rows back into an interface-to-gateway map.
 */
#include "internal/netcfg/srcroute.h"

#include <arpa/inet.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/json_parse.h"
#include "internal/base/strings.h"

namespace panel::netcfg {
namespace {

// The pointer borrows from f and is null when no global IPv4 address exists; callers skip such
// interfaces.
const netinv::Addr* primaryV4(const netinv::Iface& f) {
  for (const netinv::Addr& a : f.Addrs)
    if (a.IsV4() && a.IsGlobal()) return &a;
  return nullptr;
}

}  // namespace

std::string sanitizeTableName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The 0x80 bound keeps the result ASCII whatever the locale: "eth0.100" becomes "eth0_100".
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '_';
      if (c >= 0xC0)  // a multi-byte character counts once
        while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

std::string linkPrefix(std::string_view ip, int64_t prefix) {
  in_addr a{};
  if (prefix < 0 || prefix > 31 || inet_pton(AF_INET, std::string(ip).c_str(), &a) != 1) return "";
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart.
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  a.s_addr = htonl(ntohl(a.s_addr) & mask);
  char buf[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) return "";
  return std::string(buf) + "/" + std::to_string(prefix);
}

// Compares text, so addr must be written exactly as the interface list writes it.
bool hostAddress(std::string_view addr, const std::vector<netinv::Iface>& live) {
  for (const netinv::Iface& f : live)
    for (const netinv::Addr& a : f.Addrs)
      if (a.Addr == addr) return true;
  return false;
}

std::string srcGateway(const std::string& iface, const std::vector<netinv::Iface>& live,
                       const std::map<std::string, std::string>& gws,
                       const std::map<std::string, std::string>& overrides) {
  // A route through one of this host's own addresses sends replies back into the host.
  auto usable = [&](std::string_view gw) {
    in_addr a{};
    std::string text(base::TrimSpace(gw));
    return inet_pton(AF_INET, text.c_str(), &a) == 1 && !hostAddress(text, live) ? text : "";
  };
  std::string gw;
  // An override that is not IPv4 or is the host's own address counts as absent, and the discovered
  // gateway is tried next.
  if (auto it = overrides.find(iface); it != overrides.end()) gw = usable(it->second);
  if (gw.empty())
    if (auto it = gws.find(iface); it != gws.end()) gw = usable(it->second);
  return gw;
}

std::map<std::string, std::string> parseDefaultGateways(std::string_view text) {
  std::map<std::string, std::string> out;
  nlohmann::json doc = base::ParseJSONText(text, false);
  if (!doc.is_array()) return out;
  for (const auto& r : doc) {
    if (!r.is_object()) continue;
    auto str = [&](const char* k) {
      auto it = r.find(k);
      return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string dst = str("dst"), gw = str("gateway"), dev = str("dev");
    // The first default route listed for a device wins; try_emplace ignores later ones.
    if (dst == "default" && !gw.empty() && !dev.empty()) out.try_emplace(dev, gw);
  }
  return out;
}

// A failed query gives an empty map, leaving overrides as the sole source of gateways.
std::map<std::string, std::string> liveDefaultGateways(const Query& query) {
  auto out = query("ip", {"-json", "route", "show"});
  return out ? parseDefaultGateways(*out) : std::map<std::string, std::string>{};
}

RouteSet sourceRouteConfig(const config::Config& cfg, const std::vector<netinv::Iface>& live,
                           const std::map<std::string, std::string>& gws) {
  RouteSet set;
  if (!cfg.Network.SourceRoute) return set;
  // Two addresses on the first interface take table 200 with priorities 10000 and 10001; the next
  // interface starts at 201 and 10002. Skipped interfaces use up no number.
  int64_t table = 200, priority = 10000;
  for (const netinv::Iface& f : live) {
    // 253 to 255 are the kernel's default, main and local tables.
    if (table > 252) break;
    if (f.Loop || !f.Up) continue;
    const netinv::Addr* p = primaryV4(f);
    if (!p) continue;
    std::string gw = srcGateway(f.Name, live, gws, cfg.Network.SrcGateways);
    if (gw.empty()) continue;
    // Routing::applyRouting finds earlier tables to flush by this prefix, so both must change
    // together.
    std::string name = "panel_src_" + sanitizeTableName(f.Name);
    set.tables.push_back({table, name});
    // The table stands in for the main one for these sources: without the link routes every
    // neighbour on the interface's own networks would be sent to the gateway.
    std::vector<std::string> links;
    for (const netinv::Addr& a : f.Addrs) {
      if (!a.IsV4() || !a.IsGlobal()) continue;
      std::string link = linkPrefix(a.Addr, a.PrefixLen);
      // Two addresses in one subnet share a single link route.
      if (link.empty() || std::find(links.begin(), links.end(), link) != links.end()) continue;
      links.push_back(link);
      set.routes.push_back({link, "", f.Name, 0, name});
    }
    set.routes.push_back({"default", gw, f.Name, 0, name});
    for (const netinv::Addr& a : f.Addrs)
      if (a.IsV4() && a.IsGlobal()) set.rules.push_back({a.Addr, "", "", name, priority++});
    ++table;
  }
  return set;
}

std::vector<SrcGWRow> sourceGatewayRows(const config::Config& cfg,
                                        const std::vector<netinv::Iface>& live,
                                        const std::map<std::string, std::string>& gws) {
  std::vector<SrcGWRow> rows;
  for (const netinv::Iface& f : live) {
    if (f.Loop || !f.Up) continue;
    const netinv::Addr* p = primaryV4(f);
    if (!p) continue;
    auto own = gws.find(f.Name);
    // The flag reflects the discovered gateway alone, even when an override supplies the one
    // shown.
    rows.push_back({f.Name, p->CIDR(), srcGateway(f.Name, live, gws, cfg.Network.SrcGateways),
                    own != gws.end() && !own->second.empty()});
  }
  return rows;
}

std::map<std::string, std::string> sourceGatewayMap(const std::vector<SrcGWRow>& rows) {
  std::map<std::string, std::string> out;
  // Interfaces with their own default gateway are left out, so what remains came from an override.
  for (const SrcGWRow& r : rows)
    if (!r.HasDef && !r.Gateway.empty()) out[r.Iface] = r.Gateway;
  return out;
}

std::map<std::string, std::string> parseGatewayForm(
    const std::map<std::string, std::vector<std::string>>& form) {
  std::map<std::string, std::string> out;
  for (const auto& [key, values] : form) {
    // "gw_eth0" sets eth0. Blank or invalid values are dropped without an error, so clearing a
    // field removes its entry.
    if (key.rfind("gw_", 0) != 0 || values.empty()) continue;
    std::string v(base::TrimSpace(values.front()));
    if (!v.empty() && isIP(v)) out[key.substr(3)] = v;
  }
  return out;
}

}  // namespace panel::netcfg
