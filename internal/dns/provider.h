#pragma once
// The engine interface. Everything inside a zone (SOA, NS, glue and the users' records) lives
// only in the active DNS engine; the Manager drives it through Provider. The BIND engine
// (bind.h) implements it; an engine may also offer the DNSSEC key export and adoption below,
// which callers find with dynamic_cast.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/dns/config.h"

namespace panel::dns {

// One record as the Manager and the engines exchange it (never stored by the panel).
struct RR {
  std::string Name;     // relative to the zone; "@" for the apex, "*." prefix for a wildcard
  std::string Type;     // upper-case mnemonic
  int64_t TTL = 0;      // seconds; 0 or less means the zone's default TTL
  std::string Content;  // record data in zone-file presentation form
  bool Locked = false;  // written by the panel itself at every rewrite; not for users to edit

  bool operator==(const RR&) const = default;
};

// One DNSSEC signing key in engine-neutral form. ISC holds the private key.
struct DNSSECKey {
  std::string ISC;     // the text of a BIND ".private" file
  std::string Type;    // "csk", "ksk" or "zsk"
  std::string Public;  // DNSKEY data: flags protocol algorithm base64-key
  std::string Name;    // BIND base name: K<zone>.+<alg:3>+<tag:5>
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Creates the zone with SOA, apex NS and glue built from the nameservers (never empty).
  virtual base::Result<void> CreateMasterZone(const std::string& zone,
                                              const std::vector<Nameserver>& ns, uint32_t serial,
                                              const ZoneDefaults& d) = 0;
  virtual base::Result<void> CreateSlaveZone(const std::string& zone,
                                             const std::vector<std::string>& masters) = 0;
  // The DS records of a signed zone, one presentation-form line each.
  virtual base::Result<std::vector<std::string>> DSRecords(const std::string& zone) = 0;
  virtual base::Result<void> DeleteZone(const std::string& zone) = 0;
  virtual std::string Engine() const = 0;
  // Every record of the zone, apex SOA and apex NS marked locked.
  virtual base::Result<std::vector<RR>> Records(const std::string& zone) = 0;
  // The zone's content becomes: SOA with serial, apex NS and glue from ns, then records.
  virtual base::Result<void> ReplaceRecords(const std::string& zone,
                                            const std::vector<Nameserver>& ns,
                                            const std::vector<RR>& records, uint32_t serial,
                                            const ZoneDefaults& d) = 0;
  virtual base::Result<void> Retransfer(const std::string& zone) = 0;
  // The current SOA serial; 0 when it cannot be read.
  virtual base::Result<uint32_t> Serial(const std::string& zone) = 0;
  virtual base::Result<void> SetDNSSEC(const std::string& zone, bool on) = 0;
};

// Optional: an engine that can hand out a signed zone's keys.
class dnssecExporter {
 public:
  virtual ~dnssecExporter() = default;
  // Never fails: what cannot be read is left out.
  virtual std::vector<DNSSECKey> ExportDNSSECKeys(const std::string& zone) = 0;
};

// Optional: an engine that can sign a zone with given keys.
class dnssecImporter {
 public:
  virtual ~dnssecImporter() = default;
  virtual base::Result<void> AdoptDNSSECKeys(const std::string& zone,
                                             const std::vector<DNSSECKey>& keys) = 0;
};

// Where a zone's text lies and the state of that file when it was looked at: two stamps are
// equal only while nobody has written, replaced, moved or touched the file between them (mtime
// and ctime with their nanoseconds: a rewrite of the same size within one second differs).
struct ZoneFileStamp {
  std::string Path;
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  int64_t MtimeSec = 0, MtimeNsec = 0;
  int64_t CtimeSec = 0, CtimeNsec = 0;

  bool operator==(const ZoneFileStamp&) const = default;
};

// Optional: an engine that keeps each zone in a file, so that a reading of a zone may be kept
// while its file stays the same.
class zoneStamper {
 public:
  virtual ~zoneStamper() = default;
  // The stamp of the file Records reads the zone from; none when there is no such file.
  virtual std::optional<ZoneFileStamp> ZoneStamp(const std::string& zone) = 0;
};

}  // namespace panel::dns
