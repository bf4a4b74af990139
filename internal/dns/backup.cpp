// Zone files and DNS backup archives: ExportZone and ImportZone of one zone, and the archive of
// many (BackupArchive, InspectArchive, RestoreArchive) with its tar and gzip framing.

#include "internal/dns/backup.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/dns/bind.h"
#include "internal/dns/manager.h"
#include "internal/dns/zone.h"

namespace panel::dns {
namespace {

using ojson = nlohmann::ordered_json;

// Tar works in blocks of 512 bytes: a header takes one, and file data is padded to a full one.
constexpr size_t kBlock = 512;

// These key names are a file format: parseManifest reads the same spellings back, so a rename here
// would lose the values in archives already written.
ojson defaultsJSON(const ZoneDefaults& d) {
  return ojson{{"DefaultTTL", d.DefaultTTL}, {"Refresh", d.Refresh},       {"Retry", d.Retry},
               {"Expire", d.Expire},         {"SOAMinimum", d.SOAMinimum}, {"MinTTL", d.MinTTL},
               {"SerialFmt", d.SerialFmt},   {"Blocklist", d.Blocklist}};
}

// Octal field of a tar header, NUL-terminated.
void octal(char* field, size_t width, uint64_t value) {
  // Pads with zeros to one digit less than the field, leaving the last byte for the NUL: 0600 in a
  // field of 8 becomes "0000600".
  std::string text = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, text.data(), std::min(text.size(), width - 1));
  field[width - 1] = '\0';
}

// Skips NULs and spaces before the number and stops at the first one after it, so padding on
// either side is accepted. "0000600" gives 384. Any other character ends the number, and an empty
// field is 0.
uint64_t parseOctal(const char* field, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    char c = field[i];
    if (c == '\0' || c == ' ') {
      if (v != 0) break;
      continue;
    }
    if (c < '0' || c > '7') break;
    v = v * 8 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// gunzip of at most limit bytes; more is an error, never a cut.
base::Result<std::string> gunzipBounded(std::string_view data, size_t limit) {
  // Adding 16 to the window bits makes zlib accept the gzip wrapper and nothing else.
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
    return base::Err("not a valid backup archive (gzip)");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 << 10];
  int rc = Z_OK;
  // Unpacks in pieces of 64 KiB, so the size limit is checked after each piece and a small archive
  // that unpacks to a huge one is stopped early. Each way out of the loop has to free the stream
  // with inflateEnd.
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // An error before any output means the data was not gzip at all; after some output it means a
    // damaged archive, and zlib's own message is passed on if there is one.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      if (out.empty()) return base::Err("not a valid backup archive (gzip)");
      return base::Err("reading archive: {}", z.msg != nullptr ? z.msg : "corrupt gzip stream");
    }
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > limit) {
      inflateEnd(&z);
      return base::Err("reading archive: more than {} MiB of content", kArchiveTotalMax >> 20);
    }
    // The input is used up, the buffer was not filled and the stream has not ended, so the archive
    // was cut short. A full buffer is no such sign, as zlib may still hold output for the next
    // turn.
    if (rc != Z_STREAM_END && z.avail_in == 0 && z.avail_out != 0) {
      inflateEnd(&z);
      return base::Err("reading archive: unexpected EOF");
    }
  }
  inflateEnd(&z);
  return out;
}

// The records of a zone file that users own: no SOA, no apex NS (the panel's own; NS records
// below the apex delegate a subzone and stay), no signatures.
base::Result<std::vector<RR>> importableRecords(const std::string& zone, std::string_view text) {
  // ImportZone and restoreOneZone both filter through here, so a single upload and an archive
  // follow the same rule. A text that cannot be parsed returns the parser's error.
  std::vector<RR> keep;
  for (RR& r : TRY(readZoneUpload(zone, text))) {
    if (r.Locked || r.Type == "SOA" || isDNSSECType(r.Type)) continue;
    if (r.Type == "NS" && (r.Name == "@" || r.Name.empty())) continue;
    keep.push_back(std::move(r));
  }
  return keep;
}

}  // namespace

// Compares without regard to case. DS is not in the table, so a delegation's DS record is not
// filtered out as a signature type.
bool isDNSSECType(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"RRSIG",      "DNSKEY", "NSEC",   "NSEC3",
                                                "NSEC3PARAM", "CDS",    "CDNSKEY"};
  for (std::string_view t : kTypes)
    if (base::EqualFold(t, type)) return true;
  return false;
}

