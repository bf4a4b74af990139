#include "internal/netroute/netroute.h"

#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/go_format.h"

namespace panel::netroute {
namespace {

const RE2& ifacePattern() {
  static const RE2 re("^[A-Za-z0-9._@-]{1,15}$");
  return re;
}
const RE2& tablePattern() {
  static const RE2 re("^[A-Za-z0-9_-]{1,31}$");
  return re;
}
const RE2& addrPattern() {
  static const RE2 re("^[0-9A-Fa-f:./x]{1,64}$");
  return re;
}

bool matches(const RE2& re, std::string_view s) { return RE2::FullMatch(s, re); }

std::string joined(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, " ")); }

}  // namespace

std::string VLAN::VLANName() const {
  return Name.empty() ? fmt::format("{}.{}", Parent, ID) : Name;
}

base::Result<void> ValidateVLAN(std::string_view parent, int64_t id, std::string_view name) {
  if (!matches(ifacePattern(), parent))
    return base::Err("invalid parent interface {}", base::Quote(parent));
  if (id < 1 || id > 4094) return base::Err("VLAN id must be 1\u20134094, got {}", id);
  if (!name.empty() && !matches(ifacePattern(), name))
    return base::Err("invalid VLAN interface name {}", base::Quote(name));
  return {};
}

base::Result<void> ValidateTable(int64_t id, std::string_view name) {
  if (id < 1 || id > 252) return base::Err("table id must be 1\u2013252, got {}", id);
  if (!matches(tablePattern(), name)) return base::Err("invalid table name {}", base::Quote(name));
  return {};
}

base::Result<void> ValidateRoute(std::string_view to, std::string_view via, std::string_view dev,
                                 int64_t, std::string_view table) {
  if (to != "default" && !matches(addrPattern(), to))
    return base::Err("invalid destination {}", base::Quote(to));
  if (!via.empty() && !matches(addrPattern(), via))
    return base::Err("invalid gateway {}", base::Quote(via));
  if (!dev.empty() && !matches(ifacePattern(), dev))
    return base::Err("invalid device {}", base::Quote(dev));
  if (via.empty() && dev.empty())
    return base::Err("a route needs a gateway (via) or an interface (dev)");
  if (!table.empty() && !matches(tablePattern(), table))
    return base::Err("invalid table {}", base::Quote(table));
  return {};
}

base::Result<void> ValidateRule(std::string_view from, std::string_view to,
                                std::string_view fwmark, std::string_view table, int64_t) {
  if (from.empty() && to.empty() && fwmark.empty())
    return base::Err("a rule needs at least one match (from / to / fwmark)");
  if (!matches(tablePattern(), table)) return base::Err("a rule must name a routing table");
  for (std::string_view v : {from, to, fwmark})
    if (!v.empty() && !matches(addrPattern(), v))
      return base::Err("invalid match value {}", base::Quote(v));
  return {};
}

std::vector<std::string> RouteArgs(std::string_view to, std::string_view via,
                                   std::string_view dev, int64_t metric, std::string_view table) {
  std::vector<std::string> a{std::string(to)};
  if (!via.empty()) a.insert(a.end(), {"via", std::string(via)});
  if (!dev.empty()) a.insert(a.end(), {"dev", std::string(dev)});
  if (metric > 0) a.insert(a.end(), {"metric", std::to_string(metric)});
  if (!table.empty()) a.insert(a.end(), {"table", std::string(table)});
  return a;
}

std::vector<std::string> RouteArgs(const Route& r) {
  return RouteArgs(r.To, r.Via, r.Dev, r.Metric, r.Table);
}

std::vector<std::string> RuleArgs(std::string_view from, std::string_view to,
                                  std::string_view fwmark, std::string_view table,
                                  int64_t priority) {
  std::vector<std::string> a;
  if (!from.empty()) a.insert(a.end(), {"from", std::string(from)});
  if (!to.empty()) a.insert(a.end(), {"to", std::string(to)});
  if (!fwmark.empty()) a.insert(a.end(), {"fwmark", std::string(fwmark)});
  if (priority > 0) a.insert(a.end(), {"priority", std::to_string(priority)});
  a.insert(a.end(), {"table", std::string(table)});
  return a;
}

std::vector<std::string> RuleArgs(const Rule& r) {
  return RuleArgs(r.From, r.To, r.Fwmark, r.Table, r.Priority);
}

std::string RtTables(const std::vector<Table>& tables) {
  std::vector<Table> sorted = tables;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Table& a, const Table& b) { return a.ID < b.ID; });
  std::string out = "# Managed by Brelvane Panel \u2014 do not edit.\n";
  for (const Table& t : sorted) out += fmt::format("{}\t{}\n", t.ID, t.Name);
  return out;
}

std::vector<VLAN> sortVLANs(const std::vector<VLAN>& vlans) {
  std::vector<VLAN> out = vlans;
  std::stable_sort(out.begin(), out.end(), [](const VLAN& a, const VLAN& b) {
    if (a.Parent != b.Parent) return a.Parent < b.Parent;
    return a.ID < b.ID;
  });
  return out;
}

std::string RenderScript(const std::vector<Route>& routes, const std::vector<Rule>& rules,
                         const std::vector<VLAN>& vlans) {
  std::string out =
      "#!/bin/sh\n"
      "# Managed by Brelvane Panel \u2014 do not edit. Re-applies panel routing on boot.\n"
      "set -u\n";
  for (const VLAN& v : sortVLANs(vlans)) {
    std::string n = v.VLANName();
    out += fmt::format(
        "ip link show {0} >/dev/null 2>&1 || ip link add link {1} name {0} type vlan id {2}\n", n,
        v.Parent, v.ID);
    out += fmt::format("ip link set {} up || true\n", n);
  }
  for (const Route& r : routes) out += fmt::format("ip route replace {} || true\n", joined(RouteArgs(r)));
  for (const Rule& r : rules) {
    std::string args = joined(RuleArgs(r));
    out += fmt::format("ip rule del {} 2>/dev/null || true\n", args);
    out += fmt::format("ip rule add {} || true\n", args);
  }
  return out;
}

}  // namespace panel::netroute
