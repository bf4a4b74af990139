#pragma once
// The zone readings the Manager keeps: a zone's records as one reading of its file gave them,
// with the order the records editor lists them in, shared by every view while the file and
// the panel's own writes leave the zone as it was. A view of a zone of ten thousand records
// then costs a stat of its file, not a read, a parse and a sort of it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dns/provider.h"

namespace panel::dns {

// One reading of a zone. Never changed once made.
struct ZoneReading {
  // Every record as Manager::ZoneRecords gives it, in the zone's own order.
  std::vector<RR> Records;
  // The places in Records of the records users edit (the unlocked ones), in natural order of
  // their names (host2 before host10), a name's records in the zone's order.
  std::vector<uint32_t> Editable;
  // The places of the locked records (the panel's own), in the zone's order.
  std::vector<uint32_t> Locked;

  // The reading of records, its editable ones put in order.
  static std::shared_ptr<const ZoneReading> Of(std::vector<RR> records);
};

// The readings of the zones viewed last, each under what it was read at: the engine, the
// zone file's stamp, the count of the panel's own writes of the zone and the nameserver labels
// whose glue is locked. Safe to use from many threads.
class ZoneReadings {
 public:
  // What a reading was made at; a kept reading is used only at the very same key.
  struct Key {
    std::string Engine;
    ZoneFileStamp Stamp;
    uint64_t Writes = 0;
    std::set<std::string> LockedLabels;

    bool operator==(const Key&) const = default;
  };

  // The count of the panel's own writes of the zone, to take before its file is looked at.
  uint64_t Writes(const std::string& zone) const;
  // Called after each write of the zone through the panel, for a write its file's stamp cannot
  // tell (one of the same size within the clock's tick).
  void Wrote(const std::string& zone);

  // The reading kept for zone at key, if any.
  std::shared_ptr<const ZoneReading> Find(const std::string& zone, const Key& key);
  // Keeps reading for zone at key, in place of the zone's earlier one; the zone used longest
  // ago makes room when kKept zones are kept.
  void Keep(const std::string& zone, Key key, std::shared_ptr<const ZoneReading> reading);

  static constexpr size_t kKept = 16;

 private:
  struct Kept {
    Key key;
    std::shared_ptr<const ZoneReading> reading;
    uint64_t used = 0;
  };
  mutable std::mutex mu;  // guards writes, kept and uses
  std::map<std::string, uint64_t, std::less<>> writes;
  std::map<std::string, Kept, std::less<>> kept;
  uint64_t uses = 0;
};

}  // namespace panel::dns
