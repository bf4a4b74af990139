// The engine switch: every zone is read out of the old engine (records and DNSSEC keys), kept
// in a root-only file, the old engine removed, the new one brought up and the zones re-created
// in it. The same DNSSEC carry-over restores the keys of account backups.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/dns/dnssec_keys.h"
#include "internal/dns/install.h"
#include "internal/dns/manager.h"
#include "internal/dns/pdns.h"
#include "internal/dns/powerdns.h"
#include "internal/state/state.h"

namespace panel::dns {

namespace {

void say(base::Writer& log, const std::string& line) { base::Ignore(log.Write(line)); }

bool dnssecType(const std::string& t) {
  return t == "RRSIG" || t == "DNSKEY" || t == "NSEC" || t == "NSEC3" || t == "NSEC3PARAM" ||
         t == "CDS" || t == "CDNSKEY";
}

// The carry file's form of a snapshot.
struct carryRR {
  std::string Name, Type, Content;
  int64_t TTL = 0;
  template <class V>
  void fields(V& v) {
    v("Name", Name, "name");
    v("Type", Type, "type");
    v("TTL", TTL, "ttl");
    v("Content", Content, "content");
  }
};
struct carryKey {
  std::string ISC, Type, Public, Name;
  template <class V>
  void fields(V& v) {
    v("ISC", ISC, "isc");
    v("Type", Type, "type");
    v("Public", Public, "public");
    v("Name", Name, "name");
  }
};
struct carryZone {
  Zone Meta;
  std::vector<carryRR> Records;
  std::vector<carryKey> Keys;
  std::vector<std::string> OldDS;
  template <class V>
  void fields(V& v) {
    v("Meta", Meta, "meta");
    v("Records", Records, "records");
    v("Keys", Keys, "keys");
    v("OldDS", OldDS, "old_ds");
  }
};
struct carryDoc {
  std::vector<carryZone> Zones;
  template <class V>
  void fields(V& v) {
    v("Zones", Zones, "zones");
  }
};

std::optional<std::vector<Manager::zoneSnap>> loadCarry(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  carryDoc doc;
  if (!codec::DecodeJSON(*text, doc)) return std::nullopt;
  std::vector<Manager::zoneSnap> out;
  for (auto& z : doc.Zones) {
    Manager::zoneSnap s;
    s.meta = z.Meta;
    for (auto& r : z.Records) s.records.push_back({r.Name, r.Type, r.TTL, r.Content, false});
    for (auto& k : z.Keys) s.keys.push_back({k.ISC, k.Type, k.Public, k.Name});
    s.oldDS = z.OldDS;
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<void> verifyRemotePDNS(std::string_view rawURL, std::string_view rawKey,
                                    base::Writer& log) {
  std::string url = normalizeAPIURL(rawURL);
  std::string key(base::TrimSpace(rawKey));
  if (url.empty() || key.empty()) return base::Err("both the API URL and token are required");
  say(log, "==> testing remote PowerDNS at " + url + " before switching\n");
  if (auto r = pdnsClient(url, key).Ping(); !r) {
    return base::Err(r.error().Wrap("remote connection failed — engine NOT changed"));
  }
  say(log, "==> remote connection OK.\n");
  return {};
}

void warnRemoteDNSSEC(const std::vector<Manager::zoneSnap>& snaps, base::Writer& log) {
  int n = 0;
  for (const auto& s : snaps) n += s.meta.DNSSEC ? 1 : 0;
  if (n == 0) return;
  say(log, fmt::format("!! {} DNSSEC-signed zone(s): keys are imported to the remote, but the "
                       "REMOTE PowerDNS must have DNSSEC enabled in its backend "
                       "(gmysql-dnssec=yes) — the panel can't set that on another host. Verify "
                       "RRSIG and the registrar DS after, or those zones will SERVFAIL.\n",
                       n));
}

}  // namespace

void importZoneDNSSEC(Provider& engine, base::Writer& log, const Manager::zoneSnap& s) {
  const std::string& zone = s.meta.Name;
  bool adopted = false;
  auto* importer = dynamic_cast<dnssecImporter*>(&engine);
  if (importer && !s.keys.empty()) {
    if (auto r = importer->AdoptDNSSECKeys(zone, s.keys); r) {
      adopted = true;
    } else {
      say(log, "!! carry DNSSEC keys for " + zone + ": " + r.error().message() +
                   " — falling back to a fresh signing\n");
      base::Ignore(engine.SetDNSSEC(zone, true));
    }
  } else if (auto r = engine.SetDNSSEC(zone, true); !r) {
    say(log, "!! re-sign " + zone + ": " + r.error().message() + "\n");
  }
  auto ds = engine.DSRecords(zone);
  std::vector<std::string> newDS = ds ? *ds : std::vector<std::string>{};
  if (!s.oldDS.empty() && dsEqual(s.oldDS, newDS)) {
    say(log,
        "==> " + zone + " DNSSEC keys carried over — DS unchanged, no registrar action needed\n");
  } else if (!adopted || !s.oldDS.empty()) {
    say(log, "!! ⚠ " + zone +
                 " DNSSEC key CHANGED — the zone will SERVFAIL until you update the DS at the "
                 "registrar.\n");
    for (const auto& d : newDS) say(log, "!!    new DS: " + d + "\n");
  } else {
    say(log, "==> " + zone + " DNSSEC keys carried over\n");
  }
}

std::vector<Manager::zoneSnap> Manager::snapshotZones(base::Writer& log) {
  std::vector<zoneSnap> out;
  auto engine = provider();
  if (!engine) return out;
  auto* exporter = dynamic_cast<dnssecExporter*>(engine->get());
  for (const auto& z : Zones("")) {
    zoneSnap s;
    s.meta = z;
    if (z.Type == "master") {
      // The panel writes SOA, apex NS and its nameservers' glue itself in the new engine (the
      // locked records); the signatures are the new engine's own.
      if (auto recs = ZoneRecords(z.Name); !recs) {
        say(log, "!! could not read " + z.Name + ": " + recs.error().message() + "\n");
      } else {
        for (const auto& r : *recs) {
          if (!r.Locked && !dnssecType(r.Type)) s.records.push_back(r);
        }
      }
      if (z.DNSSEC) {
        if (exporter) s.keys = exporter->ExportDNSSECKeys(z.Name);
        auto ds = (*engine)->DSRecords(z.Name);
        if (ds) s.oldDS = *ds;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

void Manager::importZone(Provider& engine, base::Writer& log, const zoneSnap& s,
                         const ZoneDefaults& d) {
  const std::string& name = s.meta.Name;
  if (s.meta.Type == "slave") {
    if (auto r = engine.CreateSlaveZone(name, s.meta.Masters); !r) {
      say(log, "!! re-create slave " + name + ": " + r.error().message() + "\n");
    } else {
      say(log, "==> migrated slave " + name + "\n");
    }
    return;
  }
  auto ns = effectiveNS(name);
  uint32_t serial = NextSerial(0, d.SerialFmt);
  if (auto r = engine.CreateMasterZone(name, ns, serial, d); !r) {
    say(log, "!! re-create " + name + ": " + r.error().message() + "\n");
    return;
  }
  if (!s.records.empty()) {
    if (auto r = engine.ReplaceRecords(name, ns, s.records, serial, d); !r) {
      say(log, "!! restore records for " + name + ": " + r.error().message() + "\n");
    }
  }
  if (s.meta.DNSSEC) importZoneDNSSEC(engine, log, s);
  say(log, fmt::format("==> migrated {} ({} records)\n", name, s.records.size()));
}

void Manager::importZones(const std::vector<zoneSnap>& snaps, base::Writer& log) {
  if (snaps.empty()) return;
  auto engine = provider();
  if (!engine) {
    say(log, "!! cannot import zones: " + engine.error().message() + "\n");
    return;
  }
  auto d = Defaults();
  // PowerDNS takes zones side by side (each is its own API requests), and a request waits most
  // of its time for the server's database; BIND rewrites one include file per zone, so its
  // zones go one after another. The log keeps the zones' order either way.
  size_t workers = (*engine)->Engine() == "powerdns" ? std::min<size_t>(8, snaps.size()) : 1;
  if (workers <= 1) {
    for (const auto& s : snaps) importZone(**engine, log, s, d);
    return;
  }
  std::vector<base::StringWriter> out(snaps.size());
  std::vector<bool> done(snaps.size());
  size_t flushed = 0;
  std::mutex mu;
  std::atomic<size_t> nextZone{0};
  auto work = [&] {
    for (size_t i; (i = nextZone++) < snaps.size();) {
      importZone(**engine, out[i], snaps[i], d);
      std::scoped_lock lock(mu);
      done[i] = true;
      for (; flushed < snaps.size() && done[flushed]; ++flushed) {
        base::Ignore(log.Write(out[flushed].str()));
      }
    }
  };
  std::vector<std::thread> pool;
  for (size_t w = 0; w < workers; ++w) pool.emplace_back(work);
  for (auto& t : pool) t.join();
}

base::Result<void> Manager::saveCarry(const std::vector<zoneSnap>& snaps) {
  carryDoc doc;
  for (const auto& s : snaps) {
    carryZone z;
    z.Meta = s.meta;
    for (const auto& r : s.records) z.Records.push_back({r.Name, r.Type, r.Content, r.TTL});
    for (const auto& k : s.keys) z.Keys.push_back({k.ISC, k.Type, k.Public, k.Name});
    z.OldDS = s.oldDS;
    doc.Zones.push_back(std::move(z));
  }
  auto dir = std::filesystem::path(carryFile).parent_path().string();
  TRY(base::MkdirAll(dir, 0700));
  // It holds private keys: root only.
  return base::WriteFileAtomic(carryFile, codec::EncodeJSON(doc), 0600);
}

void Manager::importCarried(base::Writer& log) {
  auto snaps = loadCarry(carryFile);
  if (!snaps) return;
  say(log, fmt::format("==> importing {} zone(s) kept by an earlier switch in {}\n", snaps->size(),
                       carryFile));
  // A zone the new engine has already (created since) keeps what it holds.
  std::vector<zoneSnap> missing;
  if (auto engine = provider()) {
    for (auto& s : *snaps) {
      if (!ZoneMeta(s.meta.Name)) continue;
      if (s.meta.Type == "master") {
        if (auto serial = (*engine)->Serial(s.meta.Name); serial && *serial != 0) continue;
      }
      missing.push_back(std::move(s));
    }
  }
  importZones(missing, log);
  ::unlink(carryFile.c_str());
}

base::Result<void> Manager::Switch(std::string_view target, std::string_view url,
                                   std::string_view key, base::Writer& log) {
  auto old = Installed();
  if (!old) return base::Err("no DNS engine is active to switch from");
  std::string t(target);
  // Everything that can stop the new engine from coming up is checked before the old one goes.
  if (t == "powerdns-remote") {
    TRY(verifyRemotePDNS(url, key, log));
  } else {
    auto pkgs = enginePackages(t);
    if (pkgs.empty()) return base::Err("unknown DNS engine {}", base::Quote(t));
    if (t == "powerdns" && !sqlServerAnswers()) {
      return base::Err(
          "PowerDNS (local) needs the SQL server — install MySQL/MariaDB first (engine NOT "
          "changed)");
    }
    for (const auto& p : pkgs) {
      if (!pkgInstallable(p)) {
        return base::Err("package {} cannot be installed — engine NOT changed", p);
      }
    }
  }
  say(log, "==> switching DNS engine from " + old->Title() + "\n");
  auto snaps = snapshotZones(log);
  // Zones a failed switch left behind, which the current engine does not hold, come along.
  if (auto carried = loadCarry(carryFile)) {
    for (auto& c : *carried) {
      for (auto& s : snaps) {
        if (s.meta.Name == c.meta.Name && s.records.empty() && s.keys.empty() &&
            ZoneMeta(c.meta.Name)) {
          s = std::move(c);
          break;
        }
      }
    }
  }
  say(log, fmt::format("==> carrying {} zone(s) across\n", snaps.size()));
  if (t == "powerdns-remote") warnRemoteDNSSEC(snaps, log);
  if (auto r = saveCarry(snaps); !r) {
    return base::Err(r.error().Wrap("keeping the zones before the switch — engine NOT changed"));
  }
  if (auto r = uninstall(*old, log); !r) {
    say(log, "!! the zones are kept in " + carryFile + "\n");
    return base::Err(r.error().Wrap("removing " + old->Title()));
  }
  auto up = t == "powerdns-remote" ? connectRemote(url, key, log) : install(t, log);
  if (!up) {
    say(log,
        "!! the zones are kept in " + carryFile + "; the next install or switch imports them\n");
    return up;
  }
  importZones(snaps, log);
  ::unlink(carryFile.c_str());
  return {};
}

Manager::ZoneDNSSEC Manager::ExportZoneDNSSEC(std::string_view name) {
  std::string n = canon(name);
  auto z = ZoneMeta(n);
  if (!z || z->Type != "master" || !z->DNSSEC) return {};
  auto engine = provider();
  if (!engine) return {};
  ZoneDNSSEC out;
  if (auto* exporter = dynamic_cast<dnssecExporter*>(engine->get())) {
    out.Keys = exporter->ExportDNSSECKeys(n);
  }
  if (auto ds = (*engine)->DSRecords(n)) out.DS = *ds;
  return out;
}

void Manager::RestoreZoneDNSSEC(std::string_view name, const std::vector<DNSSECKey>& keys,
                                const std::vector<std::string>& ds, base::Writer& log) {
  std::string n = canon(name);
  auto hold = sharedEngine();
  auto engine = provider();
  if (!engine) {
    say(log, "!! DNSSEC for " + n + ": no active DNS engine: " + engine.error().message() + "\n");
    return;
  }
  zoneSnap s;
  s.meta.Name = n;
  s.meta.Type = "master";
  s.meta.DNSSEC = true;
  s.keys = keys;
  s.oldDS = ds;
  importZoneDNSSEC(**engine, log, s);
  if (auto z = ZoneMeta(n); z && !z->DNSSEC) {
    auto lock = lockZone(n);
    z->DNSSEC = true;
    base::Ignore(saveZoneMeta(*z));
  }
}

}  // namespace panel::dns
