// The engine switch: every zone is read out of the old engine (records, DNSSEC keys and
// serial), kept in a root-only file, the old engine removed, the new one brought up and the
// zones re-created in it one by one and read back; a switch that cannot carry every zone puts
// the old engine back. A removal keeps the zones in the same file for the next engine. The same
// DNSSEC carry-over restores the keys of account backups.

#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/dns/bind.h"
#include "internal/dns/dnssec_keys.h"
#include "internal/dns/install.h"
#include "internal/dns/manager.h"
#include "internal/dns/pdns.h"
#include "internal/dns/powerdns.h"
#include "internal/state/state.h"

namespace panel::dns {

namespace {

void sayTo(base::Writer& log, const std::string& line) { base::Ignore(log.Write(line)); }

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
  int64_t Serial = 0;
  template <class V>
  void fields(V& v) {
    v("Meta", Meta, "meta");
    v("Records", Records, "records");
    v("Keys", Keys, "keys");
    v("OldDS", OldDS, "old_ds");
    v("Serial", Serial, "serial");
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
    s.serial = static_cast<uint32_t>(z.Serial);
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<void> verifyRemotePDNS(std::string_view rawURL, std::string_view rawKey,
                                    base::Writer& log) {
  std::string url = normalizeAPIURL(rawURL);
  std::string key(base::TrimSpace(rawKey));
  if (url.empty() || key.empty()) return base::Err("both the API URL and token are required");
  sayTo(log, "==> testing remote PowerDNS at " + url + " before switching\n");
  if (auto r = waitPDNS(url, key, log); !r) {
    return base::Err(r.error().Wrap("remote connection failed — engine NOT changed"));
  }
  sayTo(log, "==> remote connection OK.\n");
  return {};
}

void warnRemoteDNSSEC(const std::vector<Manager::zoneSnap>& snaps, base::Writer& log) {
  int n = 0;
  for (const auto& s : snaps) n += s.meta.DNSSEC ? 1 : 0;
  if (n == 0) return;
  sayTo(log, fmt::format("!! {} DNSSEC-signed zone(s): keys are imported to the remote, but the "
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
      sayTo(log, "!! carry DNSSEC keys for " + zone + ": " + r.error().message() +
                     " — falling back to a fresh signing\n");
      base::Ignore(engine.SetDNSSEC(zone, true));
    }
  } else if (auto r = engine.SetDNSSEC(zone, true); !r) {
    sayTo(log, "!! re-sign " + zone + ": " + r.error().message() + "\n");
  }
  auto ds = engine.DSRecords(zone);
  std::vector<std::string> newDS = ds ? *ds : std::vector<std::string>{};
  if (!s.oldDS.empty() && dsEqual(s.oldDS, newDS)) {
    sayTo(log,
          "==> " + zone + " DNSSEC keys carried over — DS unchanged, no registrar action needed\n");
  } else if (!adopted || !s.oldDS.empty()) {
    sayTo(log, "!! ⚠ " + zone +
                   " DNSSEC key CHANGED — the zone will SERVFAIL until you update the DS at the "
                   "registrar.\n");
    for (const auto& d : newDS) sayTo(log, "!!    new DS: " + d + "\n");
  } else {
    sayTo(log, "==> " + zone + " DNSSEC keys carried over\n");
  }
}

std::vector<Manager::zoneSnap> Manager::snapshotZones(base::Writer& log) {
  std::vector<zoneSnap> out;
  auto engine = provider();
  if (!engine) return out;
  // Zones that a removal or a failed switch kept and that the engine does not hold (yet) are
  // taken from the carry file.
  auto carried = loadCarry(carryFile);
  auto keptOf = [&](const std::string& name) -> zoneSnap* {
    if (!carried) return nullptr;
    for (auto& c : *carried)
      if (c.meta.Name == name) return &c;
    return nullptr;
  };
  auto* exporter = dynamic_cast<dnssecExporter*>(engine->get());
  for (const auto& z : Zones("")) {
    zoneSnap s;
    s.meta = z;
    if (z.Type == "master") {
      if (auto serial = (*engine)->Serial(z.Name)) s.serial = *serial;
      // The panel writes SOA, apex NS and its nameservers' glue itself in the new engine (the
      // locked records); the signatures are the new engine's own.
      if (auto recs = ZoneRecords(z.Name); !recs) {
        sayTo(log, "!! could not read " + z.Name + ": " + recs.error().message() + "\n");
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
      if (zoneSnap* kept = keptOf(z.Name); kept && s.records.empty() && s.keys.empty()) {
        kept->meta = z;
        kept->serial = std::max(kept->serial, s.serial);
        s = std::move(*kept);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// A failure the engine may get over by itself: it is not answering yet, or its backend is busy
// (PowerDNS on SQLite answers HTTP 500 "database is locked" while another write holds it).
bool transient(const base::Error& e) {
  const std::string& m = e.message();
  return m.find("HTTP 5") != std::string::npos || m.find("connect") != std::string::npos ||
         m.find("timed out") != std::string::npos || m.find("timeout") != std::string::npos ||
         m.find("locked") != std::string::npos;
}

// Runs op until it succeeds, fails for good or has been tried kAttempts times, waiting longer
// between tries (0.2 s up to 3.2 s: about 6 s in all).
constexpr int kAttempts = 6;
base::Result<void> retryBusy(const std::function<base::Result<void>()>& op) {
  auto pause = std::chrono::milliseconds(200);
  for (int i = 1;; ++i) {
    auto r = op();
    if (r || i == kAttempts || !transient(r.error())) return r;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

// The records a zone holds for its users: neither the panel's own nor the signatures.
size_t userRecords(const std::vector<RR>& recs) {
  size_t n = 0;
  for (const auto& r : recs) n += !r.Locked && !dnssecType(r.Type) ? 1 : 0;
  return n;
}

}  // namespace

base::Result<void> Manager::importZone(Provider& engine, base::Writer& log, const zoneSnap& s,
                                       const ZoneDefaults& d) {
  const std::string& name = s.meta.Name;
  if (s.meta.Type == "slave") {
    if (auto r = retryBusy([&] { return engine.CreateSlaveZone(name, s.meta.Masters); }); !r) {
      sayTo(log, "!! re-create slave " + name + ": " + r.error().message() + "\n");
      return base::Err(r.error().Wrap("re-create slave " + name));
    }
    sayTo(log, "==> migrated slave " + name + "\n");
    return {};
  }
  auto ns = effectiveNS(name);
  // The serial goes on from the old engine's, so that secondaries keep taking the zone.
  uint32_t serial = NextSerial(s.serial, d.SerialFmt);
  auto created = retryBusy([&]() -> base::Result<void> {
    auto r = engine.CreateMasterZone(name, ns, serial, d);
    // A remote that served the zone before still holds it (and a try that failed on the way
    // back may have made it): its content is replaced below.
    if (!r && r.error().message().find("HTTP 409") != std::string::npos) {
      sayTo(log, "-- " + name + " is in the new engine already; its records are replaced\n");
      return {};
    }
    return r;
  });
  if (!created) {
    sayTo(log, "!! re-create " + name + ": " + created.error().message() + "\n");
    return base::Err(created.error().Wrap("re-create " + name));
  }
  if (!s.records.empty()) {
    auto filled = retryBusy([&] { return engine.ReplaceRecords(name, ns, s.records, serial, d); });
    if (!filled) {
      sayTo(log, "!! restore records for " + name + ": " + filled.error().message() + "\n");
      return base::Err(filled.error().Wrap("restore records for " + name));
    }
  }
  readings.Wrote(name);
  if (s.meta.DNSSEC) importZoneDNSSEC(engine, log, s);
  // The zone counts as carried only when the engine gives back every record written.
  std::vector<RR> back;
  auto read = retryBusy([&]() -> base::Result<void> {
    back = TRY(engine.Records(name));
    return {};
  });
  if (!read) {
    sayTo(log, "!! read back " + name + ": " + read.error().message() + "\n");
    return base::Err(read.error().Wrap("read back " + name));
  }
  // The engine marks only the apex SOA and NS; the nameservers' glue is the panel's too.
  std::set<std::string> glue;
  for (const auto& n : ns) glue.insert(ownerLabel(canon(n.Hostname), name));
  std::vector<RR> user;
  for (const auto& r : back) {
    if ((r.Type == "A" || r.Type == "AAAA") && glue.contains(r.Name)) {
      bool own = false;
      for (const auto& n : ns) own = own || (n.IP == r.Content);
      if (own) continue;
    }
    user.push_back(r);
  }
  size_t got = userRecords(user);
  if (got < s.records.size()) {
    sayTo(log, fmt::format("!! {} holds {} of its {} records after the import\n", name, got,
                           s.records.size()));
    return base::Err("{} holds {} of its {} records", name, got, s.records.size());
  }
  sayTo(log, fmt::format("==> migrated {} ({} records)\n", name, s.records.size()));
  return {};
}

std::vector<std::string> Manager::importZones(const std::vector<zoneSnap>& snaps, base::Writer& log,
                                              bool stopAtFailure) {
  if (snaps.empty()) return {};
  auto engine = provider();
  if (!engine) {
    sayTo(log, "!! cannot import zones: " + engine.error().message() + "\n");
    return {"every zone: " + engine.error().message()};
  }
  auto d = Defaults();
  // One zone at a time: a backend such as PowerDNS on SQLite takes one write at a time and
  // refuses the others ("database is locked").
  std::vector<std::string> failed;
  for (const auto& s : snaps) {
    if (auto r = importZone(**engine, log, s, d); !r) {
      failed.push_back(r.error().message());
      if (stopAtFailure) break;
    }
  }
  return failed;
}

base::Result<void> Manager::waitEngine(base::Writer& log) {
  auto rec = Installed();
  if (!rec || rec->Family != "powerdns") return {};
  auto conn = Config().PowerDNS;
  return waitPDNS(conn.URL, conn.Token, log);
}

base::Result<void> Manager::saveCarry(const std::vector<zoneSnap>& snaps) {
  carryDoc doc;
  for (const auto& s : snaps) {
    carryZone z;
    z.Meta = s.meta;
    for (const auto& r : s.records) z.Records.push_back({r.Name, r.Type, r.Content, r.TTL});
    for (const auto& k : s.keys) z.Keys.push_back({k.ISC, k.Type, k.Public, k.Name});
    z.OldDS = s.oldDS;
    z.Serial = s.serial;
    doc.Zones.push_back(std::move(z));
  }
  auto dir = std::filesystem::path(carryFile).parent_path().string();
  TRY(base::MkdirAll(dir, 0700));
  // It holds private keys: root only.
  return base::WriteFileAtomic(carryFile, codec::EncodeJSON(doc), 0600);
}

base::Result<void> Manager::importCarried(base::Writer& log) {
  auto snaps = loadCarry(carryFile);
  if (!snaps) return {};
  sayTo(log, fmt::format("==> importing the records of {} zone(s) kept in {}\n", snaps->size(),
                         carryFile));
  TRY(waitEngine(log));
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
  auto failed = importZones(missing, log);
  if (!failed.empty()) {
    sayTo(log, "!! the zones stay kept in " + carryFile + "\n");
    return base::Err("{} zone(s) could not be imported: {}", failed.size(),
                     fmt::join(failed, "; "));
  }
  ::unlink(carryFile.c_str());
  return {};
}

base::Result<void> Manager::bringBack(const Record& old, const PowerDNSConn& oldConn,
                                      const std::vector<zoneSnap>& snaps, base::Writer& log) {
  sayTo(log, "!! bringing " + old.Title() + " back with the zones\n");
  if (auto now = Installed()) base::Ignore(uninstall(*now, log));
  if (old.Family == "powerdns" && old.Mode == "remote") {
    TRY(connectRemote(oldConn.URL, oldConn.Token, log));
  } else {
    TRY(install(old.Family, log));
  }
  TRY(waitEngine(log));
  auto failed = importZones(snaps, log);
  if (!failed.empty()) {
    return base::Err("{} zone(s) could not be put back: {}", failed.size(),
                     fmt::join(failed, "; "));
  }
  return {};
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
  PowerDNSConn oldConn = Config().PowerDNS;
  sayTo(log, "==> switching DNS engine from " + old->Title() + "\n");
  auto snaps = snapshotZones(log);
  sayTo(log, fmt::format("==> carrying {} zone(s) across\n", snaps.size()));
  if (t == "powerdns-remote") warnRemoteDNSSEC(snaps, log);
  if (auto r = saveCarry(snaps); !r) {
    return base::Err(r.error().Wrap("keeping the zones before the switch — engine NOT changed"));
  }
  if (auto r = uninstall(*old, log); !r) {
    sayTo(log, "!! the zones are kept in " + carryFile + "\n");
    return base::Err(r.error().Wrap("removing " + old->Title()));
  }
  // From here on a failure puts the old engine back: the zones are never left unserved.
  auto fail = [&](const base::Error& why) -> base::Result<void> {
    sayTo(log, "!! the switch failed: " + why.message() + "\n");
    if (auto back = bringBack(*old, oldConn, snaps, log); !back) {
      sayTo(log, "!! the zones are kept in " + carryFile +
                     "; the next install or switch imports them\n");
      return base::Err(base::Error(why.message() + " — the switch failed and " + old->Title() +
                                   " could not be brought back: " + back.error().message()));
    }
    ::unlink(carryFile.c_str());
    sayTo(log, "==> " + old->Title() + " serves the zones again\n");
    return base::Err(
        base::Error(why.message() + " — the switch failed, " + old->Title() + " kept"));
  };
  auto up = t == "powerdns-remote" ? connectRemote(url, key, log) : install(t, log);
  if (!up) return fail(up.error());
  if (auto r = waitEngine(log); !r) return fail(r.error());
  // The first zone that cannot be carried decides: the old engine comes back at once.
  auto failed = importZones(snaps, log, /*stopAtFailure=*/true);
  if (!failed.empty()) {
    return fail(
        base::Error(fmt::format("not every zone could be carried: {}", fmt::join(failed, "; "))));
  }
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
    sayTo(log, "!! DNSSEC for " + n + ": no active DNS engine: " + engine.error().message() + "\n");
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
