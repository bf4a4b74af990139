/*
 * Works out, without changing any store, what follows when an address is given up. Build takes the
 * sites that Affected finds through ResolveIP, asks the chooser for each one's target, and uses
 * ZoneOf and relLabel to settle whether a move yields a record remap or a warning. Domains and
 * zones are compared after normName, while addresses are compared as plain text. planIPs stands
 * apart from Input and works on the lists it is given.
 */
#include "internal/ipplan/ipplan.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace panel::ipplan {
namespace {

// Drops one trailing dot after trimming and lowercasing, so "Shop.Example.com." becomes
// "shop.example.com" and a lone "." becomes empty.
std::string normName(std::string_view s) {
  std::string n = base::ToLower(base::TrimSpace(s));
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string Input::ResolveIP(const Site& s) const {
  // Explicit looks at the first pin alone, so a site whose first pin is empty falls through to its
  // account and then to the Main IP.
  if (s.Explicit()) return s.BindIPs.front();
  if (auto it = AccountIPs.find(s.Owner); it != AccountIPs.end() && !it->second.empty())
    return it->second.front();
  return MainIP;
}

std::vector<Site> Input::Affected(std::string_view ip) const {
  std::vector<Site> out;
  for (const Site& s : Sites)
    if (ResolveIP(s) == ip) out.push_back(s);
  // This order carries over to the moves, remaps, warnings and grants that Build appends; sites
  // equal in owner and domain keep their input order.
  std::stable_sort(out.begin(), out.end(), [](const Site& a, const Site& b) {
    if (a.Owner != b.Owner) return a.Owner < b.Owner;
    return a.Domain < b.Domain;
  });
  return out;
}

std::string Input::ZoneOf(std::string_view domain) const {
  std::string d = normName(domain);
  std::string best;
  for (const std::string& raw : Zones) {
    std::string z = normName(raw);
    if (z.empty()) continue;
    // The added dot keeps "notexample.com" out of the zone "example.com". The longest match wins,
    // so the order of Zones does not matter.
    if ((d == z || endsWith(d, "." + z)) && z.size() > best.size()) best = z;
  }
  return best;
}

std::string relLabel(std::string_view domain, std::string_view zone) {
  std::string d = normName(domain), z = normName(zone);
  if (d == z) return "@";
  // The extra 1 is the dot before the zone: "a.b.example.org" has 15 characters and "example.org"
  // 11, which leaves the 3 of "a.b".
  if (endsWith(d, "." + z)) return d.substr(0, d.size() - z.size() - 1);
  return d;
}

std::vector<std::string> planIPs(const std::vector<std::string>& allowed,
                                 const std::vector<std::string>& serverIPv4s,
                                 const std::string& mainIP) {
  auto has = [](const std::vector<std::string>& v, const std::string& ip) {
    return std::find(v.begin(), v.end(), ip) != v.end();
  };
  std::vector<std::string> out;
  for (const std::string& ip : allowed)
    if (has(serverIPv4s, ip) && !has(out, ip)) out.push_back(ip);
  // The fallbacks apply only when no allowed entry is a server address; they never add to a list
  // that has one.
  if (!out.empty()) return out;
  if (!mainIP.empty() && has(serverIPv4s, mainIP)) return {mainIP};
  if (!serverIPv4s.empty()) return {serverIPv4s.front()};
  return {};
}

ChangePlan Input::Build(std::string_view oldIP, const TargetChooser& target) const {
  ChangePlan plan;
  plan.OldIP = std::string(oldIP);
  for (const Site& s : Affected(oldIP)) {
    std::string n(base::TrimSpace(target ? target(s) : std::string()));
    // An empty chooser gives an empty target, so no site moves. The target is trimmed before this
    // comparison but oldIP is not.
    if (n.empty() || n == oldIP) continue;
    Move m{s, std::string(oldIP), n, "", "", false, ""};
    if (std::string zone = ZoneOf(s.Domain); !zone.empty()) {
      m.Zone = zone;
      m.Label = relLabel(s.Domain, zone);
      m.Managed = true;
      plan.Remaps.push_back({zone, m.Label, std::string(oldIP), n});
    } else {
      m.Warning = "DNS for " + s.Domain + " is not managed here \u2014 its A record still points at " +
                  std::string(oldIP) + "; update it at your DNS provider or the site will stop working.";
      plan.Warnings.push_back(m.Warning);
    }
    plan.Moves.push_back(std::move(m));
    // Indexing creates the owner's entry, so this must stay below the skip above: an owner whose
    // sites all stay gets no key in Grants.
    std::vector<std::string>& grants = plan.Grants[s.Owner];
    if (std::find(grants.begin(), grants.end(), n) == grants.end()) grants.push_back(n);
  }
  return plan;
}

}  // namespace panel::ipplan
