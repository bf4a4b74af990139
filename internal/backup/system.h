#pragma once
// Server archives: the system archive (the panel's etc tree, the server-level state records,
// the ACME client's home, the package list with holds and the apt tree, root's database
// credential and SSH keys), the full-server archive (a system archive and every account's
// archive in one file), their names, the local directory var/backups that keeps them, and the
// server backup job that writes one to a destination.
//
// A server archive carries the panel's keys, the credential key and root's database password,
// so it never leaves this server in the clear: a destination other than var/backups needs a
// passphrase (serverDestNeedsPassphrase), and var/backups is 0700 with archives 0600.
//
//   backup::ServerArchives archives(deps);
//   TRY(archives.backupSystem(sink, jobLog));
//   auto [id, err] = archives.startServerBackup("full", passphrase, dest);

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/backup/homearchives.h"
#include "internal/backup/manifest.h"
#include "internal/backupdest/transport.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/model/backup.h"
#include "internal/state/state.h"

namespace panel::job {
class Manager;
}

namespace panel::backup {

inline constexpr std::string_view kServerBackupLane = "server-backup";

// The state kinds a system archive copies, in order: modules, db, pg, dns, plans, jailprofiles,
// php, php-ext, backuptasks, cloudapps, cloudconns, remoteconns.
std::span<const std::string_view> systemStateKinds();

// The host part of a server archive's name: the name trimmed and in lower case, every code
// point but a-z, 0-9, "-" and "." as one "-", leading and trailing "-" and "." trimmed;
// "server" when nothing is left.
std::string sanitizeHost(std::string_view name);

// Whether a kind word asks for a full-server archive ("full", "full-server").
bool fullServerKind(std::string_view kind);

// Whether a file name is a server archive's: "system-" or "full-" (case included) and
// ".tar.gz" or ".tar.gz.enc" (any case).
bool serverArchiveFileName(std::string_view name);

// Whether a server archive written to d leaves this server, which holds its own archives in
// backupDir (var/backups): every destination but no type, "home", and "local" with a blank
// path or that directory.
bool serverDestLeavesServer(const model::BackupDest& d, std::string_view backupDir);

// The refusal of a server archive that would leave this server unencrypted.
inline constexpr std::string_view kServerPassRequired =
    "Server archives hold the panel's keys and root's database password: encrypt them with a "
    "passphrase to store them anywhere but this server's backup folder.";

// The paths of the host that a system archive reads and a system restore writes. Tests that
// run in a private mount namespace keep the defaults.
struct HostPaths {
  std::string acmeHome = "/var/lib/panel/acme.sh";
  std::string aptDir = "/etc/apt";
  std::string rootHome = "/root";
};

struct ServerArchivesDeps {
  state::Store& store;
  const config::Store& cfg;
  job::Manager* jobs = nullptr;
  // The variant of the installed module "web", empty when none.
  std::function<std::string()> webVariant = [] { return std::string(); };
  // The PHP series installed on the host.
  std::function<std::vector<std::string>()> phpSeries = [] { return std::vector<std::string>(); };
  // Family and version of the database server's install record ("mariadb 11.4"), empty when
  // none.
  std::function<std::string()> dbEngine = [] { return std::string(); };
  // Every hosting account's user name.
  std::function<std::vector<std::string>()> accounts = [] { return std::vector<std::string>(); };
  // Writes the account's archive into out.
  std::function<base::Result<void>(const std::string& user, base::Writer& out, base::Writer& log)>
      backupAccount{};
  // The transport of a destination record for the administrators' server backups.
  std::function<base::Result<backupdest::Transport>(const model::BackupDest&)> resolveDest{};
  HostPaths host{};
  // The clock of archive names and manifests; empty: the system clock.
  std::function<base::Time()> now{};
};

class ServerArchives {
 public:
  explicit ServerArchives(ServerArchivesDeps deps) : deps(std::move(deps)) {}

  // Writes a complete system archive as a gzip-compressed tar stream into out, with progress
  // lines in log. Only the scratch directory, the etc tree ("etc archive: ..."), the manifest
  // and the final stream are fatal; everything else is left out when it cannot be read.
  base::Result<void> backupSystem(base::Writer& out, base::Writer& log);
  // The stack facts of this server, without the package count.
  SystemInfo systemInfo() const;
  // Fills <stage>/apt (packages.tsv, holds.txt, etc-apt.tar.gz) and returns the package count.
  int64_t captureAPT(const std::string& stage, base::Writer& log);
  // Copies every record of kind byte for byte into <stateDir>/<kind>/<name>.toml; a kind with
  // no records makes no directory.
  void copyCollection(std::string_view kind, const std::string& stateDir);

  // The local directory of server archives: var/backups under the panel root.
  std::string backupDir() const;
  // The server archives of the local directory, newest first.
  std::vector<BackupFileRow> listSystemBackups() const;
  // The path of a server archive of the local directory named by the last element of name,
  // and whether the name is acceptable; the file's existence is not checked.
  std::pair<std::string, bool> systemBackupPath(std::string_view name) const;
  // Deletes one local server archive: "" on success, "Invalid backup file." or "Could not
  // delete: <error>".
  std::string deleteSystemBackup(std::string_view name);

  // Writes a full-server archive: system.tar.gz, accounts/<user>.tar.gz of every account whose
  // archive could be written (the others are logged), and the manifest with those members.
  base::Result<void> backupFull(base::Writer& out, base::Writer& log);
  // backupFull for the full-server kind words, else backupSystem.
  base::Result<void> backupServerArchive(std::string_view kind, base::Writer& out,
                                         base::Writer& log);
  // "<full|system>-<host part>-<UTC stamp>.tar.gz".
  std::string serverArchiveName(std::string_view kind) const;
  // Writes the archive into a scratch file, encrypts it with a non-blank passphrase, uploads
  // it and keeps the newest retention archives of this host's series of that kind.
  base::Result<void> backupServerToDest(std::string_view kind, backupdest::backupTransport& dest,
                                        int64_t retention, std::string_view passphrase,
                                        base::Writer& log);
  // Whether a server archive to d would leave this server: any destination but var/backups.
  bool serverDestNeedsPassphrase(const model::BackupDest& d) const;
  // Starts the server backup job ("System backup" or "Full server backup", " → <label>" for a
  // destination that is not local) in the lane "server-backup": the job's id and "", or "" and
  // a one-line refusal.
  std::pair<std::string, std::string> startServerBackup(std::string_view kind,
                                                        std::string_view passphrase,
                                                        model::BackupDest dest);

  const HostPaths& host() const { return deps.host; }

 private:
  base::Time now() const;
  // The manifest fields every server archive carries: its kind, when and on which host.
  Manifest serverManifest(std::string kind) const;
  // var/backups, made 0700 (and set back to 0700) when it exists already.
  base::Result<std::string> ensureBackupDir() const;

  ServerArchivesDeps deps;
};

}  // namespace panel::backup
