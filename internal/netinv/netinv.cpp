/*
 * Turns the JSON listing of the ip tool into interface records and flattens those into lists of
 * global addresses. Collect runs the tool and hands its text to Parse; GlobalAddrs and GlobalIPs
 * work on records the caller already holds, so one listing can serve several questions. Decoding
 * is strict about the outer array and lenient about what is inside it.
 */
#include "internal/netinv/netinv.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/json_parse.h"
#include "internal/system/system.h"

namespace panel::netinv {
namespace {

using nlohmann::json;

// A missing key or a value of another type gives an empty string, since get would throw on a type
// mismatch.
std::string textOf(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t intOf(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

bool hasFlag(const json& o, std::string_view flag) {
  auto it = o.find("flags");
  if (it == o.end() || !it->is_array()) return false;
  for (const json& f : *it)
    if (f.is_string() && f.get<std::string>() == flag) return true;
  return false;
}

}  // namespace

base::Result<std::vector<Iface>> Parse(std::string_view text) {
  json doc;
  try {
    doc = base::ParseJSONText(text);
  } catch (const json::exception& e) {
    return base::Err("{}", e.what());
  }
  if (!doc.is_array()) return base::Err("ip address listing is not a JSON array");
  std::vector<Iface> out;
  for (const json& raw : doc) {
    if (!raw.is_object()) continue;
    Iface ifc;
    ifc.Name = textOf(raw, "ifname");
    ifc.Index = intOf(raw, "ifindex");
    ifc.MTU = intOf(raw, "mtu");
    ifc.State = textOf(raw, "operstate");
    ifc.MAC = textOf(raw, "address");
    ifc.Up = hasFlag(raw, "UP");
    ifc.Loop = textOf(raw, "link_type") == "loopback" || hasFlag(raw, "LOOPBACK");
    if (auto it = raw.find("addr_info"); it != raw.end() && it->is_array()) {
      for (const json& ra : *it) {
        if (!ra.is_object()) continue;
        Addr a;
        // Copied into each address so that the flat list of GlobalAddrs still tells which
        // interface it belongs to.
        a.Iface = ifc.Name;
        a.Addr = textOf(ra, "local");
        a.PrefixLen = intOf(ra, "prefixlen");
        a.Family = textOf(ra, "family");
        a.Scope = textOf(ra, "scope");
        a.Label = textOf(ra, "label");
        ifc.Addrs.push_back(std::move(a));
      }
    }
    out.push_back(std::move(ifc));
  }
  // Entries without an index count as 0 and come first; the stable sort keeps equal ones in
  // listing order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Iface& a, const Iface& b) { return a.Index < b.Index; });
  return out;
}

std::vector<Iface> Collect() {
  system::Output res = system::RunOutputFull("ip", {"-json", "addr", "show"});
  if (!res.err) return {};
  auto parsed = Parse(res.text);
  return parsed ? std::move(*parsed) : std::vector<Iface>{};
}

// Up is not looked at, so addresses of an interface that is down are listed too.
std::vector<Addr> GlobalAddrs(const std::vector<Iface>& ifaces, bool ipv4Only) {
  std::vector<Addr> out;
  for (const Iface& ifc : ifaces) {
    if (ifc.Loop) continue;
    for (const Addr& a : ifc.Addrs) {
      if (!a.IsGlobal() || (ipv4Only && !a.IsV4())) continue;
      out.push_back(a);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Addr& a, const Addr& b) {
    if (a.IsV4() != b.IsV4()) return a.IsV4();
    return a.Addr < b.Addr;
  });
  return out;
}

std::vector<std::string> GlobalIPs(const std::vector<Iface>& ifaces, bool ipv4Only) {
  std::vector<std::string> out;
  for (const Addr& a : GlobalAddrs(ifaces, ipv4Only)) out.push_back(a.Addr);
  return out;
}

}  // namespace panel::netinv
