// The full-server archive and the server backup job: a system archive with every account's
// archive beside it, and the job that writes a server archive to a destination.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/backup/crypt.h"
#include "internal/backup/account.h"
#include "internal/backup/fdstream.h"
#include "internal/backup/scratch.h"
#include "internal/backup/staging.h"
#include "internal/backup/stamp.h"
#include "internal/backup/system.h"
#include "internal/backup/tar.h"
#include "internal/backup/task.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/job/manager.h"

namespace panel::backup {

namespace {

// Writes into a new file at path through produce; the file's own errors come first.
base::Result<void> writeMemberFile(const std::string& path,
                                   const std::function<base::Result<void>(base::Writer&)>& produce,
                                   bool* created) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  *created = fd >= 0;
  if (fd < 0) return base::Err(base::ErrnoError("create " + path));
  FdWriter w(fd);
  base::Result<void> r = produce(w);
  // close runs even when produce failed, but its own error counts only when produce succeeded, so
  // the caller sees the first cause.
  if (::close(fd) != 0 && r) return base::Err(base::ErrnoError("close " + path));
  return r;
}

// A writer that keeps nothing: the account archives' own progress lines.
class discardWriter : public base::Writer {
 public:
  base::Result<void> Write(std::string_view) override { return {}; }
};

}  // namespace

// Stages system.tar.gz and one archive per account, then packs the stage and its manifest into
// out. A failed system backup ends the whole run, while a failed account is logged and left out,
// so success doesn't mean that every account is inside; the manifest's Members tells which are.
base::Result<void> ServerArchives::backupFull(base::Writer& out, base::Writer& log) {
  std::string stage = TRY(stageDir("panelfull-"));
  ScratchRemover remover{stage};
  auto cfg = deps.cfg.Get();
  jobLogLine(log, "==> full server backup: " + cfg->Panel.Hostname);

  SystemInfo info;
  bool created = false;
  auto sys = writeMemberFile(
      stage + "/system.tar.gz", [&](base::Writer& w) { return backupSystem(w, log); }, &created);
  // With created false the open itself failed and the error already names the path; later failures
  // get the "system backup" prefix.
  if (!created) return base::Err(sys.error());
  if (!sys) return base::Err(sys.error().Wrap("system backup"));
  // The system block of the archive just written, package count included.
  if (auto inner = InspectManifestFile(stage + "/system.tar.gz"); inner && inner->System) {
    info = *inner->System;
  }

  TRY(base::MkdirAll(stage + "/accounts", 0700));
  std::vector<std::string> users = deps.accounts();
  std::sort(users.begin(), users.end());
  std::vector<std::string> members;
  discardWriter quiet;
  for (const std::string& user : users) {
    jobLogLine(log, "==> account " + user);
    std::string path = stage + "/accounts/" + user + ".tar.gz";
    bool made = false;
    auto r = writeMemberFile(
        path,
        [&](base::Writer& w) -> base::Result<void> {
          // Without this callback each account fails in turn with a log line, and the full archive
          // is still written, with no members.
          if (!deps.backupAccount) return base::Err("account archives are not available");
          return deps.backupAccount(user, w, quiet);
        },
        &made);
    if (!r) {
      jobLogLine(log, fmt::format("!! account {}: {}", user, r.error().message()));
      // Removes the partial archive before the census and the packing below, which work on the
      // stage as it stands.
      if (made) ::unlink(path.c_str());
      continue;
    }
    members.push_back(user);
  }

  Manifest m = serverManifest("full");
  m.Members = members;
  m.System = info;
  // What bounds the archive's extraction on the restoring side.
  StageCensus census = stageCensus(stage);
  // The census runs after the last account and before the manifest is written, so manifest.json
  // isn't on disk yet when the stage is measured. A file added to the stage later would be missing
  // from these bounds.
  m.Sizes = std::move(census.Sizes);
  m.Entries = census.Entries;
  TRY(m.Write(stage));

  jobLogLine(log, fmt::format("==> writing full archive ({} account(s))", members.size()));
  TRY(TarGzWith(stage, &out, {.First = {kManifestName}}));
  jobLogLine(log, "==> full server backup complete");
  return {};
}

base::Result<void> ServerArchives::backupServerArchive(std::string_view kind, base::Writer& out,
                                                       base::Writer& log) {
  if (fullServerKind(kind)) return backupFull(out, log);
  return backupSystem(out, log);
}

// A full backup of a server with no hostname is named "full-server-", then the UTC stamp, then
// ".tar.gz". The part before the stamp must stay equal to the series that backupServerToDest
// prunes by.
std::string ServerArchives::serverArchiveName(std::string_view kind) const {
  std::string host = deps.cfg.Get()->Panel.Hostname;
  return fmt::format("{}-{}-{}.tar.gz", fullServerKind(kind) ? "full" : "system",
                     sanitizeHost(host.empty() ? "server" : host), stampOf(now().UTC()));
}