// Writes the layout that parseManifest reads. The config is left out when the backup holds none,
// which is how InspectArchive later knows.
std::string manifestJSON(const backupManifest& m) {
  ojson doc;
  doc["created"] = m.Created.UTC().RFC3339Nano();
  if (m.Config) {
    ojson ns = ojson::array();
    for (const Nameserver& n : m.Config->Nameservers)
      ns.push_back({{"Hostname", n.Hostname}, {"IP", n.IP}});
    doc["config"] = {{"nameservers", ns}, {"defaults", defaultsJSON(m.Config->Defaults)}};
  }
  // An empty list is written as null, and parseManifest accepts null as no zones.
  if (m.Zones.empty()) {
    doc["zones"] = nullptr;
  } else {
    ojson zones = ojson::array();
    for (const ZoneBackup& z : m.Zones) {
      ojson e = {{"name", z.Name}, {"owner", z.Owner}, {"type", z.Type}};
      // Masters and dnssec are written only when set; the parser falls back to an empty list and
      // false.
      if (!z.Masters.empty()) e["masters"] = z.Masters;
      if (z.DNSSEC) e["dnssec"] = true;
      zones.push_back(std::move(e));
    }
    doc["zones"] = std::move(zones);
  }
  return doc.dump(2);
}

// Missing members get defaults. A member of the wrong type makes the JSON library throw, and the
// catch at the end turns that into an error result, so no exception leaves this method.
base::Result<backupManifest> parseManifest(std::string_view text) {
  try {
    ojson doc = base::ParseOrderedJSONText(text);
    if (!doc.is_object()) return base::Err("bad manifest: not a JSON object");
    backupManifest m;
    // An absent or unreadable time is tolerated and leaves the default value, since a restore does
    // not depend on it.
    if (auto it = doc.find("created"); it != doc.end() && it->is_string()) {
      if (auto t = base::Time::ParseRFC3339(it->get<std::string>())) m.Created = *t;
    }
    if (auto it = doc.find("config"); it != doc.end() && it->is_object()) {
      ConfigBackup c;
      if (auto ns = it->find("nameservers"); ns != it->end() && ns->is_array())
        for (const auto& n : *ns)
          c.Nameservers.push_back({n.value("Hostname", ""), n.value("IP", "")});
      if (auto d = it->find("defaults"); d != it->end() && d->is_object()) {
        c.Defaults.DefaultTTL = d->value("DefaultTTL", int64_t{0});
        c.Defaults.Refresh = d->value("Refresh", int64_t{0});
        c.Defaults.Retry = d->value("Retry", int64_t{0});
        c.Defaults.Expire = d->value("Expire", int64_t{0});
        c.Defaults.SOAMinimum = d->value("SOAMinimum", int64_t{0});
        c.Defaults.MinTTL = d->value("MinTTL", int64_t{0});
        c.Defaults.SerialFmt = d->value("SerialFmt", std::string());
        if (auto b = d->find("Blocklist"); b != d->end() && b->is_array())
          c.Defaults.Blocklist = b->get<std::vector<std::string>>();
      }
      m.Config = std::move(c);
    }
    // Stricter than the config above: a config of the wrong type is ignored, but a malformed zone
    // list fails the whole manifest, as the restore works from it.
    if (auto it = doc.find("zones"); it != doc.end() && !it->is_null()) {
      if (!it->is_array()) return base::Err("bad manifest: zones is not a list");
      for (const auto& e : *it) {
        if (!e.is_object()) return base::Err("bad manifest: a zone is not an object");
        ZoneBackup z;
        z.Name = e.value("name", "");
        z.Owner = e.value("owner", "");
        z.Type = e.value("type", "");
        if (auto ms = e.find("masters"); ms != e.end() && ms->is_array())
          z.Masters = ms->get<std::vector<std::string>>();
        z.DNSSEC = e.value("dnssec", false);
        m.Zones.push_back(std::move(z));
      }
    }
    return m;
  } catch (const std::exception& e) {
    return base::Err("bad manifest: {}", e.what());
  }
}

