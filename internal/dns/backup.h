#pragma once
// DNS backup archives: a gzip-compressed tar holding "manifest.json" and the zone-file text of
// every master zone as "zones/<name>.zone". Neither the archive nor the zone files carry
// DNSSEC private keys. Reading is bounded: 16 MiB an entry (cut beyond), 64 MiB and 10,000
// entries in all (refused beyond), so an uploaded archive cannot exhaust the panel's memory.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/dns/config.h"

namespace panel::dns {

// One zone of an archive's manifest.
struct ZoneBackup {
  std::string Name;
  std::string Owner;
  std::string Type;
  std::vector<std::string> Masters;
  bool DNSSEC = false;
};

// The DNS-system configuration of a full backup.
struct ConfigBackup {
  std::vector<Nameserver> Nameservers;
  ZoneDefaults Defaults;
};

struct backupManifest {
  base::Time Created;
  std::optional<ConfigBackup> Config;
  std::vector<ZoneBackup> Zones;
};

inline constexpr size_t kArchiveEntryMax = 16 << 20;
inline constexpr size_t kArchiveTotalMax = 64 << 20;
inline constexpr size_t kArchiveEntriesMax = 10000;

// The record types an engine makes itself when it signs a zone.
bool isDNSSECType(std::string_view type);

std::string manifestJSON(const backupManifest& m);
base::Result<backupManifest> parseManifest(std::string_view text);

// One regular-file tar entry (mode 0600, owner 0, time 0) appended to out.
void writeTar(std::string& out, std::string_view name, std::string_view data);
// The end of a tar archive.
void endTar(std::string& out);
std::string gzipBytes(std::string_view data);

struct archiveContents {
  backupManifest Manifest;
  std::map<std::string, std::string> Zones;  // canonical zone name -> zone-file text
};
base::Result<archiveContents> readArchive(std::string_view archive);

}  // namespace panel::dns
