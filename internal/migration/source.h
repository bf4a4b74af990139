#pragma once
// The rules the source panel applies to what a destination asks of it: which account a key may
// name, which database belongs to an account, where a site's addresses go in its zones, and the
// pieces of the access report that read files. Pure functions over the records they are given,
// so that both the API handlers and their tests use them alone.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/backup/manifest.h"
#include "internal/base/time.h"
#include "internal/dns/provider.h"
#include "internal/dns/zone.h"
#include "internal/migration/records.h"

namespace panel::dns {
class Manager;
}

namespace panel::migration {

// Whether a key of user (an administrator when admin) may name account: a non-empty account,
// any for an administrator, only the key's own otherwise (exact, case-sensitive).
bool mayNameAccount(bool admin, std::string_view user, std::string_view account);

// Whether db lies in account's MySQL name space: "<account>_" in front, 1 to 48 letters, digits
// or "_", and no other account among accounts owns it by a longer prefix ("bob_x_shop" is
// bob_x's, not bob's).
bool dbInNamespace(std::string_view account, std::string_view db,
                   const std::vector<std::string>& accounts);

// An "A" record (or "AAAA" for an address with ":") for label with TTL 300; nothing for an
// address that is empty once trimmed.
std::optional<dns::RR> newAddrRecord(std::string_view label, std::string_view address);

// The master zone among zones that holds domain, with domain's label in it ("@" at the apex):
// the longest name wins, the first listed among equals. Two empty texts when none fits.
std::pair<std::string, std::string> zoneAndLabel(const std::vector<dns::Zone>& zones,
                                                 std::string_view domain);

// Appends to records an address record at label for each address not yet there with the same
// type and content; returns how many were appended. An address given twice counts once.
int appendAddrRecords(std::vector<dns::RR>& records, std::string_view label,
                      const std::vector<std::string>& addresses);

// Adds address records for the addresses at label in zone through the DNS layer's
// read-modify-write under the zone's lock (so a concurrent edit of the zone is not lost), with
// a new serial; when nothing is new the zone is not touched. Returns how many were added.
base::Result<int> appendZoneIPs(dns::Manager& dns, const std::string& zone,
                                const std::string& label, const std::vector<std::string>& ips);

// The sites of a source manifest that its zones hold (a zone's apex or a name below it), in
// item order, once each; none when the manifest lists no zones.
std::vector<std::string> remapEligibleSites(const backup::Manifest& m);

// One certificate row: LE for the modes "letsencrypt" and "le"; the expiry date (UTC) and the
// whole days left (truncated toward zero) when certFile holds a certificate that parses.
MigrateCert certRow(std::string_view domain, std::string_view scope, std::string_view mode,
                    const std::string& certFile, base::Time now = base::Time::Now());

// The PRETTY_NAME of an os-release file without its quotes; empty when it has none.
std::string osPrettyName(const std::string& path = "/etc/os-release");

}  // namespace panel::migration
