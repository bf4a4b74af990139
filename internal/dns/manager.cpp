/*
 * Manages DNS zones in two places at once: the state store holds a record per zone with its owner
 * and type, and the engine's provider holds the zone itself. Creating, deleting or editing a zone
 * holds the shared engine, then the zone's lock, checks the stored record and only then calls the
 * provider. Creating and deleting change the stored record last, after the provider has succeeded.
 * Views go through ReadZone, which reuses a kept reading while its key still matches; engine
 * writes that call readings.Wrote make older keys stale. Locks, store records and readings are
 * keyed by the canon form of the name.
 */
#include "internal/dns/manager.h"

#include <arpa/inet.h>

#include <algorithm>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/dns/bind.h"
#include "internal/dns/pdns.h"
#include "internal/dns/records.h"
#include "internal/state/state.h"

namespace panel::dns {

namespace {

// The "dns" kind holds two separate records, "server" for the engine and "config" for the
// settings.
constexpr std::string_view kZonesKind = "dnszones";
constexpr std::string_view kDNSKind = "dns";

// The default when the constructor gets no factory. A provider is built anew for each operation,
// so changed PowerDNS settings apply from the next one.
base::Result<std::unique_ptr<Provider>> builtinEngines(const Record& rec, const dns::Config& cfg) {
  if (rec.Family == "bind") return std::unique_ptr<Provider>(std::make_unique<bindProvider>());
  if (rec.Family == "powerdns") {
    return std::unique_ptr<Provider>(std::make_unique<pdnsProvider>(cfg.PowerDNS));
  }
  return base::Err("unsupported DNS engine {}", base::Quote(rec.Family));
}

// Sixteen bytes hold an IPv6 address, the larger of the two forms. inet_pton accepts a bare
// address only, so a host name or an address with a port fails.
bool parsesAsIP(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

// Inside the parentheses, store and engines mean the parameters, not the members of the same name;
// an empty engines selects builtinEngines.
Manager::Manager(state::Store& store, EngineFactory engines)
    : store(store),
      engineRecord(store, std::string(kDNSKind)),
      configRecord(store, std::string(kDNSKind)),
      zoneRecords(store, std::string(kZonesKind)),
      engines(engines ? std::move(engines) : EngineFactory(builtinEngines)) {}

std::optional<Record> Manager::Installed() const {
  auto r = engineRecord.Get("server");
  if (!r) return std::nullopt;
  return *r;
}

dns::Config Manager::Config() const { return configRecord.Get("config").value_or(dns::Config{}); }

base::Result<void> Manager::UpdateConfig(const std::function<void(dns::Config&)>& change) {
  // Loading, changing and saving happen under one lock, so two updates of different settings can't
  // undo each other. The change function must not call UpdateConfig or SetDefaults, as the lock is
  // still held while it runs.
  std::scoped_lock lock(configMu);
  dns::Config c = Config();
  change(c);
  return state::Save(store, kDNSKind, "config", c);
}

ZoneDefaults Manager::Defaults() const { return Config().Defaults.WithBuiltins(); }

base::Result<void> Manager::SetDefaults(const ZoneDefaults& d) {
  return UpdateConfig([&](dns::Config& c) { c.Defaults = d; });
}

base::Result<std::unique_ptr<Provider>> Manager::provider() const {
  auto rec = Installed();
  if (!rec) return base::Err("no DNS engine is active");
  return engines(*rec, Config());
}

// An empty owner selects all zones, not just those without an owner.
std::vector<Zone> Manager::Zones(std::string_view owner) const {
  std::vector<Zone> out;
  for (const Zone& z : *AllZones())
    if (owner.empty() || z.Owner == owner) out.push_back(z);
  return out;
}

std::shared_ptr<const std::vector<Zone>> Manager::AllZones() const {
  // A zone record that does not decode is left out, as a list that shows or counts zones needs.
  auto all = zoneRecords.Readable();
  if (!all) return std::make_shared<const std::vector<Zone>>();
  std::scoped_lock lock(sortedMu);
  // The sorted copy is reused while the store hands back the same list as last time. A new list is
  // sorted into a new vector, never in place, because earlier callers may still be reading the old
  // one.
  if (*all != sortedOf || !sorted) {
    auto out = std::make_shared<std::vector<Zone>>(**all);
    std::stable_sort(out->begin(), out->end(),
                     [](const Zone& a, const Zone& b) { return a.Name < b.Name; });
    sorted = std::move(out);
    sortedOf = *all;
  }
  return sorted;
}

std::optional<Zone> Manager::ZoneMeta(std::string_view name) const {
  auto z = zoneRecords.Get(canon(name));
  if (!z) return std::nullopt;
  return *z;
}

base::Result<void> Manager::saveZoneMeta(const Zone& z) {
  return state::Save(store, kZonesKind, canon(z.Name), z);
}

base::Result<void> Manager::deleteZoneMeta(std::string_view name) {
  return store.Delete(kZonesKind, canon(name));
}

// Expects a name already in canon form, since two spellings would get two mutexes. locksMu covers
// only the lookup and is released before the zone's mutex is taken, so waiting for one busy zone
// doesn't hold up the others. The mutex lives on the heap, so the pointer stays good when the map
// grows.
std::unique_lock<std::mutex> Manager::lockZone(const std::string& name) {
  std::mutex* mu;
  {
    std::scoped_lock lock(locksMu);
    auto& slot = zoneLocks[name];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  return std::unique_lock(*mu);
}

std::vector<Nameserver> Manager::effectiveNS(std::string_view name) const {
  auto system = Config().Nameservers;
  auto z = ZoneMeta(name);
  if (!z) return system;
  return effectiveNS(*z, system);
}

// Vanity names take the addresses of the system nameservers by position, and the longer list is
// cut: three vanity names with two system nameservers give two pairs. With no system nameservers
// the result is empty, which applyRecordsLocked refuses.
std::vector<Nameserver> Manager::effectiveNS(const Zone& z, const std::vector<Nameserver>& system) {
  if (z.VanityNS.empty()) return system;
  std::vector<Nameserver> out;
  for (size_t i = 0; i < z.VanityNS.size() && i < system.size(); ++i) {
    out.push_back({z.VanityNS[i], system[i].IP});
  }
  return out;
}

base::Result<void> Manager::CreateMasterZone(std::string_view name, std::string_view owner) {
  auto hold = sharedEngine();
  std::string n = canon(name);
  if (auto r = ValidHostname(n); !r) return base::Err(r.error().Wrap("invalid zone name"));
  auto lock = lockZone(n);
  // Checked under the zone's lock, so two requests for the same name can't both find it free.
  if (ZoneMeta(n)) return base::Err("zone {} already exists", n);
  auto ns = Config().Nameservers;
  if (ns.empty()) {
    return base::Err(
        "no nameservers configured — add them on the General tab before creating zones");
  }
  auto engine = TRY(provider());
  ZoneDefaults d = Defaults();
  // The engine comes before the store, so a refused zone leaves no record behind. A new zone has
  // no earlier serial, hence the 0.
  TRY(engine->CreateMasterZone(n, ns, NextSerial(0, d.SerialFmt), d));
  // Moves the write count that readZone puts into its key, so a reading kept from before is not
  // found again.
  readings.Wrote(n);
  Zone z;
  z.Name = n;
  z.Owner = std::string(owner);
  z.Type = "master";
  z.Created = base::Time::Now().UTC();
  return saveZoneMeta(z);
}

base::Result<void> Manager::CreateSlaveZone(std::string_view name, std::string_view owner,
                                            const std::vector<std::string>& masters) {
  auto hold = sharedEngine();
  std::string n = canon(name);
  if (auto r = ValidHostname(n); !r) return base::Err(r.error().Wrap("invalid zone name"));
  // A slave zone serves whatever its masters send, names of other accounts and other
  // domains included, so only the server itself may hold one.
  if (!owner.empty()) return base::Err("slave zones can't belong to an account");
  auto lock = lockZone(n);
  if (ZoneMeta(n)) return base::Err("zone {} already exists", n);
  std::vector<std::string> kept;
  for (const auto& m : masters) {
    std::string t(base::TrimSpace(m));
    // Entries that aren't addresses are dropped without an error: one address and one host name
    // leave a single master, and the call fails only when none remains.
    if (parsesAsIP(t)) kept.push_back(t);
  }
  if (kept.empty()) return base::Err("a slave zone needs at least one valid master IP");
  auto engine = TRY(provider());
  TRY(engine->CreateSlaveZone(n, kept));
  readings.Wrote(n);
  Zone z;
  z.Name = n;
  z.Owner = std::string(owner);
  z.Type = "slave";
  z.Masters = kept;
  z.Created = base::Time::Now().UTC();
  return saveZoneMeta(z);
}

base::Result<void> Manager::DeleteZone(std::string_view name) {
  auto hold = sharedEngine();
  std::string n = canon(name);
  auto lock = lockZone(n);
  if (!ZoneMeta(n)) return base::Err("zone {} is not managed by the panel", n);
  auto engine = TRY(provider());
  // If the engine fails, the stored record stays and the deletion can be tried again.
  TRY(engine->DeleteZone(n));
  readings.Wrote(n);
  return deleteZoneMeta(n);
}

base::Result<void> Manager::DeleteOwnerZones(std::string_view owner) {
  // Zones would take an empty owner as every zone, and all of them would be deleted.
  if (owner.empty()) return base::Err("no owner");
  bool served = Installed().has_value();
  for (const Zone& z : Zones(owner)) {
    if (served) {
      // DeleteZone takes the zone's lock itself, so it must not be held here. The first failure
      // ends the loop; zones deleted before it stay deleted, and another call goes on with the
      // rest.
      TRY_WRAP(DeleteZone(z.Name), "zone {}", z.Name);
      continue;
    }
    // With no engine installed DeleteZone would fail for want of a provider, so only the panel's
    // own record is removed.
    auto hold = sharedEngine();
    std::string n = canon(z.Name);
    auto lock = lockZone(n);
    TRY(deleteZoneMeta(n));
  }
  return {};
}

base::Result<void> Manager::Retransfer(std::string_view name) {
  auto hold = sharedEngine();
  auto z = ZoneMeta(name);
  if (!z) return base::Err("zone {} is not managed by the panel", canon(name));
  if (z->Type != "slave") return base::Err("retransfer is only for slave zones");
  auto engine = TRY(provider());
  return engine->Retransfer(std::string(name));
}

base::Result<void> Manager::SetZoneDNSSEC(std::string_view name, bool on) {
  auto hold = sharedEngine();
  std::string n = canon(name);
  auto lock = lockZone(n);
  auto z = ZoneMeta(n);
  if (!z) return base::Err("zone {} is not managed by the panel", n);
  if (z->Type != "master") return base::Err("DNSSEC is only available for master zones");
  auto engine = TRY(provider());
  TRY(engine->SetDNSSEC(n, on));
  // The flag is changed only after the engine has accepted the switch, so a failure leaves the
  // stored value as it was.
  z->DNSSEC = on;
  return saveZoneMeta(*z);
}

// Changes the stored owner only. The engine is not asked, so this works with none installed and
// doesn't take the shared engine hold.
base::Result<void> Manager::Reassign(std::string_view name, std::string_view owner) {
  std::string n = canon(name);
  auto lock = lockZone(n);
  auto z = ZoneMeta(n);
  if (!z) return base::Err("zone {} is not managed by the panel", n);
  if (z->Type != "master" && !owner.empty()) {
    return base::Err("slave zones can't belong to an account");
  }
  z->Owner = std::string(owner);
  return saveZoneMeta(*z);
}

base::Result<std::vector<RR>> Manager::ZoneRecords(std::string_view name) {
  std::string n = canon(name);
  auto engine = TRY(provider());
  auto recs = TRY(engine->Records(n));
  auto labels = nsLabelSet(n, effectiveNS(n));
  for (auto& r : recs) {
    // Address records at the nameservers' labels are marked here, and ModifyRecords leaves marked
    // rows out of what it hands to its callback.
    if ((r.Type == "A" || r.Type == "AAAA") && labels.count(r.Name)) r.Locked = true;
  }
  return recs;
}

base::Result<std::shared_ptr<const ZoneReading>> Manager::ReadZone(std::string_view name) {
  std::string n = canon(name);
  // Each record read once: a view of a kept reading costs little more than these reads.
  auto rec = Installed();
  if (!rec) return base::Err("no DNS engine is active");
  auto z = ZoneMeta(n);
  return readZone(n, z ? &*z : nullptr, *rec, Config());
}

// Takes the zone, engine and config already read, so a caller going through many zones can load
// the engine and config once.
base::Result<std::shared_ptr<const ZoneReading>> Manager::ReadZone(
    const Zone& z, const std::optional<Record>& engine, const dns::Config& cfg) {
  if (!engine) return base::Err("no DNS engine is active");
  return readZone(canon(z.Name), &z, *engine, cfg);
}

base::Result<std::shared_ptr<const ZoneReading>> Manager::readZone(const std::string& n,
                                                                   const Zone* z, const Record& rec,
                                                                   const dns::Config& cfg) {
  auto engine = TRY(engines(rec, cfg));
  // Null for a provider that has no file stamps; it then takes the same path as a zone whose stamp
  // can't be had.
  auto* stamper = dynamic_cast<zoneStamper*>(engine.get());
  // Taken before the file is looked at: a write while it is read leaves the reading under a
  // key that no later view asks for. A zone record read before it at worst keys that reading
  // under locked labels no later view has, so the next view reads the zone again.
  ZoneReadings::Key key;
  key.Engine = rec.Family;
  key.Writes = readings.Writes(n);
  std::optional<ZoneFileStamp> stamp = stamper ? stamper->ZoneStamp(n) : std::nullopt;
  if (!stamp) {
    // An engine without files is read at every view; the order is kept while the records stay
    // the same, comparing them costing a fraction of sorting them again.
    auto recs = TRY(ZoneRecords(n));
    // The key holds just the engine and the write count on this path, which can't show a change
    // made outside the manager, so the fresh records must match too.
    if (auto kept = readings.Find(n, key); kept && kept->Records == recs) return kept;
    auto reading = ZoneReading::Of(std::move(recs));
    readings.Keep(n, std::move(key), reading);
    return reading;
  }
  key.Stamp = *stamp;
  // Locked marks depend on the nameserver names, which can change while the zone file doesn't.
  // With the labels in the key, such a change leads to a new reading.
  key.LockedLabels = nsLabelSet(n, z ? effectiveNS(*z, cfg.Nameservers) : cfg.Nameservers);
  if (auto kept = readings.Find(n, key)) return kept;
  auto reading = ZoneReading::Of(TRY(ZoneRecords(n)));
  readings.Keep(n, std::move(key), reading);
  return reading;
}

base::Result<std::vector<std::string>> Manager::ZoneDS(std::string_view name) {
  auto engine = TRY(provider());
  return engine->DSRecords(canon(name));
}

std::vector<std::string> Manager::EditableTypesFor() const { return EditableTypesFor(Installed()); }

std::vector<std::string> Manager::EditableTypesFor(const std::optional<Record>& engine) {
  auto types = editableTypes();
  // ALIAS is offered for PowerDNS alone; applyRecordsLocked checks this again when records are
  // saved.
  if (engine && engine->Family == "powerdns") types.push_back("ALIAS");
  return types;
}

base::Result<void> Manager::ApplyRecords(std::string_view name, const std::vector<RR>& rows) {
  auto hold = sharedEngine();
  std::string n = canon(name);
  auto lock = lockZone(n);
  return applyRecordsLocked(n, rows);
}

// Reading, changing and writing happen under one hold of the zone's lock, so edits made at the
// same time don't overwrite each other. The change function must not call methods that lock this
// zone, or it would wait for itself. An error from it returns before anything is written.
base::Result<void> Manager::ModifyRecords(
    std::string_view name, const std::function<base::Result<void>(std::vector<RR>&)>& change) {
  auto hold = sharedEngine();
  std::string n = canon(name);
  auto lock = lockZone(n);
  std::vector<RR> rows;
  for (auto& r : TRY(ZoneRecords(n))) {
    if (!r.Locked) rows.push_back(std::move(r));
  }
  TRY(change(rows));
  return applyRecordsLocked(n, rows);
}

// The caller must hold the shared engine and the zone's lock, and n must be in canon form. The
// rows are the full new set, not additions: ReplaceRecords receives them together with the
// nameservers, which come from the settings.
base::Result<void> Manager::applyRecordsLocked(const std::string& n, const std::vector<RR>& rows) {
  auto z = ZoneMeta(n);
  if (!z) return base::Err("zone {} is not managed by the panel", n);
  if (z->Type != "master") {
    return base::Err("a {} zone is read-only — its records come from the master", z->Type);
  }
  auto ns = effectiveNS(n);
  if (ns.empty()) return base::Err("no nameservers configured");
  ZoneDefaults d = Defaults();
  auto valid = TRY(validateRecords(rows, n, d));
  auto rec = Installed();
  // A missing engine counts as one without ALIAS support, and the check comes before the provider
  // is called, so nothing has been written when it refuses.
  if (!rec || rec->Family != "powerdns") {
    for (const auto& r : valid) {
      if (r.Type == "ALIAS") {
        return base::Err(
            "ALIAS records require the PowerDNS engine (the active engine doesn't support them)");
      }
    }
  }
  auto engine = TRY(provider());
  // A serial that can't be read counts as 0, the same start as for a new zone.
  uint32_t current = engine->Serial(n).value_or(0);
  // The result is kept in a variable, not passed to TRY, which on failure would return before
  // readings.Wrote runs.
  auto replaced = engine->ReplaceRecords(n, ns, valid, NextSerial(current, d.SerialFmt), d);
  // A refused write may have put the old file back, with a stamp of its own.
  readings.Wrote(n);
  return replaced;
}

}  // namespace panel::dns
