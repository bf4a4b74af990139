#pragma once
// The panel's policy routing as host text: named routing tables, static routes, policy rules
// and 802.1Q VLAN interfaces. Validates each record by fixed patterns, builds the argument
// lists of `ip route` and `ip rule`, renders the iproute2 table-names file and the boot script
// that re-creates the whole routing state. Pure: no state, no commands.
//
//   TRY(netroute::ValidateRoute(r.To, r.Via, r.Dev, r.Metric, r.Table));
//   std::string script = netroute::RenderScript(routes, rules, vlans);

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::netroute {

struct Table {
  int64_t ID = 0;
  std::string Name;
};

struct VLAN {
  std::string Parent;
  int64_t ID = 0;
  std::string Name;  // may be empty
  // Name, else "<parent>.<id>".
  std::string VLANName() const;
};

struct Route {
  std::string To;   // "default" or a prefix
  std::string Via;  // may be empty
  std::string Dev;  // may be empty
  int64_t Metric = 0;
  std::string Table;  // empty: the main table
};

struct Rule {
  std::string From, To, Fwmark;
  std::string Table;  // required
  int64_t Priority = 0;
};

// Each check passes what the boot script may carry: the patterns admit no blank, quote or
// shell metacharacter, so a validated record is safe to write into the script unquoted.
base::Result<void> ValidateVLAN(std::string_view parent, int64_t id, std::string_view name);
base::Result<void> ValidateTable(int64_t id, std::string_view name);
base::Result<void> ValidateRoute(std::string_view to, std::string_view via, std::string_view dev,
                                 int64_t metric, std::string_view table);
base::Result<void> ValidateRule(std::string_view from, std::string_view to,
                                std::string_view fwmark, std::string_view table,
                                int64_t priority);

// What follows `ip route <verb>`: to [via V] [dev D] [metric M] [table T].
std::vector<std::string> RouteArgs(std::string_view to, std::string_view via,
                                   std::string_view dev, int64_t metric, std::string_view table);
std::vector<std::string> RouteArgs(const Route& r);
// What follows `ip rule <verb>`: [from F] [to T] [fwmark M] [priority P] table N.
std::vector<std::string> RuleArgs(std::string_view from, std::string_view to,
                                  std::string_view fwmark, std::string_view table,
                                  int64_t priority);
std::vector<std::string> RuleArgs(const Rule& r);

// The text of /etc/iproute2/rt_tables.d/panel.conf: a comment line, then "<id>\t<name>" by id.
std::string RtTables(const std::vector<Table>& tables);

// The idempotent boot script: VLANs (sorted), routes replaced, rules deleted then added.
std::string RenderScript(const std::vector<Route>& routes, const std::vector<Rule>& rules,
                         const std::vector<VLAN>& vlans);

// A copy ordered by parent, then id.
std::vector<VLAN> sortVLANs(const std::vector<VLAN>& vlans);

}  // namespace panel::netroute
