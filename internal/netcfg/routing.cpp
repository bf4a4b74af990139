#include "internal/netcfg/routing.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"

namespace panel::netcfg {
namespace {

std::string joined(const std::vector<std::string>& v) {
  return fmt::format("{}", fmt::join(v, " "));
}

netroute::Route toRoute(const config::NetRoute& r) {
  return {r.To, r.Via, r.Dev, r.Metric, r.Table};
}
netroute::Rule toRule(const config::NetRule& r) {
  return {r.From, r.To, r.FWMark, r.Table, r.Priority};
}

bool validRoute(const netroute::Route& r) {
  return bool(netroute::ValidateRoute(r.To, r.Via, r.Dev, r.Metric, r.Table));
}
bool validRule(const netroute::Rule& r) {
  return bool(netroute::ValidateRule(r.From, r.To, r.Fwmark, r.Table, r.Priority));
}

// Whether to is "default" or an address with a prefix length in range.
base::Result<void> parsePrefix(const std::string& to) {
  size_t slash = to.find('/');
  std::string ip = to.substr(0, slash);
  unsigned char buf[16];
  int max = inet_pton(AF_INET, ip.c_str(), buf) == 1    ? 32
            : inet_pton(AF_INET6, ip.c_str(), buf) == 1 ? 128
                                                        : -1;
  if (max < 0) return base::Err("invalid CIDR address: {}", to);
  if (slash == std::string::npos) return base::Err("invalid CIDR address: {}", to);
  std::string len = to.substr(slash + 1);
  if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(len) > max)
    return base::Err("invalid CIDR address: {}", to);
  return {};
}

// The ids of the source-routing tables of the table-names file text ("<id>\t<name>" lines).
std::vector<std::string> sourceTableIDs(const std::string& rtTables) {
  std::vector<std::string> ids;
  std::istringstream in(rtTables);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f = base::Fields(line);
    if (f.size() == 2 && f[1].starts_with("panel_src_") &&
        f[0].find_first_not_of("0123456789") == std::string::npos)
      ids.push_back(f[0]);
  }
  return ids;
}

}  // namespace

