#pragma once
// The DNS manager: the subsystem's single handle. It keeps one metadata record per managed zone
// (state kind "dnszones") and the DNS configuration (kind "dns", record "config") in the state
// store, and drives the active engine (kind "dns", record "server") for everything inside the
// zones. Every change reads what it needs afresh; only the views of a zone's records (ReadZone)
// share a kept reading while the zone's file stays the same. Changes to one zone
// (record applies, site host syncs, vanity nameservers, DNSSEC switches) are serialised by a
// per-zone lock held from the read of the zone to its write, so no change is lost and no
// serial is used twice.
//
// A site job keeps its host names as "A" records in the owner's zones:
//
//   dns::Manager& dns = ...;                        // built once by the application
//   auto [host, existing] = dns.SiteHostConflict(site.Owner, hosts, ip);
//   if (!host.empty()) return Err("{} already points to {}", host, existing);
//   auto changed = dns.SyncSiteHosts(site.Owner, hosts, ip, /*remove=*/false);
//
// and an account's new zone is checked before it is created:
//
//   TRY(dns.ValidateUserZone(name, acct.Username));
//   TRY(dns.CreateMasterZone(name, acct.Username));

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/dns/backup.h"
#include "internal/dns/config.h"
#include "internal/dns/nameserver.h"
#include "internal/dns/provider.h"
#include "internal/dns/zone.h"
#include "internal/dns/zone_reading.h"
#include "internal/state/decoded.h"

namespace panel::state {
class Store;
}

namespace panel::dns {

class Manager {
 public:
  // Makes the engine for an engine record; the default one knows the BIND engine. Tests pass
  // their own to drive the manager against an engine of theirs.
  using EngineFactory =
      std::function<base::Result<std::unique_ptr<Provider>>(const Record&, const dns::Config&)>;

  explicit Manager(state::Store& store, EngineFactory engines = {});

  // --- engine and configuration ---
  // The active engine, if any (a record that cannot be read counts as none).
  std::optional<Record> Installed() const;
  // The configuration record; an empty one when it is missing or unreadable.
  dns::Config Config() const;
  // Runs change over the configuration record and saves it, serialised with every other writer
  // of this manager so that two writers never lose each other's section.
  base::Result<void> UpdateConfig(const std::function<void(dns::Config&)>& change);
  // The effective zone defaults (built-in values for zero or empty fields).
  ZoneDefaults Defaults() const;
  base::Result<void> SetDefaults(const ZoneDefaults& d);

  // --- zones ---
  // Zone metadata of one owner (all zones for an empty owner), sorted by name.
  std::vector<Zone> Zones(std::string_view owner) const;
  // Every zone's metadata sorted by name, shared with other readers (no copy): the same list
  // until a zone record changes. Never null.
  std::shared_ptr<const std::vector<Zone>> AllZones() const;
  std::optional<Zone> ZoneMeta(std::string_view name) const;
  base::Result<void> CreateMasterZone(std::string_view name, std::string_view owner);
  // Slave zones belong to the server: a non-empty owner is refused.
  base::Result<void> CreateSlaveZone(std::string_view name, std::string_view owner,
                                     const std::vector<std::string>& masters);
  base::Result<void> DeleteZone(std::string_view name);
  // Deletes every zone of owner, for the deletion of the owner's account: from the active
  // engine, or only their records when no engine is active (nothing serves them then).
  base::Result<void> DeleteOwnerZones(std::string_view owner);
  base::Result<void> Retransfer(std::string_view name);
  base::Result<void> SetZoneDNSSEC(std::string_view name, bool on);
  base::Result<void> Reassign(std::string_view name, std::string_view owner);
  // The zone's records with the panel-managed ones (SOA, apex NS, own nameserver glue) locked.
  base::Result<std::vector<RR>> ZoneRecords(std::string_view name);
  // What ZoneRecords gives, with the editable records in natural order, for views: the reading
  // kept from the last view while the engine keeps the zone in a file that nobody has changed
  // since and the panel has not written the zone, else a reading made now (and kept). With an
  // engine that keeps no files the zone is read afresh, and the kept order used while the
  // records are the same.
  base::Result<std::shared_ptr<const ZoneReading>> ReadZone(std::string_view name);
  // The same for a view that has read the zone's record, the engine record and the
  // configuration already, so that a view reads each of them once.
  base::Result<std::shared_ptr<const ZoneReading>> ReadZone(const Zone& z,
                                                            const std::optional<Record>& engine,
                                                            const dns::Config& cfg);
  base::Result<std::vector<std::string>> ZoneDS(std::string_view name);
  // The nameservers the zone publishes: its vanity host names with the system addresses, or the
  // system nameservers.
  std::vector<Nameserver> effectiveNS(std::string_view name) const;
  // The same for a zone whose record and the system nameservers the caller has read already.
  static std::vector<Nameserver> effectiveNS(const Zone& z, const std::vector<Nameserver>& system);

