#pragma once
// Cluster snapshots: one gzip file that captures the cluster so that it can be rebuilt here or
// on another server of this panel. The variant "full" holds the plain output of pg_dumpall; the
// variant "infra" a JSON document of every account's login roles, database names and grants
// without user data. The gzip header's comment carries a manifest signed with this panel's own
// key (etc/pg-snapshot.key), so a file is later told apart as made here and unchanged
// ("verified"), made here and changed ("tampered"), signed elsewhere or damaged ("foreign"), or
// not signed ("unsigned"). An encrypted snapshot is the finished file through the backup
// archives' cipher; it is decrypted before anything of it is read.
//
// A snapshot is outside input: nothing of it runs before its class is known, the restore of a
// full dump goes through RestoreFull's client-command guard, and scanClusterDump reports the
// statements a panel snapshot never holds, for the restore preview.
//
//   pg::Snapshots snaps(deps);
//   TRY(snaps.pgSnapshotToDest(transport, 14, "", "full", jobLog));
//   pg::pgSnapMeta m = snaps.pgVerifyAndClassify(path);  // m.Verify == "verified"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/backupdest/transport.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/pg/manager.h"
#include "internal/system/process.h"

namespace panel::pg {

// The signed manifest of a snapshot (compact JSON, keys in this order).
struct pgSnapManifest {
  int64_t v = 0;
  std::string variant, host, ts, sha;
};

// What a snapshot file is: its body class and its signature class.
struct pgSnapMeta {
  std::string Variant = "unknown";  // "full", "infra", "userdump" or "unknown"
  std::string Kind = "Unknown / not a snapshot";
  bool Restorable = false;
  std::string Verify = "unsigned";  // "verified", "tampered", "foreign" or "unsigned"
  std::string Host, Ts;             // the manifest's, only when verified
};

// The body class of the first bytes (up to 4096) of an uncompressed body.
struct pgBodyClass {
  std::string Variant, Kind;
  bool Restorable = false;
};
pgBodyClass pgClassifyBody(std::string_view head);

// Whether a name (or path) is a snapshot's name: its last element, trimmed and lower-cased,
// without one ".enc", begins "pg-full-" and ends ".sql.gz", or begins "pg-infra-" and ends
// ".json.gz". Names never decide whether a file is genuine.
bool isPGSnapshotFile(std::string_view name);

// The body class of a gzip file from its head alone, no signature checked ("unsigned"); only
// for a full or infrastructure body, else nothing.
std::optional<pgSnapMeta> pgClassifySnapshot(const std::string& path);

// Host part and time stamp of a snapshot name ("pg-full-db-node-1-20260301-020000.sql.gz" gives
// "db-node-1" and "20260301-020000"); both empty for a name of fewer than four parts.
std::pair<std::string, std::string> pgParseSnapName(std::string_view name);

// The infrastructure body: per account that owns a login role or a database, its roles in the
// account backups' role format and its database names without the owner's prefix.
struct pgInfraAccount {
  std::string owner;
  std::vector<BackupRole> roles;       // null in the JSON when empty
  std::vector<std::string> databases;  // null in the JSON when empty
};
struct pgInfra {
  std::vector<pgInfraAccount> accounts;
};
// The document as JSON with a trailing line feed.
std::string pgInfraJSON(const pgInfra& doc);

// What the preview learns of a full dump, read line by line (lines of up to 16 MiB).
struct ClusterDumpScan {
  bool sawHeader = false;                     // a line says "PostgreSQL database cluster dump"
  std::string version;                        // the major of "Dumped from database version N"
  std::vector<std::string> databases, roles;  // sorted, without repeats
  std::vector<std::string> warnings;          // in the order first found
  bool blocked = false;
};
ClusterDumpScan scanClusterDump(system::Reader& body);

// An infrastructure body (plain, or gzip when it begins with the gzip magic), or the decoding
// error.
base::Result<pgInfra> parseInfra(system::Reader& body);

// What a snapshot needs of the backup subsystem and the configuration, given by the wiring.
struct SnapshotDeps {
  Manager* pg = nullptr;
  // etc/pg-snapshot.key and var/restore-uploads under the panel root.
  std::string keyPath{}, uploadDir{};
  // The configuration's panel host name as it is (may be empty).
  std::function<std::string()> hostname{};
  // The host part of a snapshot name from a host name ("server" when nothing is left).
  std::function<std::string(std::string_view)> sanitizeHost{};
  // The current UTC time as "20260301-020000".
  std::function<std::string()> stamp{};
  // Every hosting account's user name, sorted.
  std::function<std::vector<std::string>()> accounts{};
  // A new empty scratch file (closed) named by the pattern; its path.
  std::function<base::Result<std::string>(std::string_view pattern)> stage{};
  // Encrypts the file in place with a non-blank passphrase.
  std::function<base::Result<void>(const std::string& path, std::string_view passphrase)> encrypt{};
  // The archive cipher's decryption from source into sink.
  std::function<base::Result<void>(system::Reader& source, base::Writer& sink,
                                   std::string_view passphrase)>
      decrypt{};
  // Removes the oldest exact members of a series beyond keep, logging each.
  std::function<void(backupdest::backupTransport&, std::string_view series, int64_t keep,
                     base::Writer& log)>
      prune{};
};

class Snapshots {
 public:
  explicit Snapshots(SnapshotDeps deps) : deps(std::move(deps)) {}

