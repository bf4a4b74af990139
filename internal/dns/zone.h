#pragma once
// Zone metadata (state kind "dnszones", one record per managed zone named by its canonical name)
// and the small pure rules every zone operation shares: canonical names, the host-name check,
// the SOA serial and the SOA content.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/codec/codec.h"
#include "internal/dns/config.h"

namespace panel::dns {

// The metadata of one managed zone. What lives inside the zone lives only in the engine.
struct Zone {
  std::string Name;
  std::string Owner;  // the owning account's user name; empty: the server's own zone
  std::string Type;   // "master" or "slave"
  std::vector<std::string> Masters;
  bool DNSSEC = false;
  std::vector<std::string> VanityNS;
  base::Time Created;

  template <class V>
  void fields(V& v) {
    v("Name", Name, "name");
    v("Owner", Owner, "owner");
    v("Type", Type, "type");
    v("Masters", Masters, "masters");
    v("DNSSEC", DNSSEC, "dnssec");
    v("VanityNS", VanityNS, "vanity_ns");
    v("Created", Created, "created");
  }
};

// A DNS name in the form every comparison and record uses: trimmed, lower case, one trailing dot
// removed.
std::string canon(std::string_view name);

// Whether text matches the host-name pattern: two or more dot-separated labels of letters,
// digits and inner hyphens.
bool matchesHostnamePattern(std::string_view text);

// The host-name check of zone names and nameserver host names. Callers pass canonical names.
base::Result<void> ValidHostname(std::string_view name);

// The SOA serial that follows current. Format "counter" counts up from 1000000001; any other
// format keeps the date-and-counter form YYYYMMDDnn of the UTC day, moving to the next calendar
// day's 00 value when the counter of a day is used up. today is the UTC date as YYYYMMDD.
uint32_t NextSerial(uint32_t current, std::string_view format, uint32_t today);
// NextSerial for today's UTC date.
uint32_t NextSerial(uint32_t current, std::string_view format);
// The UTC date of t as YYYYMMDD.
uint32_t DateNumber(const base::Time& t);

// The SOA record data: primary host, hostmaster mailbox, serial and the defaults' timers.
std::string soaContent(std::string_view primary, std::string_view zone, uint32_t serial,
                       const ZoneDefaults& d);

}  // namespace panel::dns