std::string netUnitText(const std::string& script) {
  return "# Managed by Brelvane Panel \u2014 do not edit.\n"
         "[Unit]\n"
         "Description=Brelvane Panel network routing\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=oneshot\n"
         "RemainAfterExit=yes\n"
         "ExecStart=/bin/sh " +
         script +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string shHeredoc(const std::string& path, std::string_view content) {
  std::string body(content);
  while (!body.empty() && body.back() == '\n') body.pop_back();
  std::string marker = "PANELREVERT";
  for (int n = 1; ("\n" + body + "\n").find("\n" + marker + "\n") != std::string::npos; ++n)
    marker = fmt::format("PANELREVERT{}", n);
  return fmt::format("cat > {} <<'{}'\n{}\n{}\n", path, marker, body, marker);
}

RouteSet nrConfig(const config::NetworkConfig& net, const RouteSet& source) {
  RouteSet set;
  for (const auto& r : net.Routes)
    if (validRoute(toRoute(r))) set.routes.push_back(toRoute(r));
  for (const auto& r : net.Rules)
    if (validRule(toRule(r))) set.rules.push_back(toRule(r));
  for (const auto& t : net.Tables)
    if (netroute::ValidateTable(t.ID, t.Name)) set.tables.push_back({t.ID, t.Name});
  for (const auto& v : net.VLANs)
    if (netroute::ValidateVLAN(v.Parent, v.ID, v.Name))
      set.vlans.push_back({v.Parent, v.ID, v.Name});
  size_t configured = set.tables.size();
  std::set<std::string> kept;
  for (const netroute::Table& t : source.tables) {
    bool clash =
        std::any_of(set.tables.begin(), set.tables.begin() + static_cast<long>(configured),
                    [&](const netroute::Table& c) { return c.ID == t.ID || c.Name == t.Name; });
    if (clash || !netroute::ValidateTable(t.ID, t.Name)) continue;
    set.tables.push_back(t);
    kept.insert(t.Name);
  }
  for (const netroute::Route& r : source.routes)
    if (kept.count(r.Table) && validRoute(r)) set.routes.push_back(r);
  for (const netroute::Rule& r : source.rules)
    if (kept.count(r.Table) && validRule(r)) set.rules.push_back(r);
  return set;
}

Routing::Routing(config::Store& s, RevertSlot& sl, Runner r, SourceFn src, RoutingPaths p)
    : store(s), slot(sl), run(std::move(r)), source(std::move(src)), paths(std::move(p)) {}

base::Result<void> Routing::applyRouting(base::Writer& log) {
  RouteSet set = nrConfig(store.Get()->Network, source ? source() : RouteSet{});
  // The script only adds: the source-routing rules and routes of an earlier apply go first, so
  // that none outlives what derived it (an interface that lost its gateway, source routing
  // turned off); the script puts back the ones still wanted.
  if (std::vector<std::string> old = sourceTableIDs(base::ReadFile(paths.rtTables).value_or(""));
      !old.empty()) {
    std::vector<std::string> args = {
        "-c",
        "for t in \"$@\"; do while ip rule del table \"$t\" 2>/dev/null; do :; done; "
        "ip route flush table \"$t\" 2>/dev/null; done; true",
        "sh"};
    args.insert(args.end(), old.begin(), old.end());
    base::Ignore(run(log, "sh", args));
  }
  if (auto r = writeArtifact(paths.rtTables, netroute::RtTables(set.tables)); !r)
    base::Ignore(log.Write(fmt::format("!! write {}: {}\n", paths.rtTables, r.error().message())));
  auto script =
      writeArtifact(paths.script, netroute::RenderScript(set.routes, set.rules, set.vlans));
  if (!script) return base::Err(script.error().Wrap("write apply script"));
  base::Ignore(base::Chmod(paths.script, 0755));
  auto unit = writeArtifact(paths.unit, netUnitText(paths.script));
  if (!unit) return base::Err(unit.error().Wrap("write unit"));
  if (*unit) base::Ignore(run(log, "systemctl", {"daemon-reload"}));
  base::Ignore(run(log, "systemctl", {"enable", "panel-net.service"}));
  base::Ignore(log.Write("==> applying routing\n"));
  if (auto r = run(log, "sh", {paths.script}); !r)
    base::Ignore(
        log.Write(fmt::format("!! some routing may not have applied: {}\n", r.error().message())));
  base::Ignore(log.Write("==> routing applied\n"));
  return {};
}

base::Result<void> Routing::applyRoutingReverting(const std::string& undo,
                                                  const config::NetworkConfig& previous,
                                                  base::Writer& log) {
  std::string oldScript = base::ReadFile(paths.script).value_or("");
  std::string oldTables = base::ReadFile(paths.rtTables).value_or("");
  TRY(applyRouting(log));
  std::string commands;
  if (!oldTables.empty()) commands += shHeredoc(paths.rtTables, oldTables);
  if (!base::TrimSpace(undo).empty()) commands += undo + "\n";
  if (!oldScript.empty())
    commands += shHeredoc(paths.script, oldScript) + "sh " + paths.script + "\n";
  if (commands.empty()) return {};
  if (auto armed = slot.armRevert("routing", commands, log); !armed) {
    // A change that cannot be taken back automatically is taken back now.
    base::Ignore(log.Write(
        fmt::format("!! could not arm the auto-revert safety net: {}\n", armed.error().message())));
    base::Ignore(run(log, "sh", {"-c", commands}));
    base::Ignore(store.Update([&](config::Config& c) {
      c.Network.Routes = previous.Routes;
      c.Network.Rules = previous.Rules;
      c.Network.Tables = previous.Tables;
      c.Network.VLANs = previous.VLANs;
    }));
    base::Ignore(log.Write("!! the routing change was rolled back\n"));
    return armed;
  }
  if (auto s = slot.stashRouting(previous); !s)
    base::Ignore(log.Write(
        fmt::format("!! keep the previous routing for the revert: {}\n", s.error().message())));
  base::Ignore(
      log.Write(fmt::format("==> confirm within {} s or routing auto-reverts\n", slot.delay())));
  return {};
}

base::Result<void> Routing::changeReverting(const std::function<void(config::NetworkConfig&)>& edit,
                                            const std::string& undo, base::Writer& log) {
  config::NetworkConfig previous = store.Get()->Network;
  TRY(store.Update([&](config::Config& c) { edit(c.Network); }));
  return applyRoutingReverting(undo, previous, log);
}

base::Result<void> Routing::addRoute(base::Writer& log, std::string to, std::string via,
                                     std::string dev, int64_t metric, std::string table) {
  TRY(slot.RequireIdle());
  TRY(netroute::ValidateRoute(to, via, dev, metric, table));
  if (to != "default")
    if (auto p = parsePrefix(to); !p)
      return base::Err("destination must be a CIDR or 'default': {}", p.error().message());
  if (!via.empty() && !isIP(via))
    return base::Err("gateway {} is not a valid IP", base::Quote(via));
  std::string undo = "ip route del " + joined(netroute::RouteArgs(to, via, dev, metric, table));
  return changeReverting(
      [&](config::NetworkConfig& n) {
        n.Routes.push_back({to, via, dev, metric, table});
      },
      undo, log);
}

base::Result<void> Routing::removeRoute(int64_t idx, base::Writer& log) {
  TRY(slot.RequireIdle());
  auto cfg = store.Get();
  if (idx < 0 || idx >= static_cast<int64_t>(cfg->Network.Routes.size()))
    return base::Err("no such route");
  config::NetRoute r = cfg->Network.Routes[static_cast<size_t>(idx)];
  std::vector<std::string> args{"route", "del"};
  for (std::string& a : netroute::RouteArgs(toRoute(r))) args.push_back(std::move(a));
  if (validRoute(toRoute(r))) base::Ignore(run(log, "ip", args));
  return changeReverting(
      [&](config::NetworkConfig& n) {
        if (idx < static_cast<int64_t>(n.Routes.size())) n.Routes.erase(n.Routes.begin() + idx);
      },
      "", log);
}

base::Result<void> Routing::addRule(base::Writer& log, std::string from, std::string to,
                                    std::string fwmark, std::string table, int64_t priority) {
  TRY(slot.RequireIdle());
  TRY(netroute::ValidateRule(from, to, fwmark, table, priority));
  std::string undo = "ip rule del " + joined(netroute::RuleArgs(from, to, fwmark, table, priority));
  return changeReverting(
      [&](config::NetworkConfig& n) {
        n.Rules.push_back({from, to, fwmark, table, priority});
      },
      undo, log);
}

base::Result<void> Routing::removeRule(int64_t idx, base::Writer& log) {
  TRY(slot.RequireIdle());
  auto cfg = store.Get();
  if (idx < 0 || idx >= static_cast<int64_t>(cfg->Network.Rules.size()))
    return base::Err("no such rule");
  config::NetRule r = cfg->Network.Rules[static_cast<size_t>(idx)];
  std::vector<std::string> args{"rule", "del"};
  for (std::string& a : netroute::RuleArgs(toRule(r))) args.push_back(std::move(a));
  if (validRule(toRule(r))) base::Ignore(run(log, "ip", args));
  return changeReverting(
      [&](config::NetworkConfig& n) {
        if (idx < static_cast<int64_t>(n.Rules.size())) n.Rules.erase(n.Rules.begin() + idx);
      },
      "", log);
}

base::Result<void> Routing::addTable(int64_t id, std::string name, base::Writer& log) {
  TRY(netroute::ValidateTable(id, name));
  TRY(store.Update([&](config::Config& c) { c.Network.Tables.push_back({id, name}); }));
  return applyRouting(log);
}

base::Result<void> Routing::removeTable(int64_t idx, base::Writer& log) {
  auto cfg = store.Get();
  if (idx < 0 || idx >= static_cast<int64_t>(cfg->Network.Tables.size()))
    return base::Err("no such table");
  TRY(store.Update([&](config::Config& c) {
    if (idx < static_cast<int64_t>(c.Network.Tables.size()))
      c.Network.Tables.erase(c.Network.Tables.begin() + idx);
  }));
  return applyRouting(log);
}

base::Result<void> Routing::addVLAN(std::string parent, int64_t id, std::string name,
                                    base::Writer& log) {
  TRY(slot.RequireIdle());
  TRY(netroute::ValidateVLAN(parent, id, name));
  netroute::VLAN v{parent, id, name};
  // The link is made on its own first: one the kernel refuses (no VLAN support without the
  // 8021q module, a missing parent, an id in use) stops the change here, with nothing saved,
  // instead of an apply whose script goes on past the refusal and calls the routing applied.
  base::Ignore(log.Write(fmt::format("==> creating VLAN {} on {}\n", v.VLANName(), parent)));
  if (auto made = run(log, "sh",
                      {"-c",
                       "ip link show \"$1\" >/dev/null 2>&1 || "
                       "ip link add link \"$2\" name \"$1\" type vlan id \"$3\"",
                       "sh", v.VLANName(), parent, std::to_string(id)});
      !made) {
    return base::Err(
        "the kernel refused the VLAN {} on {} (VLANs need the 8021q kernel module): {}",
        v.VLANName(), parent, made.error().message());
  }
  std::string undo = "ip link del " + v.VLANName() + " 2>/dev/null || true";
  return changeReverting(
      [&](config::NetworkConfig& n) {
        n.VLANs.push_back({parent, id, name});
      },
      undo, log);
}

base::Result<void> Routing::removeVLAN(int64_t idx, base::Writer& log) {
  TRY(slot.RequireIdle());
  auto cfg = store.Get();
  if (idx < 0 || idx >= static_cast<int64_t>(cfg->Network.VLANs.size()))
    return base::Err("no such VLAN");
  const config::NetVLAN& v = cfg->Network.VLANs[static_cast<size_t>(idx)];
  netroute::VLAN vl{v.Parent, v.ID, v.Name};
  if (netroute::ValidateVLAN(v.Parent, v.ID, v.Name))
    base::Ignore(run(log, "ip", {"link", "del", vl.VLANName()}));
  return changeReverting(
      [&](config::NetworkConfig& n) {
        if (idx < static_cast<int64_t>(n.VLANs.size())) n.VLANs.erase(n.VLANs.begin() + idx);
      },
      "", log);
}

}  // namespace panel::netcfg
