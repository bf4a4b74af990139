// Whole-cluster dumps and restores, the local pre-upgrade dumps ("pg-snapshots") and the major
// upgrade through pg_upgradecluster with its rollback.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/db/dump.h"
#include "internal/pg/manager.h"
#include "internal/pg/metaguard.h"
#include "internal/pg/util.h"
#include "internal/system/system.h"
#include "internal/system/watchdog.h"

namespace panel::pg {

using namespace std::chrono_literals;

namespace {

// Dumps and restores the whole cluster, and moves it to a newer major version. Dumps stream from
// pg_dumpall, optionally through gzip, and CreateSnapshot stores one on disk with a record beside
// it. A restore checks the complete dump before psql receives any of it. Upgrade ties these
// together: it confirms the packages, takes a snapshot, converts the cluster, and removes the old
// one only after the new one answers and is recorded. Long-running children are watched by the
// bytes they move, so a slow but advancing run is not treated as stalled.
std::string base36(uint64_t n) {
  std::string out;
  do {
    out += "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
    n /= 36;
  } while (n);
  std::reverse(out.begin(), out.end());
  return out;
}

// Reads the leading number, so "16" gives 16 and "9.6" gives 9. Text without one gives -1, which
// sorts below every real major and so does not count as an upgrade.
int majorNum(std::string_view m) {
  try {
    return std::stoi(std::string(m));
  } catch (...) {
    return -1;
  }
}

}  // namespace

// A dump made with --clean drops and recreates roles, including the one running the restore and
// ones that still own objects. Those statements fail although the data goes in, so RestoreFull
// leaves such lines out of its verdict. "already exists" is accepted only for roles: the same
// message about a table still counts as an error.
bool benignRestoreError(std::string_view line) {
  return line.find("current user cannot be dropped") != std::string_view::npos ||
         line.find("cannot be dropped because some objects depend on it") !=
             std::string_view::npos ||
         (line.find("already exists") != std::string_view::npos &&
          line.find("role \"") != std::string_view::npos);
}

// Data flows from pg_dumpall through the counter, then through gzip if asked, into w. On failure
// the error joins the tool's stderr with the run's own message, and w may already hold part of a
// dump, so the caller has to discard it.
base::Result<void> Manager::dumpAll(base::Writer& w, bool gzip) const {
  std::optional<db::GzipWriter> gz;
  if (gzip) gz.emplace(&w);
  // Counts bytes before compression, so the watchdog sees what pg_dumpall produces even while gzip
  // still holds it in its buffers.
  system::CountingWriter counted(gzip ? static_cast<base::Writer*>(&*gz) : &w);
  base::StringWriter errs;
  system::Cmd cmd{.Path = "sudo",
                  .Args = {"-u", "postgres", "--", "pg_dumpall", "--clean", "--if-exists"},
                  .Stdout = &counted,
                  .Stderr = &errs};
  if (auto r = system::RunWithStallWatchdog(
          cmd, [&] { return counted.N(); }, 20s, 600s);
      !r) {
    return base::Err("{}",
                     base::TrimSpace(fmt::format("pg_dumpall: {} {}", base::TrimSpace(errs.str()),
                                                 r.error().message())));
  }
  // The gzip stream is complete only after Finish, so its error decides the result too.
  if (gz) return gz->Finish();
  return {};
}

base::Result<void> Manager::DumpAll(base::Writer& w) const { return dumpAll(w, true); }
base::Result<void> Manager::DumpAllRaw(base::Writer& w) const { return dumpAll(w, false); }

// Works in two passes: the input is unpacked, scanned and copied to a scratch file, and only then
// is that file fed to psql. Refusing halfway through a direct stream would leave a partly restored
// cluster.
base::Result<void> Manager::RestoreFull(system::Reader& in, base::Writer& log) const {
  // The dump is read whole into a private scratch file first and checked there: a dump that
  // holds a client command (a shell, a file write) is refused before any of it runs.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = fmt::format("{}/panelpg-restore-{}.sql", tmpdir && *tmpdir ? tmpdir : "/tmp",
                                 base::HexEncode(base::RandomBytes(8)));
  // O_EXCL and O_NOFOLLOW make the open fail if anything, even a symlink, already has that name,
  // and 0600 keeps the dump from other users. It is opened for reading too, since psql is later
  // fed from the same descriptor.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err(base::ErrnoError("restore scratch file"));
  ::unlink(path.c_str());
  // The file has already been unlinked, so this descriptor is its only handle. Closing it on any
  // return also frees the disk space.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  {
    db::MaybeGunzipReader plain(&in);
    MetaGuard guard(true);
    std::string pending;
    std::array<char, 64 * 1024> buf;
    // write may take only part of the data, so the loop drops what was written and goes on; an
    // interrupted call is repeated.
    auto writeAll = [&](std::string_view s) -> base::Result<void> {
      while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return base::Err(base::ErrnoError("restore scratch file"));
        s.remove_prefix(static_cast<size_t>(n));
      }
      return {};
    };
    // The guard tells COPY data from statements, so it has to see each line once and in order.
    auto scan = [&](std::string_view l) -> base::Result<void> {
      if (auto bad = guard.line(l)) {
        return base::Err("restore refused: the dump holds the client command {} outside COPY data",
                         base::Quote(*bad));
      }
      return {};
    };
    while (true) {
      size_t n = TRY(plain.Read(buf));
      if (n == 0) break;
      pending.append(buf.data(), n);
      size_t start = 0;
      // Only complete lines are scanned and written; the tail waits for the next chunk. With
      // "SELECT 1;\nSEL" pending, the first nine characters are scanned, ten bytes are written and
      // "SEL" stays, so a command split between two reads is still seen whole.
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        TRY(scan(std::string_view(pending).substr(start, nl - start)));
      }
      TRY(writeAll(std::string_view(pending).substr(0, start)));
      pending.erase(0, start);
    }
    if (!plain.status()) return base::Err("{}", plain.status().error().message());
    // The last line may have no newline, so the loop above would not have scanned or written it.
    TRY(scan(pending));
    TRY(writeAll(pending));
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::Err(base::ErrnoError("restore scratch file"));

  // PostgreSQL refuses to drop a database that has open sessions, and the dump's DROP DATABASE
  // statements would fail on them. A failed sweep is only noted, since the restore may still
  // succeed without it.
  auto swept = psqlExec("postgres",
                        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> "
                        "pg_backend_pid() AND datname IS NOT NULL AND datname NOT IN ('postgres', "
                        "'template0', 'template1')");
  if (!swept) {
    logLine(log, fmt::format("note: could not pre-drop connections before restore: {}",
                             base::TrimSpace(swept.error().message())));
  }
  FdReader file(fd);
  // Progress here is how much of the dump psql has read, as a quiet restore prints little.
  system::CountingReader counted(&file);
  base::StringWriter buffered;
  // The caller sees output live while a copy is kept, because the verdict below is drawn from the
  // text.
  TeeWriter both(&log, &buffered);
  system::Cmd cmd{.Path = "sudo",
                  .Args = {"-u", "postgres", "--", "psql", "-qX", "-d", "postgres"},
                  .Stdin = &counted,
                  .Stdout = &both,
                  .Stderr = &both};
  auto r = system::RunWithStallWatchdog(
      cmd, [&] { return counted.N(); }, 20s, 600s);
  // A run the watchdog gave up on has not read the whole dump, so its error is returned before the
  // output is judged.
  if (!r && r.error().message().find("stuck") != std::string::npos) return r;
  // Without ON_ERROR_STOP psql continues past a failed statement, so failures are found by their
  // "ERROR:" lines. For example, ERROR: role "ann" already exists is dropped as benign, while a
  // syntax error is kept and reported.
  std::vector<std::string> kept;
  for (const std::string& l : split(buffered.str(), '\n')) {
    if (l.find("ERROR:") == std::string::npos || benignRestoreError(l)) continue;
    kept.emplace_back(base::TrimSpace(l));
  }
  if (!kept.empty()) return base::Err("restore failed: {}", join(kept, "; "));
  return {};
}