// Stages the whole archive on local disk before any upload, so a failed backup or encryption sends
// nothing. Pruning comes last and is reached only after a successful upload, so a failed run
// removes no older archive.
base::Result<void> ServerArchives::backupServerToDest(std::string_view kind,
                                                      backupdest::backupTransport& dest,
                                                      int64_t retention,
                                                      std::string_view passphrase,
                                                      base::Writer& log) {
  StagedFile staged = TRY(stageFile("panelsrv-*.tar.gz"));
  ScratchRemover scratch{staged.Path};
  {
    FdWriter w(staged.Fd);
    auto written = backupServerArchive(kind, w, log);
    // Closed before TRY can return, so the descriptor isn't left open when writing failed; a write
    // error is reported ahead of a close error.
    bool closed = ::close(staged.Fd) == 0;
    TRY(written);
    if (!closed) return base::Err(base::ErrnoError("close " + staged.Path));
  }
  if (auto r = encryptFileInPlace(staged.Path, passphrase); !r) {
    return base::Err(r.error().Wrap("encrypt archive"));
  }
  std::string name = serverArchiveName(kind);
  if (!base::TrimSpace(passphrase).empty()) name += ".enc";
  jobLogLine(log, "==> uploading " + name);
  TRY(dest.upload(staged.Path, name, log));
  std::string host = deps.cfg.Get()->Panel.Hostname;
  std::string series = fmt::format("{}-{}", fullServerKind(kind) ? "full" : "system",
                                   sanitizeHost(host.empty() ? "server" : host));
  pruneRetention(dest, series, retention, log);
  return {};
}

// True for a remote type and for a local path other than backupDir; false for "", "home" and a
// blank local path, which startServerBackup turns into the backup directory. Both paths are
// cleaned first, so another spelling of backupDir still counts as backupDir.
bool serverDestLeavesServer(const model::BackupDest& d, std::string_view backupDir) {
  if (d.Type.empty() || d.Type == "home") return false;
  if (d.Type != "local") return true;
  std::string_view path = base::TrimSpace(d.Path);
  if (path.empty()) return false;
  return base::CleanPath(path) != base::CleanPath(backupDir);
}

bool ServerArchives::serverDestNeedsPassphrase(const model::BackupDest& d) const {
  return serverDestLeavesServer(d, backupDir());
}

// Answers the job's ID with an empty error, or an empty ID with the message to show. The checks
// and the destination are settled before the job starts, so their failures reach the caller
// directly and not through a job's log.
std::pair<std::string, std::string> ServerArchives::startServerBackup(std::string_view kind,
                                                                      std::string_view passphrase,
                                                                      model::BackupDest dest) {
  bool full = fullServerKind(kind);
  std::string title = full ? "Full server backup" : "System backup";
  std::string plain = full ? "full server backup" : "system backup";
  if (serverDestNeedsPassphrase(dest) && base::TrimSpace(passphrase).empty()) {
    return {"", std::string(kServerPassRequired)};
  }
  if (dest.Type.empty() || dest.Type == "home" ||
      (dest.Type == "local" && base::TrimSpace(dest.Path).empty())) {
    auto dir = ensureBackupDir();
    if (!dir) return {"", dir.error().message()};
    dest = model::BackupDest{};
    dest.Type = "local";
    dest.Path = *dir;
  } else if (dest.Type == "local" && !serverDestNeedsPassphrase(dest)) {
    if (auto dir = ensureBackupDir(); !dir) return {"", dir.error().message()};
  }
  if (!deps.resolveDest || !deps.jobs) return {"", "server backups are not available"};
  auto transport = deps.resolveDest(dest);
  if (!transport) return {"", transport.error().message()};
  if (dest.Type != "local") title += " → " + dest.Label();
  std::string kindWord = full ? "full" : "system";
  // The job may run after this call has returned, so the closure holds its own strings and shares
  // the transport. It also holds this, so the ServerArchives must outlive the job.
  std::string pass(passphrase);
  auto shared = std::make_shared<backupdest::Transport>(std::move(*transport));
  auto j = deps.jobs->StartRef(
      title, kServerBackupLane,
      [this, kindWord, pass, shared, plain](job::Job& log) -> base::Result<void> {
        TRY(backupServerToDest(kindWord, **shared, 0, pass, log));
        jobLogLine(log, "==> " + plain + " complete");
        return {};
      });
  return {j->ID, ""};
}

}  // namespace panel::backup
