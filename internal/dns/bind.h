#pragma once
// The BIND engine. The server-wide options file is rendered from the DNS configuration and put
// live by Manager::applyBind; zones are driven by bindProvider: every zone is one line of the
// panel's include file, every master zone a zone file the panel writes whole at each change,
// slave zones are transferred by BIND itself, and signed zones are signed inline by BIND with
// keys in the key directory. The zone-file reader (parseZoneRecords) also reads uploaded zones.
//
// All paths are fixed; tests run the engine inside a private mount namespace.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/dns/config.h"
#include "internal/dns/provider.h"

namespace panel::dns {

inline constexpr const char* kBindOptions = "/etc/bind/named.conf.options";
inline constexpr const char* kBindOptionsOrig = "/etc/bind/named.conf.options.panel-orig";
inline constexpr const char* kBindZonesInclude = "/etc/bind/named.conf.panel-zones";
inline constexpr const char* kBindLocal = "/etc/bind/named.conf.local";
inline constexpr const char* kBindZonesDir = "/var/lib/bind/zones";
inline constexpr const char* kBindOldZonesDir = "/etc/bind/zones";
inline constexpr const char* kBindSlaveDir = "/var/cache/bind";
inline constexpr const char* kBindKeyDir = "/var/lib/bind/keys";

// Where "rndc stats" writes the counters: the default statistics file in the options'
// directory.
inline constexpr const char* kBindStatsFile = "/var/cache/bind/named.stats";

// The queries named has received since it started, from a fresh "rndc stats" dump (the file is
// emptied first, so that it never grows); none when named does not answer or the dump holds no
// count.
std::optional<int64_t> BindQueryCount(const std::string& statsFile = kBindStatsFile);
// The "QUERY" count of the "++ Incoming Requests ++" section of a statistics dump.
std::optional<int64_t> incomingQueries(std::string_view dump);

// "{ a; b; }" from a comma-separated list; "{ none; }" for an empty one.
std::string bindACL(std::string_view list);
// Checks that every entry of a comma-separated list is an address (networks too when
// allowNetworks): BIND would refuse "addr:port" and host names there.
base::Result<void> checkAddressList(std::string_view what, std::string_view list,
                                    bool allowNetworks);
// The options file for the listen addresses and settings.
std::string renderBindOptions(const std::vector<std::string>& listen, const BindSettings& s);

// The head of a master zone file: $TTL, SOA, apex NS and glue. ns must not be empty.
std::string buildMasterZoneFile(std::string_view zone, const std::vector<Nameserver>& ns,
                                uint32_t serial, const ZoneDefaults& d);
// The record lines ReplaceRecords appends to the head.
std::string recordLines(const std::vector<RR>& records, const ZoneDefaults& d);

// Checks a zone file with named-checkzone. A refusal names, for each line BIND complains
// about, the record written there and BIND's reason ("record \"www CNAME x.test.\": CNAME and
// other data"), without the file's path; text is the file's content. The integrity checks are
// those named makes when it loads the zone (in-zone names only), so the verdict is whether
// named will serve the file, never what an out-of-zone lookup answered at that moment.
base::Result<void> checkZoneFile(std::string_view zone, const std::string& file,
                                 std::string_view text);

// Whether the zone file text after differs from before (a file that passed checkZoneFile) only
// in the SOA serial and in ACME challenge records: TXT records at "_acme-challenge" names whose
// value is a challenge token (letters, digits, "-" and "_", at most 128), at a name that holds
// no CNAME and lies below no delegation or DNAME. Such a change cannot make named refuse the
// zone, so its file needs no second check.
bool challengeOnlyChange(std::string_view before, std::string_view after);

// Reads zone-file text into records relative to zone. Honours $ORIGIN and $TTL, joins records
// continued in parentheses, takes TTL and class in either order, keeps quoted texts as written,
// and marks the apex SOA and NS records locked. $INCLUDE is not followed.
std::vector<RR> parseZoneRecords(std::string_view zone, std::string_view text);
// parseZoneRecords for zone text from outside: an owner name outside the zone is refused with
// its line ("line 4: www.other.test. is not inside the zone alice.test").
base::Result<std::vector<RR>> readZoneUpload(std::string_view zone, std::string_view text);
// An owner name relative to zone: "@" for the zone itself, the label(s) for names inside it;
// anything else unchanged.
std::string ownerLabel(std::string_view owner, std::string_view zone);

class bindProvider : public Provider,
                     public dnssecExporter,
                     public dnssecImporter,
                     public zoneStamper {
 public:
  base::Result<void> CreateMasterZone(const std::string& zone, const std::vector<Nameserver>& ns,
                                      uint32_t serial, const ZoneDefaults& d) override;
  base::Result<void> CreateSlaveZone(const std::string& zone,
                                     const std::vector<std::string>& masters) override;
  base::Result<std::vector<std::string>> DSRecords(const std::string& zone) override;
  base::Result<void> DeleteZone(const std::string& zone) override;
  std::string Engine() const override { return "bind"; }
  base::Result<std::vector<RR>> Records(const std::string& zone) override;
  base::Result<void> ReplaceRecords(const std::string& zone, const std::vector<Nameserver>& ns,
                                    const std::vector<RR>& records, uint32_t serial,
                                    const ZoneDefaults& d) override;
  base::Result<void> Retransfer(const std::string& zone) override;
  base::Result<uint32_t> Serial(const std::string& zone) override;
  base::Result<void> SetDNSSEC(const std::string& zone, bool on) override;

  std::vector<DNSSECKey> ExportDNSSECKeys(const std::string& zone) override;
  base::Result<void> AdoptDNSSECKeys(const std::string& zone,
                                     const std::vector<DNSSECKey>& keys) override;
  std::optional<ZoneFileStamp> ZoneStamp(const std::string& zone) override;

  static std::string masterFile(std::string_view zone);
  static std::string slaveFile(std::string_view zone);
  // The zone's line of the include file; a signed zone's line also defines its own policy
  // from the keys it has (bindKeyPolicy), so that the line stays the one place of the zone.
  static std::string masterBlock(std::string_view zone, bool signed_);
  static std::string slaveBlock(std::string_view zone, const std::vector<std::string>& masters);

  // Creates the include file and includes it from named.conf.local once; moves zone files of
  // the old layout.
  static base::Result<void> ensureInclude();
  static void ensureZonesDir();
  static void ensureKeyDir();
  // Replaces the zone's line of the include file (empty line: removes it), tests the
  // configuration and reconfigures BIND; the old file is put back when the test fails.
  static base::Result<void> setBlock(std::string_view zone, std::string_view line);
};

// The zone's keys in the key directory, as ExportDNSSECKeys hands them out: each key with
// DNSKEY data, flags and a private file, its Type the role the zone's key set gives it.
std::vector<DNSSECKey> bindZoneKeys(std::string_view zone);
// The name of the zone's own signing policy.
std::string bindPolicyName(std::string_view zone);
// The zone's own signing policy: a key of the same role, algorithm and size for each key the
// zone has, none of them ever retired. BIND's default policy wants one combined key, and a zone
// brought in with a key-signing and a zone-signing key would be given a third key while both of its
// own are retired, the DS at the registrar with them. Empty when the zone has no keys yet (the
// default policy then makes them).
std::string bindKeyPolicy(std::string_view zone);

// Runs a BIND tool capturing its output; the error reads "<cmd> failed: <trimmed output>".
base::Result<void> bindRun(std::string_view cmd, const std::vector<std::string>& args);
// Writes a service file in place (truncate and write) with mode.
base::Result<void> writeInPlace(const std::string& path, std::string_view data, unsigned mode);

}  // namespace panel::dns
