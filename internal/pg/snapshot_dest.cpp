// Writing a snapshot to a backup destination with retention, and restoring a snapshot file.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/pg/snapshot.h"
#include "internal/pg/util.h"
#include "internal/system/dirfd.h"

namespace panel::pg {

namespace {

// Removes a file when the operation that made it ends.
struct RemovedAtEnd {
  // An empty path means there is nothing to remove, so a guard can be declared before its file
  // exists and be given the path later.
  std::string path;
  ~RemovedAtEnd() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Looks for the eight-byte marker that OpenSSL's enc format puts before salted ciphertext. A file
// that cannot be opened or is shorter than eight bytes counts as not encrypted.
bool beginsSalted(const std::string& path) {
  system::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return false;
  char head[8];
  return ::pread(fd.get(), head, sizeof head, 0) == 8 && std::string_view(head, 8) == "Salted__";
}

}  // namespace

base::Result<void> Snapshots::pgSnapshotToDest(backupdest::backupTransport& dest, int64_t keep,
                                               std::string_view passphrase,
                                               std::string_view variant, base::Writer& log) const {
  if (!deps.pg->Installed().second) return base::Err("PostgreSQL is not installed");
  // Anything but "infra", the empty string included, becomes "full", so the manifest, the name and
  // the retention series agree on one of two values.
  std::string v = variant == "infra" ? "infra" : "full";
  if (!deps.stage) return base::Err("snapshot staging is not available");
  // Held from here on, so the scratch file goes on every return below, a failed dump or upload
  // included.
  RemovedAtEnd scratch{TRY(deps.stage("panelpg-*"))};
  TRY(writeSignedSnapshot(scratch.path, v, [&](base::Writer& w) -> base::Result<void> {
    if (v == "infra") {
      logLine(log,
              "==> capturing PostgreSQL infrastructure (roles + databases + grants, no user data)");
      return pgInfraRawTo(w);
    }
    logLine(log, "==> dumping PostgreSQL cluster (pg_dumpall)");
    return deps.pg->DumpAllRaw(w);
  }));
  bool encrypted = !base::TrimSpace(passphrase).empty();
  // Encryption comes after signing because it replaces the finished file in place; the signed gzip
  // header can then be read only after decryption.
  if (encrypted) {
    if (!deps.encrypt) return base::Err("encrypt snapshot: encryption is not available");
    if (auto r = deps.encrypt(scratch.path, passphrase); !r) {
      return base::Err("encrypt snapshot: {}", r.error().message());
    }
  }
  std::string name = pgSnapshotName(v) + (encrypted ? ".enc" : "");
  logLine(log, "==> uploading " + name);
  // A failed upload returns here, so older snapshots are pruned only once the new one has been
  // delivered.
  TRY(dest.upload(scratch.path, name, log));
  // Retention counts this host's snapshots of the variant only: a destination shared by
  // several servers keeps each one's own series.
  if (keep >= 1 && deps.prune) deps.prune(dest, pgSnapshotSeries(v), keep, log);
  return {};
}

base::Result<void> Snapshots::pgRestoreFromFile(const std::string& path,
                                                std::string_view passphrase,
                                                base::Writer& log) const {
  std::string work = path;
  RemovedAtEnd decrypted;
  if (beginsSalted(path)) {
    if (base::TrimSpace(passphrase).empty()) {
      return base::Err("this snapshot is encrypted — enter its passphrase");
    }
    TRY(base::MkdirAll(deps.uploadDir, 0700));
    // 16 random bytes give a 32-digit hex suffix; with O_EXCL and O_NOFOLLOW below, an existing
    // file or link of that name makes the create fail instead of being written through.
    std::string target = deps.uploadDir + "/pgsnap-" + base::HexEncode(base::RandomBytes(16));
    system::Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) return base::Err(base::ErrnoError("open " + path));
    system::Fd out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) return base::Err(base::ErrnoError("create " + target));
    // Set only after the exclusive create succeeded, so a failed create cannot delete a file this
    // call did not make, while a half-written copy is removed when decryption fails.
    decrypted.path = target;
    FdReader source(in.get());
    FdWriter sink(out.get());
    if (!deps.decrypt || !deps.decrypt(source, sink, passphrase)) {
      return base::Err("wrong passphrase, or the snapshot is corrupt");
    }
    work = target;
  }
  // Classification needs the decrypted copy, since the ciphertext shows neither the gzip header
  // nor the body.
  pgSnapMeta m = pgVerifyAndClassify(work);
  if (!m.Restorable) return base::Err("{} — not a restorable cluster snapshot", m.Kind);
  // Opened afresh so that the restore reads from the first byte. The file is handed over still
  // compressed; parseInfra unpacks it itself.
  system::Fd fd(::open(work.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return base::Err(base::ErrnoError("open " + work));
  FdReader file(fd.get());
  if (m.Variant == "infra") return pgInfraRestore(file, log);
  return deps.pg->RestoreFull(file, log);
}

}  // namespace panel::pg