  // --- records ---
  // The record types users may edit with the active engine.
  std::vector<std::string> EditableTypesFor() const;
  // The same for an engine record the caller has read already.
  static std::vector<std::string> EditableTypesFor(const std::optional<Record>& engine);
  // Validates rows and makes them the zone's whole user content, with a new serial.
  base::Result<void> ApplyRecords(std::string_view name, const std::vector<RR>& rows);
  // Reads the zone's user content (its records less the locked ones the panel writes itself),
  // lets change edit it and applies the result as ApplyRecords does, all under the zone's lock,
  // so that two writers of one zone never lose each other's records. An error of change is
  // returned and nothing is applied.
  base::Result<void> ModifyRecords(
      std::string_view name, const std::function<base::Result<void>(std::vector<RR>&)>& change);

  // --- site hosts and zone names ---
  // The managed zone (any owner, any type) that is the name or its closest parent.
  std::optional<Zone> ZoneCovering(std::string_view name) const;
  // The owner's master zone that holds host, and the host's label in it. A host that lies in a
  // closer zone of another owner belongs to that zone, not to the owner's parent zone.
  struct OwnedHost {
    std::string Zone;
    std::string Label;
  };
  std::optional<OwnedHost> findOwnedZone(std::string_view owner, std::string_view host) const;
  // The first host whose owned zone holds an unlocked "A" record other than address, and that
  // record's content; two empty texts when there is none.
  std::pair<std::string, std::string> SiteHostConflict(std::string_view owner,
                                                       const std::vector<std::string>& hosts,
                                                       std::string_view address);
  // Points every host in the owner's zones to address with one "A" record (remove: deletes
  // them). Returns the zones changed; on an error, those changed before it along with the error.
  struct SyncResult {
    std::vector<std::string> Changed;
    base::Result<void> Err;
  };
  SyncResult SyncSiteHosts(std::string_view owner, const std::vector<std::string>& hosts,
                           std::string_view address, bool remove);
  // Whether user may create zone name now: not managed yet, no other owner's zone covers it or
  // lies under it, and the zone-name rules hold.
  base::Result<void> ValidateUserZone(std::string_view name, std::string_view user) const;

  // --- nameservers ---
  base::Result<void> AddNameserver(std::string_view host, std::string_view ip);
  base::Result<void> DeleteNameserver(std::string_view host, std::string_view ip);
  base::Result<void> SetVanityNS(std::string_view name, const std::vector<std::string>& labels);
  base::Result<void> ClearVanityNS(std::string_view name);
  std::vector<ClientNSStatus> ClientNSReport();
  // Moves stale zones to the system nameservers, logging each to log when it is not null.
  struct UpdateResult {
    std::vector<std::string> Updated;
    base::Result<void> Err;
  };
  UpdateResult UpdateClientNS(base::Writer* log);

  // --- delegation ---
  struct Delegation {
    bool ToUs = false;
    std::vector<std::string> NS;
  };
  // Walks the delegation of zone from roots (the built-in root servers when empty) and tells
  // whether one of the delegated nameservers is a system nameserver.
  base::Result<Delegation> CheckDelegation(std::string_view zone,
                                           const std::vector<std::string>& roots = {}) const;

  // --- zone files and backup archives (backup.cpp) ---
  // The zone as a BIND master file: $ORIGIN, the head (SOA, apex NS, glue) and the records
  // other than the panel's own and the signatures.
  base::Result<std::string> ExportZone(std::string_view name);
  // Makes the importable records of a zone file (no SOA, no apex NS, no signatures) the
  // master zone's user content; the number of records applied.
  base::Result<int> ImportZone(std::string_view name, std::string_view text);
  // A gzip-compressed tar of manifest.json and one zones/<name>.zone per master zone; with the
  // nameservers and zone defaults when withConfig.
  base::Result<std::string> BackupArchive(const std::vector<std::string>& names, bool withConfig);
  struct ArchiveInfo {
    std::vector<ZoneBackup> Zones;
    bool HasConfig = false;
  };
  base::Result<ArchiveInfo> InspectArchive(std::string_view archive);
  // Decides on a zone an archive would create; an error refuses it.
  using ZoneGuard = std::function<base::Result<void>(const ZoneBackup&)>;
  struct RestoreOptions {
    std::optional<std::set<std::string>> Only{};  // the zones to restore; all when absent
    std::string ForceOwner{};  // the owner of every restored zone (an account's restore)
    bool RestoreConfig = false;
    ZoneGuard Guard{};
  };
  struct RestoreResult {
    std::vector<std::string> Restored;
    std::vector<std::string> Failed;  // one text per zone that failed
  };
  base::Result<RestoreResult> RestoreArchive(std::string_view archive, const RestoreOptions& o);

