#pragma once
// The administrator's routing edits carried to the host: each edit changes the [network]
// routing lists, then the whole routing set (tables, VLANs, routes, rules and the derived
// source routing) is rendered into the iproute2 table-names file and the boot script, made
// persistent by the panel-net unit, and run. Route, rule and VLAN edits arm the timed revert
// (refused while another change is pending); table edits do not.
//
//   netcfg::Routing routing(store, slot, run, [&] { return sourceRoutes(); });
//   TRY(routing.addRoute(log, "10.8.0.0/16", "192.0.2.254", "", 0, "vpn"));

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/netcfg/apply.h"
#include "internal/netcfg/revert.h"
#include "internal/netcfg/srcroute.h"

namespace panel::netcfg {

// The host files of the routing set.
struct RoutingPaths {
  std::string rtTables = "/etc/iproute2/rt_tables.d/panel.conf";
  std::string script = "/usr/local/sbin/panel-net-apply.sh";
  std::string unit = "/etc/systemd/system/panel-net.service";
};

// The unit that runs the boot script once the network is up.
std::string netUnitText(const std::string& scriptPath);
// Shell text that rewrites path with content; the quoted here-document marker keeps the shell
// from expanding anything, and is chosen so that no line of content ends it.
std::string shHeredoc(const std::string& path, std::string_view content);
// The configured lists merged with the source-routing set: a source table whose id or name a
// configured table uses is dropped with its route and rules. Entries that fail validation
// (a configuration edited by hand) are left out, so nothing unchecked reaches the script.
RouteSet nrConfig(const config::NetworkConfig& net, const RouteSet& source);

class Routing {
 public:
  using SourceFn = std::function<RouteSet()>;
  Routing(config::Store& store, RevertSlot& slot, Runner run, SourceFn source,
          RoutingPaths paths = {});

  // Renders and applies the full routing set without a revert.
  base::Result<void> applyRouting(base::Writer& log);
  // applyRouting, then arms a "routing" revert that restores the previous files and lists and
  // runs undo. When the revert cannot be armed, the change is rolled back at once and fails.
  base::Result<void> applyRoutingReverting(const std::string& undo,
                                           const config::NetworkConfig& previous,
                                           base::Writer& log);

  base::Result<void> addRoute(base::Writer& log, std::string to, std::string via, std::string dev,
                              int64_t metric, std::string table);
  base::Result<void> removeRoute(int64_t idx, base::Writer& log);
  base::Result<void> addRule(base::Writer& log, std::string from, std::string to,
                             std::string fwmark, std::string table, int64_t priority);
  base::Result<void> removeRule(int64_t idx, base::Writer& log);
  base::Result<void> addTable(int64_t id, std::string name, base::Writer& log);
  base::Result<void> removeTable(int64_t idx, base::Writer& log);
  base::Result<void> addVLAN(std::string parent, int64_t id, std::string name, base::Writer& log);
  base::Result<void> removeVLAN(int64_t idx, base::Writer& log);

  const RoutingPaths& files() const { return paths; }

 private:
  base::Result<void> changeReverting(const std::function<void(config::NetworkConfig&)>& edit,
                                     const std::string& undo, base::Writer& log);

  config::Store& store;
  RevertSlot& slot;
  Runner run;
  SourceFn source;
  RoutingPaths paths;
};

}  // namespace panel::netcfg