// Writes the file first and saves the record last, so a failed or empty dump leaves no record and
// its file is removed.
base::Result<Snapshot> Manager::CreateSnapshot(std::string_view note, base::Writer& log) {
  auto [rec, ok] = Installed();
  if (!ok) return base::Err("PostgreSQL is not installed");
  TRY(base::MkdirAll(backupDir, 0750));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The id is the current time in nanoseconds written in base 36, which keeps it short and usable
  // in a file name. Should the name exist anyway, O_EXCL below fails instead of overwriting a
  // snapshot.
  std::string id = base36(static_cast<uint64_t>(ns));
  std::string path = backupDir + "/snap-" + id + ".sql.gz";
  logLine(log, fmt::format("==> creating snapshot {}", id));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err(base::ErrnoError("create " + path));
  FdWriter file(fd);
  auto dumped = DumpAll(file);
  ::close(fd);
  if (!dumped) {
    ::unlink(path.c_str());
    return base::Err("dump failed: {}", dumped.error().message());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) {
    ::unlink(path.c_str());
    return base::Err("snapshot is empty");
  }
  Snapshot s{id, path, st.st_size, rec.Major, std::string(note), base::Time::Now().UTC()};
  TRY(state::Save(store, "pg-snapshots", id, s));
  logLine(log, fmt::format("==> snapshot {} saved ({} bytes)", id, s.Size));
  return s;
}