// Appends one regular file to the archive: a header block, the data, then zeros up to the next
// block. May be called any number of times before endTar.
void writeTar(std::string& out, std::string_view name, std::string_view data) {
  char h[kBlock] = {};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  octal(h + 100, 8, 0600);
  octal(h + 108, 8, 0);
  octal(h + 116, 8, 0);
  // The size is octal text too: 700 bytes become "00000001274". The reader relies on it to find
  // the next header.
  octal(h + 124, 12, data.size());
  octal(h + 136, 12, 0);
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The checksum is defined as the sum of all header bytes with its own field read as spaces, so
  // the field is blanked first and every other field must be filled before the sum.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits and a NUL, followed by the space that the format expects as the eighth byte.
  octal(h + 148, 7, sum);
  h[155] = ' ';
  out.append(h, kBlock);
  out.append(data);
  // The outer remainder keeps full blocks unpadded: 700 bytes need 512 - 188 = 324 zeros, while
  // 1024 bytes would give 512 and so need none.
  out.append((kBlock - data.size() % kBlock) % kBlock, '\0');
}

// Two blocks of zeros mark the end of a tar archive. Nothing may be written after them, because
// readArchive stops at the first.
void endTar(std::string& out) { out.append(2 * kBlock, '\0'); }

std::string gzipBytes(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  // deflateBound gives the largest size the result can have, so the single call with Z_FINISH
  // below always has room to complete. It needs the initialised stream, and the string is cut to
  // the real length afterwards.
  out.resize(deflateBound(&z, data.size()));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Unpacks under a limit, walks the tar blocks into a map from name to text, then picks out the
// manifest and the zone files. All of it stays in memory; no entry name is used as a path on disk.
base::Result<archiveContents> readArchive(std::string_view archive) {
  // The tar stream may hold 64 MiB of content plus its headers and padding.
  std::string tar =
      TRY(gunzipBounded(archive, kArchiveTotalMax + (kArchiveEntriesMax + 2) * 2 * kBlock));
  std::map<std::string, std::string> entries;
  size_t pos = 0, count = 0, total = 0;
  bool ended = false;
  std::string longName;
  while (pos + kBlock <= tar.size()) {
    const char* h = tar.data() + pos;
    if (std::all_of(h, h + kBlock, [](char c) { return c == '\0'; })) {
      ended = true;
      break;
    }
    unsigned sum = 0;
    // Counts the checksum field as eight spaces, just as writeTar did when it made the sum.
    for (size_t i = 0; i < kBlock; ++i)
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    if (parseOctal(h + 148, 8) != sum)
      return base::Err("reading archive: archive/tar: invalid header");
    uint64_t size = parseOctal(h + 124, 12);
    char kind = h[156];
    pos += kBlock;
    // Must come before the data view is made, since the size is taken from the archive and could
    // point past its end. Subtracting on this side also avoids an overflow in pos + size.
    if (size > tar.size() - pos) return base::Err("reading archive: unexpected EOF");
    std::string_view data(tar.data() + pos, size);
    // Rounds up to whole blocks: 1000 bytes of data move the position by 1024.
    pos += (size + kBlock - 1) / kBlock * kBlock;
    if (kind == 'L') {  // GNU long name of the next entry
      longName.assign(data.substr(0, std::min<size_t>(data.size(), 4096)));
      longName.erase(std::find(longName.begin(), longName.end(), '\0'), longName.end());
      continue;
    }
    if (kind == 'x' || kind == 'g') continue;  // pax headers: nothing of them is used
    // Counts entries of other kinds too, such as directories, before they are skipped below.
    if (++count > kArchiveEntriesMax)
      return base::Err("reading archive: more than {} entries", kArchiveEntriesMax);
    std::string name;
    // A long name applies to one entry and is cleared at once, or the next file would inherit it.
    if (!longName.empty()) {
      name = std::move(longName);
      longName.clear();
    } else {
      // The ustar format splits a long path in two, and the prefix field counts only with the
      // ustar mark. strnlen is needed because a full field has no closing NUL.
      std::string prefix(h + 345, strnlen(h + 345, 155));
      name.assign(h, strnlen(h, 100));
      if (!prefix.empty() && std::memcmp(h + 257, "ustar", 5) == 0) name = prefix + "/" + name;
    }
    // Kind '0' is a regular file and a NUL is the older mark for the same; directories, links and
    // the rest are passed over.
    if (kind != '0' && kind != '\0') continue;
    // Keeps at most kArchiveEntryMax bytes of a file, and it is the kept part that counts towards
    // the total.
    std::string_view kept = data.substr(0, std::min(data.size(), kArchiveEntryMax));
    total += kept.size();
    if (total > kArchiveTotalMax)
      return base::Err("reading archive: more than {} MiB of content", kArchiveTotalMax >> 20);
    // If a name occurs twice, the later entry wins.
    entries[name] = std::string(kept);
  }
  // Leftover bytes too few for a header mean a cut archive. One that ends on a block boundary
  // without the closing zeros is accepted.
  if (!ended && pos < tar.size()) return base::Err("reading archive: unexpected EOF");
  auto manifest = entries.find("manifest.json");
  if (manifest == entries.end())
    return base::Err("archive has no manifest.json — not a DNS backup");
  archiveContents out;
  out.Manifest = TRY(parseManifest(manifest->second));
  for (auto& [name, text] : entries) {
    // "zones/" and ".zone" make 11 characters, so a longer name has a zone between them:
    // "zones/bob.com.zone" has 18, and the 7 from position 6 are "bob.com".
    if (!name.starts_with("zones/") || !name.ends_with(".zone") || name.size() <= 11) continue;
    // Stored under the canonical name, because restoreOneZone looks the text up by that form.
    out.Zones[canon(name.substr(6, name.size() - 11))] = std::move(text);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The manager's side

base::Result<std::string> Manager::ExportZone(std::string_view rawName) {
  std::string name = canon(rawName);
  if (!ZoneMeta(name)) return base::Err("zone {} is not managed by the panel", name);
  std::vector<RR> recs = TRY(ZoneRecords(name));
  std::vector<Nameserver> ns = effectiveNS(name);
  ZoneDefaults d = Defaults();
  // A fallback serial made from scratch. The engine's own serial replaces it when it can be read
  // and is not zero, so the file normally shows what is being served.
  uint32_t serial = NextSerial(0, d.SerialFmt);
  if (auto engine = provider()) {
    if (auto s = (*engine)->Serial(name); s && *s != 0) serial = *s;
  }
  std::string out = fmt::format("$ORIGIN {}.\n", name);
  // With nameservers known, the zone's head is built in full; without them, the file gets just a
  // default TTL ahead of its records.
  if (!ns.empty())
    out += buildMasterZoneFile(name, ns, serial, d);
  else
    out += fmt::format("$TTL {}\n", d.DefaultTTL);
  for (const RR& r : recs) {
    // Leaves out locked records and signatures, in line with what importableRecords would drop on
    // the way back.
    if (r.Locked || isDNSSECType(r.Type)) continue;
    out += fmt::format("{}\t{}\tIN\t{}\t{}\n", r.Name, r.TTL, r.Type, r.Content);
  }
  return out;
}

base::Result<int> Manager::ImportZone(std::string_view rawName, std::string_view text) {
  // Held in a named local so that it lasts until the method returns and covers both the lookup and
  // the change.
  auto hold = sharedEngine();
  std::string name = canon(rawName);
  auto z = ZoneMeta(name);
  if (!z) return base::Err("zone {} is not managed by the panel", name);
  if (z->Type != "master") return base::Err("only master zones can be restored");
  std::vector<RR> keep = TRY(importableRecords(name, text));
  // Stops before ApplyRecords when the text parses but holds nothing a user owns, for example just
  // an SOA and apex NS records.
  if (keep.empty()) return base::Err("no importable records found — is this a BIND zone file?");
  TRY(ApplyRecords(name, keep));
  return static_cast<int>(keep.size());
}

// Collects the manifest and the zone files in one pass. Names the panel does not manage are left
// out without an error.
base::Result<std::string> Manager::BackupArchive(const std::vector<std::string>& names,
                                                 bool withConfig) {
  backupManifest m;
  m.Created = base::Time::Now().UTC();
  if (withConfig)
    m.Config = ConfigBackup{.Nameservers = Config().Nameservers, .Defaults = Defaults()};
  std::string tar;
  for (const std::string& n : names) {
    auto z = ZoneMeta(n);
    if (!z) continue;
    m.Zones.push_back({.Name = z->Name,
                       .Owner = z->Owner,
                       .Type = z->Type,
                       .Masters = z->Masters,
                       .DNSSEC = z->DNSSEC});
    // Other zone types travel in the manifest alone, with their masters, and get no zone file.
    if (z->Type != "master") continue;
    if (auto text = ExportZone(z->Name)) writeTar(tar, "zones/" + z->Name + ".zone", *text);
  }
  // Written last because the loop above fills the manifest. The position does not matter to
  // readArchive, which finds it by name.
  writeTar(tar, "manifest.json", manifestJSON(m));
  endTar(tar);
  return gzipBytes(tar);
}

// Reads the archive with the same checks as a restore but changes nothing, so a caller can show
// its zones first.
base::Result<Manager::ArchiveInfo> Manager::InspectArchive(std::string_view archive) {
  archiveContents c = TRY(readArchive(archive));
  return ArchiveInfo{.Zones = std::move(c.Manifest.Zones),
                     .HasConfig = c.Manifest.Config.has_value()};
}

// Creates the zone if it is missing, then applies its records. Each error text begins with the
// zone's name, since RestoreArchive passes it on as the only description of the failure.
base::Result<void> Manager::restoreOneZone(const ZoneBackup& zb,
                                           const std::map<std::string, std::string>& texts,
                                           const RestoreOptions& o) {
  std::string name = canon(zb.Name);
  auto existing = ZoneMeta(name);
  if (!existing) {
    // The guard is asked before anything is created, and only about zones that do not exist yet.
    if (o.Guard) {
      if (auto ok = o.Guard(zb); !ok) return base::Err("{}: {}", name, ok.error().message());
    }
    // A forced owner overrides the one in the manifest. For a zone that exists already, the branch
    // below refuses one that belongs to somebody else.
    std::string owner = o.ForceOwner.empty() ? zb.Owner : o.ForceOwner;
    // An account's restore makes master zones only: a secondary zone's masters are the
    // server's to choose.
    base::Result<void> made = zb.Type == "slave" && o.ForceOwner.empty()
                                  ? CreateSlaveZone(name, owner, zb.Masters)
                                  : CreateMasterZone(name, owner);
    if (!made) return base::Err("{}: {}", name, made.error().message());
  } else if (!o.ForceOwner.empty() && existing->Owner != o.ForceOwner) {
    return base::Err("{} (belongs to another account)", name);
  }
  // Read again because the zone may have just been created. The type found here decides, not the
  // one in the manifest, so records are not applied to an existing secondary zone.
  auto meta = ZoneMeta(name);
  if (meta && meta->Type == "master") {
    // A zone that was backed up without records of its own is restored without them.
    if (auto it = texts.find(name); it != texts.end()) {
      auto rows = importableRecords(name, it->second);
      if (!rows) return base::Err("{}: {}", name, rows.error().message());
      if (auto done = ApplyRecords(name, *rows); !done)
        return base::Err("{}: {}", name, done.error().message());
    }
  }
  return {};
}

base::Result<Manager::RestoreResult> Manager::RestoreArchive(std::string_view archive,
                                                             const RestoreOptions& o) {
  auto hold = sharedEngine();
  archiveContents c = TRY(readArchive(archive));
  // Settings change only if the caller asks for it and the archive carries them. An empty
  // nameserver list in the archive leaves the present one in place.
  if (o.RestoreConfig && c.Manifest.Config) {
    const ConfigBackup& cb = *c.Manifest.Config;
    (void)UpdateConfig([&](dns::Config& cfg) {
      if (!cb.Nameservers.empty()) cfg.Nameservers = cb.Nameservers;
    });
    (void)SetDefaults(cb.Defaults);
  }
  RestoreResult res;
  for (const ZoneBackup& zb : c.Manifest.Zones) {
    std::string name = canon(zb.Name);
    // Without a selection all zones are restored. The selection has to hold canonical names, as
    // the lookup uses that form.
    if (o.Only && !o.Only->contains(name)) continue;
    // A zone that fails is recorded and the loop goes on, so one bad zone does not keep the others
    // from being restored. The call as a whole still succeeds, and the caller has to look at
    // Failed.
    if (auto done = restoreOneZone(zb, c.Zones, o); done)
      res.Restored.push_back(name);
    else
      res.Failed.push_back(done.error().message());
  }
  return res;
}

}  // namespace panel::dns
