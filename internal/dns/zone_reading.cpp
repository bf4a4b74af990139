/*
 * Builds immutable, shared readings of zones and caches a few of them. A caller takes the write
 * count, builds a key with it, asks Find, and on a miss makes a reading with Of and hands it to
 * Keep. One mutex guards the counts, the cache and the use clock.
 */
#include "internal/dns/zone_reading.h"

#include <algorithm>
#include <numeric>

#include "internal/base/natural_order.h"

namespace panel::dns {

std::shared_ptr<const ZoneReading> ZoneReading::Of(std::vector<RR> records) {
  auto made = std::make_shared<ZoneReading>();
  made->Records = std::move(records);
  const std::vector<RR>& recs = made->Records;
  std::vector<uint32_t>& order = made->Editable;
  // Only places are stored, so the records themselves never move; i runs upward, which leaves both
  // lists in zone order.
  for (uint32_t i = 0; i < recs.size(); ++i) (recs[i].Locked ? made->Locked : order).push_back(i);
  auto byName = [&](uint32_t a, uint32_t b) {
    return base::NaturalLess(recs[a].Name, recs[b].Name);
  };
  // A zone the editor has written is in this order already.
  if (!std::is_sorted(order.begin(), order.end(), byName))
    std::stable_sort(order.begin(), order.end(), byName);
  return made;
}

uint64_t ZoneReadings::Writes(const std::string& zone) const {
  std::scoped_lock lock(mu);
  auto it = writes.find(zone);
  return it == writes.end() ? 0 : it->second;
}

// Raising the count also defeats a reader that took the old count before this write: what it keeps
// later sits under a key that no longer matches.
void ZoneReadings::Wrote(const std::string& zone) {
  std::scoped_lock lock(mu);
  ++writes[zone];
  kept.erase(zone);
}

std::shared_ptr<const ZoneReading> ZoneReadings::Find(const std::string& zone, const Key& key) {
  std::scoped_lock lock(mu);
  auto it = kept.find(zone);
  // An entry at another key is left in place until Keep replaces it or it is evicted.
  if (it == kept.end() || !(it->second.key == key)) return nullptr;
  it->second.used = ++uses;
  return it->second.reading;
}

void ZoneReadings::Keep(const std::string& zone, Key key,
                        std::shared_ptr<const ZoneReading> reading) {
  std::scoped_lock lock(mu);
  // Replacing a zone already kept needs no room, so nothing is evicted then.
  if (kept.size() >= kKept && !kept.contains(zone)) {
    auto oldest = std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    });
    kept.erase(oldest);
  }
  kept.insert_or_assign(zone, Kept{std::move(key), std::move(reading), ++uses});
}

}  // namespace panel::dns