  // The name of a new snapshot of the variant, without ".enc":
  // "pg-<variant>-<host part>-<stamp><.sql.gz|.json.gz>".
  std::string pgSnapshotName(std::string_view variant) const;
  // The series a snapshot name belongs to for retention: "pg-<variant>-<host part>".
  std::string pgSnapshotSeries(std::string_view variant) const;

  // The signing key: the key file's content when it holds 32 bytes or more, else 32 fresh
  // random bytes written there (0600, directory 0750). A missing file is created exclusively
  // and read again when another run created it first, so every snapshot signs with the key
  // that stays.
  base::Result<std::string> pgSnapSecret() const;
  // The comment of a manifest: base64url(JSON) "." base64url(HMAC-SHA256(JSON)), unpadded.
  base::Result<std::string> signManifest(int64_t v, std::string_view variant, std::string_view host,
                                         std::string_view ts, std::string_view sha) const;
  // The manifest of a comment and whether its signature holds under this panel's key; an
  // empty manifest and false for anything that does not parse.
  std::pair<pgSnapManifest, bool> parseComment(std::string_view comment) const;

  // Writes a signed snapshot to path: produce writes the uncompressed body into the writer it
  // is given, which keeps it in a private temporary file beside path while hashing it; then the
  // gzip stream with the signed comment (modification time 0) is written from that copy.
  using Producer = std::function<base::Result<void>(base::Writer&)>;
  base::Result<void> writeSignedSnapshot(const std::string& path, std::string_view variant,
                                         const Producer& produce) const;

  // The body and signature class of a snapshot file that is not encrypted. Never fails.
  pgSnapMeta pgVerifyAndClassify(const std::string& path) const;

  // The infrastructure body of the whole server.
  base::Result<void> pgInfraRawTo(base::Writer& w) const;
  // Rebuilds roles, databases and grants from an infrastructure body (gzip or plain); fails
  // only when the body cannot be read.
  base::Result<void> pgInfraRestore(system::Reader& in, base::Writer& log) const;

  // One snapshot of the variant to a destination, encrypted with a non-blank passphrase, then
  // retention on this host's series of the variant (keep 0 or less keeps all).
  base::Result<void> pgSnapshotToDest(backupdest::backupTransport& dest, int64_t keep,
                                      std::string_view passphrase, std::string_view variant,
                                      base::Writer& log) const;
  // Restores a snapshot file into the running cluster: decrypted first (into the upload area)
  // when encrypted, refused unless its body is a full or infrastructure one.
  base::Result<void> pgRestoreFromFile(const std::string& path, std::string_view passphrase,
                                       base::Writer& log) const;

  const SnapshotDeps& options() const { return deps; }

 private:
  std::string hostName() const;
  SnapshotDeps deps;
};

}  // namespace panel::pg