  // --- DNSSEC of single zones, for account backups (migrate.cpp) ---
  struct ZoneDNSSEC {
    std::vector<DNSSECKey> Keys;
    std::vector<std::string> DS;
  };
  // The keys and DS of a signed master zone; empty lists for any other zone.
  ZoneDNSSEC ExportZoneDNSSEC(std::string_view name);
  // Signs the zone with the keys (afresh when the engine cannot adopt them) and logs whether
  // its DS changed from ds.
  void RestoreZoneDNSSEC(std::string_view name, const std::vector<DNSSECKey>& keys,
                         const std::vector<std::string>& ds, base::Writer& log);

  // --- engine installation, removal, settings and switch (engine.cpp, migrate.cpp) ---
  // Holds the engine: while one is held (by a lane "dns" job or a listen re-apply), zone
  // changes wait, and while zone changes run the holder waits for them. The thread that holds
  // it may still change zones itself.
  class EngineLock {
   public:
    EngineLock() = default;
    EngineLock(EngineLock&& o) noexcept : mu(o.mu), exclusive(o.exclusive) { o.mu = nullptr; }
    EngineLock& operator=(EngineLock&&) = delete;
    ~EngineLock();

   private:
    friend class Manager;
    EngineLock(std::shared_mutex* mu, bool exclusive);
    std::shared_mutex* mu = nullptr;
    bool exclusive = false;
  };
  EngineLock LockEngine();

  base::Result<void> SetPowerDNS(std::string_view url, std::string_view key);
  base::Result<void> SetListenIPs(const std::vector<std::string>& ips);
  base::Result<void> SetPDNSTuning(const PDNSSettings& s);
  base::Result<void> SetBindSettings(const BindSettings& s);
  // Installs the engine "bind" or "powerdns" (local, on the MySQL-family server).
  base::Result<void> Install(std::string_view key, base::Writer& log);
  base::Result<void> ConnectRemote(std::string_view url, std::string_view key, base::Writer& log);
  // Tests and stores a new endpoint for the active remote PowerDNS (blank: the stored value).
  base::Result<void> UpdateRemote(std::string_view url, std::string_view key, base::Writer& log);
  // Removes the active engine; the zones' records are kept in CarryFile() and written into the
  // engine that is installed or connected next.
  base::Result<void> Uninstall(base::Writer& log);
  base::Result<void> ApplyListen(base::Writer& log);
  // Bound, clean, store and apply the settings of the active local engine.
  base::Result<void> ApplyPDNSSettings(base::Writer& log, PDNSSettings s);
  base::Result<void> ApplyBindSettings(base::Writer& log, BindSettings s);
  // Replaces the active engine by target ("bind", "powerdns", "powerdns-remote"), carrying
  // every zone with its records, DNSSEC keys and serial. It waits for the new engine to answer,
  // imports the zones one at a time and reads each back; it succeeds only when every zone is
  // in the new engine with all its records. Otherwise it brings the old engine back with the
  // zones and fails. The zones are kept in CarryFile() until they are served again, so that
  // nothing is lost when even that fails: the next Install or Switch imports them.
  base::Result<void> Switch(std::string_view target, std::string_view url, std::string_view key,
                            base::Writer& log);
  // Where a switch keeps the zones it carries (root-only, 0600).
  void SetCarryFile(std::string path) { carryFile = std::move(path); }
  const std::string& CarryFile() const { return carryFile; }
  // This server's IPv4 addresses for the listen set (system::ServerIPs() when not set).
  void SetServerIPs(std::vector<std::string> ips) { serverIPsOverride = std::move(ips); }

  // --- BIND server ---
  // Writes the BIND options from the configuration, tests them, restarts named; reverts on
  // failure. serverIPs are this server's IPv4 addresses (system::ServerIPs() when empty).
  base::Result<void> applyBind(base::Writer& log,
                               std::optional<std::vector<std::string>> serverIPs = std::nullopt);
  // Writes the local PowerDNS configuration with the secrets, restarts pdns; reverts on failure.
  base::Result<void> applyPDNS(base::Writer& log, const std::string& dbPassword,
                               const std::string& apiKey,
                               std::optional<std::vector<std::string>> serverIPs = std::nullopt);