// Offers a newer major only if apt has a candidate for both its server and client package. The
// result is empty when nothing is installed, nothing newer is in the catalog, or apt-cache fails.
std::vector<Version> Manager::UpgradeTargets() const {
  auto [rec, ok] = Installed();
  if (!ok) return {};
  std::vector<Version> newer;
  std::vector<std::string> pkgs;
  for (const Version& v : Catalog()) {
    if (majorNum(v.Major) <= majorNum(rec.Major)) continue;
    newer.push_back(v);
    pkgs.push_back(v.Package);
    pkgs.push_back("postgresql-client-" + v.Major);
  }
  if (newer.empty()) return {};
  // Only majors that a configured repository holds: one look at apt for all of them.
  std::vector<std::string> policyArgs{"policy", "--"};
  policyArgs.insert(policyArgs.end(), pkgs.begin(), pkgs.end());
  auto policy = system::RunOutput("apt-cache", policyArgs);
  std::vector<std::string> have = policy ? aptCandidatesIn(*policy) : std::vector<std::string>{};
  auto has = [&](const std::string& p) {
    return std::find(have.begin(), have.end(), p) != have.end();
  };
  std::vector<Version> out;
  for (const Version& v : newer) {
    if (has(v.Package) && has("postgresql-client-" + v.Major)) out.push_back(v);
  }
  return out;
}

