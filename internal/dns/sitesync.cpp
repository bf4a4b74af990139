// Site host records: the "A" records of a site's host names in its owner's zones.

#include <map>

#include "internal/dns/manager.h"

namespace panel::dns {

namespace {

// Whether zone is name or one of its parents.
bool covers(const std::string& zone, const std::string& name) {
  return name == zone || (name.size() > zone.size() + 1 && name.ends_with("." + zone));
}

}  // namespace

// Zones may nest, so the longest covering name wins: a.b.test is chosen over b.test for
// x.a.b.test. The result is empty when no zone covers the name.
std::optional<Zone> Manager::ZoneCovering(std::string_view name) const {
  std::string n = canon(name);
  std::optional<Zone> best;
  for (auto& z : Zones("")) {
    if (covers(z.Name, n) && (!best || z.Name.size() > best->Name.size())) best = std::move(z);
  }
  return best;
}

// An empty owner skips the ownership test and accepts any master zone.
std::optional<Manager::OwnedHost> Manager::findOwnedZone(std::string_view owner,
                                                         std::string_view host) const {
  std::string h = canon(host);
  // The closest zone decides: a host inside another account's zone is that account's, even
  // when this owner holds a parent zone.
  auto z = ZoneCovering(h);
  if (!z || z->Type != "master" || (!owner.empty() && z->Owner != owner)) return std::nullopt;
  std::string label = h == z->Name ? "@" : h.substr(0, h.size() - z->Name.size() - 1);
  return OwnedHost{z->Name, label};
}

// Returns the first host that has an unlocked A record with another address, and that address; two
// empty strings mean no conflict. Hosts without an owned master zone, or whose records can't be
// read, are passed over.
std::pair<std::string, std::string> Manager::SiteHostConflict(std::string_view owner,
                                                              const std::vector<std::string>& hosts,
                                                              std::string_view address) {
  for (const auto& host : hosts) {
    auto owned = findOwnedZone(owner, host);
    if (!owned) continue;
    auto recs = ZoneRecords(owned->Zone);
    if (!recs) continue;
    for (const auto& r : *recs) {
      if (!r.Locked && r.Type == "A" && r.Name == owned->Label && r.Content != address) {
        return {host, r.Content};
      }
    }
  }
  return {"", ""};
}

base::Result<void> Manager::syncZoneHosts(const std::string& zone,
                                          const std::set<std::string>& labels,
                                          std::string_view address, bool remove) {
  // Held from the read to the write, so that an edit made under the same lock can't fall between
  // them and be lost.
  auto lock = lockZone(zone);
  auto recs = TRY(ZoneRecords(zone));
  std::vector<RR> keep;
  for (const auto& r : recs) {
    // Drops every A record of these labels, whatever its address, so adding leaves exactly one for
    // each. Other types at the same label stay.
    if (r.Locked || (r.Type == "A" && labels.count(r.Name))) continue;
    keep.push_back(r);
  }
  if (!remove) {
    int64_t ttl = Defaults().DefaultTTL;
    for (const auto& l : labels) keep.push_back({l, "A", ttl, std::string(address), false});
  }
  return applyRecordsLocked(zone, keep);
}

// Stops at the first zone that fails; Changed then names the zones already written, which are not
// rolled back.
Manager::SyncResult Manager::SyncSiteHosts(std::string_view owner,
                                           const std::vector<std::string>& hosts,
                                           std::string_view address, bool remove) {
  auto hold = sharedEngine();
  std::map<std::string, std::set<std::string>> byZone;
  for (const auto& h : hosts) {
    if (auto owned = findOwnedZone(owner, h)) byZone[owned->Zone].insert(owned->Label);
  }
  SyncResult res;
  for (const auto& [zone, labels] : byZone) {
    if (auto r = syncZoneHosts(zone, labels, address, remove); !r) {
      res.Err = r;
      return res;
    }
    res.Changed.push_back(zone);
  }
  return res;
}

}  // namespace panel::dns