  // One zone carried across a switch.
  struct zoneSnap {
    Zone meta;
    std::vector<RR> records;
    std::vector<DNSSECKey> keys;
    std::vector<std::string> oldDS;
    uint32_t serial = 0;  // the old engine's SOA serial; the new one starts above it
  };

 private:
  base::Result<std::unique_ptr<Provider>> provider() const;
  base::Result<std::shared_ptr<const ZoneReading>> readZone(const std::string& name, const Zone* z,
                                                            const Record& engine,
                                                            const dns::Config& cfg);
  // Held by every zone change: waits while the engine is held by LockEngine.
  EngineLock sharedEngine();
  std::optional<std::vector<std::string>> serverIPs() const;
  base::Result<void> install(std::string_view key, base::Writer& log);
  base::Result<void> installBind(base::Writer& log);
  base::Result<void> installPowerDNSLocal(base::Writer& log);
  base::Result<void> connectRemote(std::string_view url, std::string_view key, base::Writer& log);
  base::Result<void> uninstall(const Record& rec, base::Writer& log);
  base::Result<void> applyLocalPDNS(base::Writer& log);
  std::vector<zoneSnap> snapshotZones(base::Writer& log);
  // Imports the zones one after another; the zones that are not in the engine with all their
  // records afterwards, each with its reason (with stopAtFailure, the first such zone ends it).
  std::vector<std::string> importZones(const std::vector<zoneSnap>& snaps, base::Writer& log,
                                       bool stopAtFailure = false);
  base::Result<void> importZone(Provider& engine, base::Writer& log, const zoneSnap& s,
                                const ZoneDefaults& d);
  base::Result<void> saveCarry(const std::vector<zoneSnap>& snaps);
  // Imports the zones an earlier removal or a failed switch left in the carry file; the file
  // goes once every zone is in, else it stays and the error names the zones left.
  base::Result<void> importCarried(base::Writer& log);
  // Waits (bounded) until the active engine answers.
  base::Result<void> waitEngine(base::Writer& log);
  // After a failed switch: removes whatever engine is active, brings old back with its
  // connection and imports the zones into it.
  base::Result<void> bringBack(const Record& old, const PowerDNSConn& oldConn,
                               const std::vector<zoneSnap>& snaps, base::Writer& log);
  base::Result<void> saveZoneMeta(const Zone& z);
  base::Result<void> deleteZoneMeta(std::string_view name);
  // The lock of one zone's content; held from a read of the zone to its write.
  std::unique_lock<std::mutex> lockZone(const std::string& name);
  base::Result<void> applyRecordsLocked(const std::string& name, const std::vector<RR>& rows);
  base::Result<void> syncZoneHosts(const std::string& zone, const std::set<std::string>& labels,
                                   std::string_view address, bool remove);
  base::Result<void> restoreOneZone(const ZoneBackup& zb,
                                    const std::map<std::string, std::string>& texts,
                                    const RestoreOptions& o);
  base::Result<void> reapply(const std::string& zone, const std::set<std::string>& drop);
  void resyncVanityZones();
  std::vector<std::string> apexNS(const std::string& zone);

  state::Store& store;
  // The engine record, the configuration and the zones' records, decoded once while their
  // files stay the same: every page of a zone reads them several times.
  state::DecodedRecords<Record> engineRecord;
  state::DecodedRecords<dns::Config> configRecord;
  state::DecodedRecords<Zone> zoneRecords;
  mutable std::mutex sortedMu;  // guards sortedOf and sorted
  // The records' list sorted was made from: the store hands out the same one while no record
  // changes.
  mutable std::shared_ptr<const std::vector<Zone>> sortedOf, sorted;
  EngineFactory engines;
  std::string carryFile = "/opt/panel/var/dns/switch-zones.json";
  std::optional<std::vector<std::string>> serverIPsOverride;
  std::shared_mutex engineMu;
  std::mutex configMu;  // serialises read-modify-write of the configuration record
  std::mutex locksMu;   // guards zoneLocks (the map, not the zones)
  std::map<std::string, std::unique_ptr<std::mutex>> zoneLocks;  // per canonical zone name
  ZoneReadings readings;
};

// Signs a re-created zone with the snapshot's keys where the engine can adopt them (afresh
// otherwise) and logs whether its DS changed.
void importZoneDNSSEC(Provider& engine, base::Writer& log, const Manager::zoneSnap& s);
// The API URL as typed made into a URL: trimmed, "https://" put in front when it has no scheme.
std::string normalizeAPIURL(std::string_view url);
// The packages an engine key installs (after the stack-package mapping); empty for an unknown key.
std::vector<std::string> enginePackages(std::string_view key);
// Whether apt can install the package (installed already, or a candidate exists).
bool pkgInstallable(std::string_view pkg);

}  // namespace panel::dns