// Steps are ordered so that early failures cost little: version and package checks come before the
// snapshot, and the snapshot before any package is installed. The old cluster stays in place until
// the last steps, which is what makes the rollback possible.
base::Result<void> Manager::Upgrade(std::string_view key, base::Writer& log) {
  auto [rec, ok] = Installed();
  if (!ok) return base::Err("PostgreSQL is not installed");
  auto [v, found] = VersionByKey(key);
  if (!found) return base::Err("unknown PostgreSQL version {}", base::Quote(key));
  const std::string &m = rec.Major, &n = v.Major;
  if (majorNum(n) <= majorNum(m)) {
    return base::Err("upgrade target {} is not newer than the installed {}", n, m);
  }
  logLine(log, fmt::format("==> upgrading PostgreSQL {} → {}", m, n));
  // The packages must be there before the long snapshot is taken.
  if (auto repo = setupRepo(log); !repo) {
    logLine(log, fmt::format("!! the PostgreSQL repository cannot be used ({}) — going by the "
                             "repositories apt has",
                             repo.error().message()));
  }
  // A repository setup failure above is only logged, so this check decides whether the upgrade can
  // go ahead.
  if (!installable({v.Package, "postgresql-client-" + n})) {
    return base::Err(
        "PostgreSQL {} cannot be installed: no configured repository offers {} — nothing was "
        "changed",
        n, v.Package);
  }
  if (auto s = CreateSnapshot(fmt::format("pre-upgrade {} to {}", m, n), log); !s) {
    return base::Err("pre-upgrade snapshot: {}", s.error().message());
  }
  if (auto r = host.aptInstall(log, {v.Package, "postgresql-client-" + n}); !r) {
    return base::Err("apt install {}: {}", v.Package, r.error().message());
  }
  std::string cl(kCluster);
  // Installing the Debian server package normally creates an empty cluster, and pg_upgradecluster
  // refuses to run if the target already exists. The result is ignored because there may be none
  // to drop.
  base::Ignore(sh(log, "pg_dropcluster", {"--stop", n, cl}));
  if (auto r = sh(log, "pg_upgradecluster", {"-m", "upgrade", m, cl}); !r) {
    logLine(log, fmt::format("!! upgrade failed — rolling back to {} (old cluster kept)", m));
    // Removes the half-made new cluster before purging its packages, then deletes directories that
    // may remain, and finally starts the old cluster, which pg_upgradecluster may have stopped.
    // Each step is best effort, so one failure does not keep the old cluster from being started.
    base::Ignore(sh(log, "pg_dropcluster", {"--stop", n, cl}));
    base::Ignore(host.aptPurge(log, {"postgresql-" + n, "postgresql-client-" + n}));
    std::error_code ec;
    std::filesystem::remove_all(DataDir(n), ec);
    std::filesystem::remove_all(ConfDir(n), ec);
    base::Ignore(sh(log, "pg_ctlcluster", {m, cl, "start"}));
    return base::Err("pg_upgradecluster failed: {}", r.error().message());
  }
  TRY(bootstrap(log, v));
  // The saved settings go into the new cluster's drop-in; the record still names the old major
  // until the end, so the apply is done here for the new one.
  {
    // Problems here are logged without ending the upgrade, since the converted cluster can run
    // without the saved settings. It is a restart, not a reload, because some PostgreSQL settings
    // take effect only at server start.
    Settings s = LoadSettings();
    if (auto w = writeFile(ConfDir(n) + "/conf.d/10-panel.conf", renderConf(s), 0644); !w) {
      logLine(log, fmt::format("!! re-apply settings: {}", w.error().message()));
    } else if (auto r = sh(log, "pg_ctlcluster", {n, cl, "restart"}); !r) {
      logLine(log, fmt::format("!! re-apply settings: {}", r.error().message()));
    }
  }
  base::Ignore(sh(log, "systemctl", {"enable", v.Service}));
  // Nothing of the old major has been removed yet, so returning here leaves its cluster on disk.
  if (!clusterReady()) return base::Err("upgraded cluster is not accepting connections");
  // The record switches to the new major before the old cluster is dropped. If saving fails, the
  // function returns with the old data still present.
  TRY(saveRecord({v.Key, n, v.Service, DataDir(n), base::Time::Now().UTC()}));
  recordLedger(v);
  base::Ignore(sh(log, "pg_dropcluster", {"--stop", m, cl}));
  base::Ignore(host.aptPurge(log, {"postgresql-" + m, "postgresql-client-" + m}));
  logLine(log, fmt::format("==> upgrade complete — PostgreSQL {} is active", n));
  return {};
}

}  // namespace panel::pg
