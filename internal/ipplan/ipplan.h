#pragma once
// The IP change planner: from the sites, the addresses each account may use and the managed DNS
// zones, which sites answer on an address, where each moves, which records change, which owners
// need the new address, and which sites keep their DNS elsewhere. Pure: the caller builds the
// input from the stores and carries out the plan.
//
//   ipplan::ChangePlan plan = input.Build("203.0.113.5", [](const ipplan::Site&) {
//     return std::string("198.51.100.7");
//   });

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace panel::ipplan {

struct Site {
  std::string ID;  // the site's record name
  std::string Owner;
  std::string Domain;
  std::vector<std::string> BindIPs;  // the addresses the site pins; the first is used
  bool Explicit() const { return !BindIPs.empty() && !BindIPs.front().empty(); }
};

struct Move {
  ipplan::Site Site;
  std::string OldIP, NewIP;
  std::string Zone;   // the managed zone of the domain, empty when none
  std::string Label;  // the domain's name in Zone
  bool Managed = false;
  std::string Warning;
};

struct RecordRemap {
  std::string Zone, Label, OldIP, NewIP;
};

struct ChangePlan {
  std::string OldIP;
  std::vector<Move> Moves;
  // Account name to the new addresses to allow it, each once, in order of first need.
  std::map<std::string, std::vector<std::string>> Grants;
  std::vector<RecordRemap> Remaps;
  std::vector<std::string> Warnings;
};

// The new address of a site; empty or the old address leaves it in place.
using TargetChooser = std::function<std::string(const Site&)>;

struct Input {
  std::vector<Site> Sites;
  std::string MainIP;
  std::map<std::string, std::vector<std::string>> AccountIPs;
  std::vector<std::string> Zones;  // the managed master zones

  // The pinned address, else the owner's first allowed address, else the Main IP.
  std::string ResolveIP(const Site& s) const;
  // The sites whose effective IP is ip, by owner then domain.
  std::vector<Site> Affected(std::string_view ip) const;
  // The longest managed zone that is the domain or a parent of it (normalised), else "".
  std::string ZoneOf(std::string_view domain) const;
  ChangePlan Build(std::string_view oldIP, const TargetChooser& target) const;
};

// The domain's record name in zone: "@" for the apex, else the part before ".<zone>".
std::string relLabel(std::string_view domain, std::string_view zone);

// The addresses a plan offers its accounts, for binding sites and for their address records: its
// allowed entries that are server IPv4 addresses, each once, in the plan's order; when none is,
// the Main IP if it is one, else the first server address. The one rule every caller uses; a plan
// that allows any address is no exception (its unbound sites listen on every address, and the
// Main IP is still offered for binding one).
std::vector<std::string> planIPs(const std::vector<std::string>& allowed,
                                 const std::vector<std::string>& serverIPv4s,
                                 const std::string& mainIP);

}  // namespace panel::ipplan
