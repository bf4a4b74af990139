#pragma once
// The DNS blocklist check of the server's sending address: the zones to ask ([mail] blacklists,
// else the built-in services), one lookup per address and zone with at most 12 at once and 5 s
// each, and the page where a listing can be looked up or removed.
//
//   auto rows = mail::checkBlacklists(mail::BLResolver::System(), {ip},
//   mail::blacklistZones(text));

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::mail {

struct BLRow {
  std::string IP, Zone;
  bool Listed = false;
  bool Unavailable = false;
  std::string Detail;
  std::string DelistURL;
};

// Name lookups under a deadline. An error whose text is "timed out" is a time-out.
struct BLResolver {
  using Lookup = std::function<base::Result<std::vector<std::string>>(
      const std::string& name, std::chrono::milliseconds deadline)>;
  Lookup A;    // IPv4 answers as text
  Lookup TXT;  // each record's strings joined
  // The host's resolver configuration (/etc/resolv.conf); each lookup is given up on at its
  // deadline.
  static BLResolver System();
};

inline constexpr std::chrono::milliseconds kBLDeadline{5000};
inline constexpr int kBLGate = 12;

// The built-in zones, in their fixed order.
const std::vector<std::string>& defaultBlacklistZones();
// The lines of text lower-cased and trimmed, blank and "#" lines skipped; the built-in zones
// when none remains.
std::vector<std::string> blacklistZones(std::string_view text);
// The octets of an IPv4 address in reverse order; any other text as it is.
std::string reverseIP(std::string_view ip);
// The delisting or lookup page of zone for ip.
std::string delistURL(std::string_view zone, std::string_view ip);
BLRow lookupBL(const BLResolver& res, const std::string& ip, const std::string& zone,
               std::chrono::milliseconds deadline = kBLDeadline);
// One row per IPv4 address (others are skipped) and zone; listed rows first, then by address
// and zone.
std::vector<BLRow> checkBlacklists(const BLResolver& res, const std::vector<std::string>& ips,
                                   const std::vector<std::string>& zones,
                                   std::chrono::milliseconds deadline = kBLDeadline);

}  // namespace panel::mail
