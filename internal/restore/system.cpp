/*
 * Rebuilds a server from a system or full-server archive. buildSystemRestore reads the manifest
 * for a preview, and startSystemRestore checks the typed hostname and queues a job that runs
 * restoreSystem or restoreFullServer. restoreSystem unpacks the archive into a staging directory,
 * copies the nested parts over the panel's config, the apt setup and root's credentials, reloads
 * the config and then reinstalls the stack through the callbacks in deps.re. That order matters:
 * what the host runs is noted before its records are overwritten, and the later steps read the
 * reloaded config. Most steps after extraction log a "!!" line on failure and carry on.
 */
#include "internal/restore/system.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <span>

#include "internal/backup/fdstream.h"
#include "internal/backup/scratch.h"
#include "internal/backup/staging.h"
#include "internal/backup/tar.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/jail/profiles.h"
#include "internal/job/manager.h"
#include "internal/system/admin.h"
#include "internal/system/dirfd.h"
#include "internal/system/system.h"

namespace panel::restore {

namespace {

// Matched with starts_with, so "php" covers php8.2-fpm as well as php-common, while "mysql-"
// leaves out a name such as mysqltuner. The array size has to equal the number of entries: a
// larger size would add empty strings, which match any package name, and clonePinText would then
// pin everything.
constexpr std::array<std::string_view, 22> kClonePinPrefixes = {
    "nginx",  "apache2",   "libapache2-mod", "panel-php", "php",   "mariadb-",
    "mysql-", "percona-",  "dovecot",        "postfix",   "exim4", "rspamd",
    "clamav", "memcached", "proftpd",        "bind9",     "pdns",  "fail2ban",
    "redis",  "opendkim",  "opendmarc",      "nftables"};

// apt ignores files in preferences.d that have an extension other than pref, so the suffix has to
// stay.
constexpr char kPinFile[] = "99-panel-clone.pref";

// Extracts the staged member rel of stage (a nested tar.gz) into dest; false with no error when
// the stage has no such member.
base::Result<bool> extractNested(const std::string& stage, std::string_view rel,
                                 const std::string& dest, bool refuseLinks) {
  // Just the not-found case becomes false; another open error is passed on, so a caller can tell
  // an archive without this part from one that can't be read.
  auto fd = openStaged(stage, rel);
  if (!fd) {
    if (base::IsNotExist(fd.error())) return false;
    return base::Err(fd.error());
  }
  system::Fd file(*fd);
  backup::FdReader in(file.get());
  // Callers differ on refuseLinks: the panel's own etc tree passes true, the acme and apt trees
  // pass false.
  TRY(backup::UntarGzSelect(in, dest, nullptr, nullptr, {.RefuseLinks = refuseLinks}));
  return true;
}

// Writes data as name in the directory dirPath (made with mode dirMode when missing), through
// a fresh file renamed over the old one, never following a link at either name.
base::Result<void> writeRootFile(const std::string& dirPath, std::string_view name,
                                 std::string_view data, mode_t dirMode, mode_t mode) {
  // Makes the last path component alone, so the parent must exist. An existing directory keeps its
  // mode, and EEXIST may also mean that a file or link holds the name, which the open below
  // refuses.
  if (::mkdir(dirPath.c_str(), dirMode) != 0 && errno != EEXIST) {
    return base::Err(base::ErrnoError("mkdir " + dirPath));
  }
  system::Fd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return base::Err(base::ErrnoError("open " + dirPath));
  // Six random bytes give twelve hex digits, so nftables.conf would become
  // .nftables.conf.1a2b3c4d5e6f. With O_EXCL a name already taken makes the create fail instead of
  // writing into that file.
  std::string tmp = fmt::format(".{}.{}", name, base::HexEncode(base::RandomBytes(6)));
  system::Fd f(
      ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!f.ok()) return base::Err(base::ErrnoError("create " + dirPath + "/" + std::string(name)));
  backup::FdWriter w(f.get());
  auto written = w.Write(data);
  // The umask may have cleared bits of the mode given to openat, so fchmod sets it exactly. The
  // fsync comes before the rename so that a crash can't leave the final name on a file whose data
  // never reached the disk.
  bool ok = written && ::fchmod(f.get(), mode) == 0 && ::fsync(f.get()) == 0;
  int err = errno;
  // Closed by hand because close can report a late write error; release() keeps the destructor
  // from closing the same number again.
  if (::close(f.release()) != 0) ok = false;
  // Both names are relative to the open directory, so swapping dirPath meanwhile can't redirect
  // the rename. Readers see either the old file or the complete new one, and a link at the final
  // name is itself replaced.
  if (ok && ::renameat(dir.get(), tmp.c_str(), dir.get(), std::string(name).c_str()) == 0) {
    return {};
  }
  err = errno ? errno : err;
  ::unlinkat(dir.get(), tmp.c_str(), 0);
  if (!written) return base::Err(written.error());
  errno = err;
  return base::Err(base::ErrnoError("write " + dirPath + "/" + std::string(name)));
}

// An empty string is not a number here, which is what makes validPHPSeries refuse "8." and ".2".
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a version may stand in a pin stanza: not empty, no white space, no control character.
bool validPinVersion(std::string_view v) {
  return !v.empty() && std::none_of(v.begin(), v.end(), [](char c) {
    // Where char is signed, a byte from 0x80 up is negative and would count as a control character
    // without this cast. A newline is the case that matters most, as it would start a new line in
    // the preferences file.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// Whether an account archive's file name inside a full-server archive is "<account>.tar.gz"
// with a valid account name.
bool fullMemberName(std::string_view file, std::string* user) {
  // The suffix is 7 characters long: "alice.tar.gz" has 12, which leaves the 5 of "alice".
  if (!file.ends_with(".tar.gz")) return false;
  std::string_view name = file.substr(0, file.size() - 7);
  // The underscore is refused on top of what ValidUsername checks. The user output is written only
  // on success, so the caller must not use it after false.
  if (name.find('_') != std::string_view::npos || !system::ValidUsername(name)) return false;
  *user = std::string(name);
  return true;
}

}  // namespace

std::span<const std::string_view> clonePinPrefixes() { return kClonePinPrefixes; }

// Drops the dots of the version part and keeps the suffix from the first hyphen on: "8.2" gives
// panel-php82 and "8.2-zts" gives panel-php82-zts. It checks nothing, so a series read from an
// archive has to pass validPHPSeries first.
std::string phpPkgForSeries(std::string_view series) {
  size_t hyphen = series.find('-');
  std::string_view version = series.substr(0, hyphen);
  std::string out = "panel-php";
  for (char c : version) {
    if (c != '.') out.push_back(c);
  }
  if (hyphen != std::string_view::npos) out.append(series.substr(hyphen));
  return out;
}

// Accepts two runs of digits around one dot, with an optional -zts. "8.2-zts" is cut to "8.2" and
// passes; "8.2.1" fails because the part after the first dot, "2.1", is not all digits.
bool validPHPSeries(std::string_view series) {
  if (series.ends_with("-zts")) series.remove_suffix(4);
  size_t dot = series.find('.');
  if (dot == std::string_view::npos) return false;
  return isDigits(series.substr(0, dot)) && isDigits(series.substr(dot + 1));
}

// Requires two or more characters, starting with a lower-case letter or a digit:
// "libapache2-mod-php8.2" passes, "Nginx" and "-y" do not. White space and newlines fail too, so a
// name can't add lines to the stanza clonePinText writes.
bool validPackageName(std::string_view name) {
  if (name.size() < 2) return false;
  auto lowerDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerDigit(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return lowerDigit(c) || c == '+' || c == '.' || c == '-'; });
}

// Returns the first problem found as text for the log, or an empty string when the cage may be
// built. Extra programs are judged against this host's disk, so the same profile can get another
// answer on another server.
std::string cageProfileProblem(const model::JailProfile& p) {
  const std::vector<std::string>& offered = jail::SelectableSections();
  for (const std::string& section : p.Sections) {
    if (std::find(offered.begin(), offered.end(), section) == offered.end())
      return fmt::format("profile {} names the jailkit section {}, which the panel does not offer",
                         base::Quote(p.Name), base::Quote(section));
  }
  for (const std::string& raw : p.Extra) {
    std::string_view extra = base::TrimSpace(raw);
    if (extra.empty()) continue;
    // The character set leaves out spaces, quotes and shell wildcards.
    auto plain = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' ||
             c == '-' || c == '+';
    };
    // The path must be absolute, longer than "/" and already in its cleaned form, so
    // "/usr/bin/git" passes and "/usr/../etc/shadow" does not. The "/-" test refuses a component
    // that begins with a hyphen, which a command could take for an option.
    bool named = extra.size() > 1 && extra.front() == '/' &&
                 std::all_of(extra.begin(), extra.end(), plain) &&
                 base::CleanPath(extra) == extra && extra.find("/-") == std::string_view::npos;
    // A program this server lacks only fails its own copy; a file that is no program (a key, a
    // password file, a folder) is never copied into a cage.
    struct stat st {};
    // ENOENT alone counts as missing. After another stat error, such as a directory that may not
    // be searched, st stays zeroed, the regular-file test fails and the profile is refused. stat
    // follows links, so a link is judged by its target.
    bool missing = named && ::stat(std::string(extra).c_str(), &st) != 0 && errno == ENOENT;
    bool program = named && !missing && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
    if (!missing && !program)
      return fmt::format("profile {} names the extra program {}, which is not a program file",
                         base::Quote(p.Name), base::Quote(std::string(extra)));
  }
  return "";
}

// Reads lines of package, tab, version and ignores further columns: "nginx<TAB>1.24.0-1<TAB>amd64"
// gives nginx the version 1.24.0-1. A later line for the same package replaces the earlier one. An
// unreadable file gives an empty map, for which restoreAPT writes no pins.
std::map<std::string, std::string> readPackageVersions(const std::string& path) {
  std::map<std::string, std::string> out;
  auto text = base::ReadFile(path);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline is still handled; rest then becomes empty and ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view pkg = line.substr(0, tab);
    std::string_view version = line.substr(tab + 1);
    // With no second tab, find returns npos and substr keeps the whole version.
    version = version.substr(0, version.find('\t'));
    if (pkg.empty() || version.empty()) continue;
    out[std::string(pkg)] = std::string(version);
  }
  return out;
}

// Builds one stanza per accepted package, in name order because the map is sorted. Both output
// pointers may be null.
std::string clonePinText(const std::map<std::string, std::string>& versions,
                         std::vector<std::string>* rejected, int* count) {
  std::string text;
  int n = 0;
  for (const auto& [pkg, version] : versions) {
    bool pinned = std::any_of(kClonePinPrefixes.begin(), kClonePinPrefixes.end(),
                              [&](std::string_view p) { return pkg.starts_with(p); });
    if (!pinned) continue;
    // Checked after the prefix test, so rejected names just the stack packages that lost their
    // pin, not each odd line of the list.
    if (!validPackageName(pkg) || !validPinVersion(version)) {
      if (rejected) rejected->push_back(pkg);
      continue;
    }
    // A priority above 1000 lets apt go down to the pinned version when a newer one is installed.
    // The blank line ends the stanza; without it the next package would run into this one.
    text += fmt::format("Package: {}\nPin: version {}\nPin-Priority: 1001\n\n", pkg, version);
    ++n;
  }
  if (count) *count = n;
  return text;
}

// ---- the wizard ----

std::string SystemRestorer::systemRestoreHostname() const {
  // The panel's configured name wins, then the osHostname callback, then the kernel's name. The
  // preview shows this value and startSystemRestore compares against it, so both have to keep
  // using this one method.
  std::string configured(base::TrimSpace(deps.cfg.Get()->Panel.Hostname));
  if (!configured.empty()) return configured;
  if (deps.osHostname) return std::string(base::TrimSpace(deps.osHostname()));
  // The zeroed buffer and the byte held back keep the name terminated even if gethostname cuts it
  // short.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(base::TrimSpace(buf));
}

// Returns either a view with an empty message or no view with the message to show. It reads the
// manifest and the host's current state and changes nothing.
std::pair<std::optional<SystemRestoreView>, std::string> SystemRestorer::buildSystemRestore(
    const std::string& path, std::string_view ref) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {std::nullopt, base::ErrnoError("open " + path).message()};
  }
  auto m = backup::InspectManifestFile(path);
  if (!m) {
    if (base::IsNotExist(m.error()))
      return {std::nullopt, "This file isn't a valid backup archive."};
    return {std::nullopt, "This file isn't a valid backup archive."};
  }
  if (m->Kind != "system" && m->Kind != "full") {
    return {std::nullopt, "This is an account backup, not a system or full-server backup."};
  }
  if (m->Schema > 1) {
    return {std::nullopt,
            fmt::format("Archive is from a newer panel (schema {} > {}) — upgrade first.",
                        m->Schema, 1)};
  }
  SystemRestoreView v;
  v.Ref = std::string(ref);
  v.SourceHost = m->SourceHost;
  v.Created = m->Created.Local().Wall();
  // Whole mebibytes, rounded down: 1,572,864 bytes shows as 1, and an archive below 1,048,576
  // bytes shows as 0.
  v.ArchiveMB = static_cast<int64_t>(st.st_size) >> 20;
  v.PanelVer = m->PanelVer;
  v.System = m->System;
  v.CurrentWebStack = deps.re.webStack ? deps.re.webStack() : "";
  v.CurrentDBEngine =
      deps.re.dbEngine ? std::string(base::TrimSpace(deps.re.dbEngine())) : std::string();
  v.Full = m->Kind == "full";
  v.Accounts = static_cast<int64_t>(m->Members.size());
  v.Hostname = systemRestoreHostname();
  // A manifest may carry no System block; the empty strings then suppress both stack notes below.
  std::string wantWeb = m->System ? m->System->WebStack : "";
  std::string wantDB = m->System ? m->System->DBEngine : "";
  if (!v.CurrentWebStack.empty() && !wantWeb.empty() && v.CurrentWebStack != wantWeb) {
    v.Notes.push_back(fmt::format("This server's web stack ({}) will be switched to {}.",
                                  v.CurrentWebStack, wantWeb));
  }
  // The wording differs from the web stack note because restoreReprovisionCore replaces a
  // different web stack but skips an engine the host already had.
  if (!v.CurrentDBEngine.empty() && !wantDB.empty() && v.CurrentDBEngine != wantDB) {
    v.Notes.push_back(
        fmt::format("This server runs {}; the backup expects {} — the settings are "
                    "applied, but an already-installed engine is not swapped.",
                    v.CurrentDBEngine, wantDB));
  }
  v.Notes.push_back(
      "Reinstalls the whole stack — web, PHP, database, mail, FTP, antivirus, webmail and app "
      "runtimes — and pins package versions to match the source (falling back with a warning if "
      "a version has left the repo).");
  v.Notes.push_back(
      "Restoring replaces the panel's own configuration, signing keys and TLS certificate — the "
      "panel restarts and every current session is signed out.");
  if (v.Full) {
    v.Notes.push_back(fmt::format(
        "This is a FULL server clone: after the stack, it restores all {} hosting account(s) — "
        "files, databases, mail and DNS. Meant for a fresh server that should become an exact "
        "copy.",
        v.Accounts));
  } else {
    v.Notes.push_back(
        "This restores SERVER configuration only. Hosting accounts already on this server are "
        "left untouched; restore accounts separately from their own backups (or use a Full "
        "server backup).");
  }
  return {std::move(v), ""};
}

// Returns the job id and an empty message, or an empty id and the reason for refusing. The restore
// itself runs later, in the job.
std::pair<std::string, std::string> SystemRestorer::startSystemRestore(
    std::string_view confirmHost, const std::optional<std::string>& archive) {
  if (base::TrimSpace(confirmHost) != systemRestoreHostname()) {
    return {"", "Type this server's hostname exactly to confirm a system restore."};
  }
  if (!archive) return {"", "Backup archive not found (it may have expired — re-analyze)."};
  auto m = backup::InspectManifestFile(*archive);
  if (!m || (m->Kind != "full" && m->Kind != "system")) {
    return {"", "That archive is not a system or full-server backup."};
  }
  if (!deps.jobs) return {"", "system restores are not available on this server"};
  bool full = m->Kind == "full";
  std::string path = *archive;
  // The path is captured by value because the job can run after this call has returned. The job
  // also uses this, so the SystemRestorer has to outlive it.
  auto j = deps.jobs->StartRef(
      full ? "Full server restore" : "System restore", full ? "full-restore" : "system-restore",
      [this, full, path](job::Job& log) -> base::Result<void> {
        // TRY leaves the job on an error, so the restart is scheduled only after a restore that
        // reported success.
        TRY(full ? restoreFullServer(path, log) : restoreSystem(path, log));
        if (deps.re.scheduleRestart) deps.re.scheduleRestart(log);
        return {};
      });
  return {j->ID, ""};
}

// ---- the system restore ----

base::Result<void> SystemRestorer::restoreExtractStage(const std::string& archive,
                                                       const std::string& stage) {
  // One descriptor serves the manifest, the end check and the extraction, so the bounds belong to
  // the very file that is unpacked, even if the path is replaced in between.
  system::Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return base::Err(base::ErrnoError("open " + archive));
  // What the manifest that leads the archive declares bounds the staging (nothing for an
  // archive written before it declared its sizes).
  backup::Manifest declared;
  {
    backup::FdReader head(fd.get());
    declared = TRY_WRAP(backup::InspectManifest(head), "archive manifest");
  }
  TRY(backup::CheckArchiveEnd(fd.get(), declared));
  // Reading the manifest moved the file offset. Without the rewind the extraction would start in
  // the middle of the gzip stream.
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return base::Err(base::ErrnoError("seek " + archive));
  backup::DeclaredBounds bounds = backup::declaredBounds(declared);
  backup::FdReader in(fd.get());
  // No member of the outer archive may be a link: every staged file is what the archive wrote.
  return backup::UntarGzSelect(
      in, stage, nullptr, nullptr,
      {.MaxBytes = bounds.MaxBytes, .MaxMembers = bounds.MaxMembers, .RefuseLinks = true});
}

// A failed extraction here ends the whole system restore, unlike the acme and apt steps, because
// the config is reloaded from this tree. An archive without etc.tar.gz passes without a log line.
base::Result<void> SystemRestorer::restoreEtcTree(const std::string& stage, base::Writer& log) {
  // The panel's own tree holds no links; one in an archive would turn the panel's later writes
  // of its keys elsewhere.
  bool restored = TRY(extractNested(stage, "etc.tar.gz", deps.cfg.Path("etc"), true));
  if (restored) backup::jobLogLine(log, "==> restored panel config, keys, TLS, branding");
  return {};
}

// Walks the kinds the panel knows rather than the folders in the archive, so an unknown folder
// under state/ is ignored. A record that can't be read is skipped and the others go on.
void SystemRestorer::restoreServerState(const std::string& stage, base::Writer& log) {
  for (std::string_view kind : backup::systemStateKinds()) {
    std::string rel = "state/" + std::string(kind);
    if (!stagedDirExists(stage, rel)) continue;
    (void)base::MkdirAll(deps.cfg.Path("state/" + std::string(kind)), 0750);
    for (const std::string& file : listStaged(stage, rel)) {
      // ".toml" has 5 characters, so a file of exactly that name would give an empty record name.
      // "basic.toml" is saved as "basic".
      if (!file.ends_with(".toml") || file.size() == 5) continue;
      auto text = readStaged(stage, rel + "/" + file, 64 << 20);
      if (!text) continue;
      (void)deps.live.SaveText(kind, file.substr(0, file.size() - 5), *text);
    }
  }
  backup::jobLogLine(log, "==> restored plans, jail profiles, web/db/dns install state");
}

void SystemRestorer::restoreACMEState(const std::string& stage, base::Writer& log) {
  if (!openStaged(stage, "acme.tar.gz")) return;
  std::string parent = std::filesystem::path(deps.host.acmeHome).parent_path();
  if (!base::MkdirAll(parent, 0755)) return;
  // Links are accepted in this tree. A failure is logged and the restore goes on without the
  // certificates' client state.
  if (auto r = extractNested(stage, "acme.tar.gz", deps.host.acmeHome, false); !r) {
    backup::jobLogLine(log, "!! acme restore: " + r.error().message());
  }
}

// Rejected packages are logged before the count is looked at, so they show up even when nothing is
// pinned. With a count of zero the pin file is left as it is.
void SystemRestorer::writeClonePins(const std::map<std::string, std::string>& versions,
                                    base::Writer& log) {
  std::vector<std::string> rejected;
  int count = 0;
  std::string text = clonePinText(versions, &rejected, &count);
  for (const std::string& pkg : rejected) {
    backup::jobLogLine(
        log, fmt::format("!! version pin of {} skipped: not a package name and version apt "
                         "may be given",
                         base::Quote(pkg)));
  }
  if (count == 0) return;
  if (auto r = writeRootFile(deps.host.aptDir + "/preferences.d", kPinFile, text, 0755, 0644); !r) {
    backup::jobLogLine(log, "!! version pins: " + r.error().message());
    return;
  }
  backup::jobLogLine(log, fmt::format("==> pinned {} stack package version(s)", count));
}

// The archive's apt tree goes in first, so that the pin file written afterwards replaces one the
// tree may have brought along. The package index is refreshed last, against the restored sources,
// before the re-provisioning steps install anything.
void SystemRestorer::restoreAPT(const std::string& stage, base::Writer& log) {
  if (auto r = extractNested(stage, "apt/etc-apt.tar.gz", deps.host.aptDir, false); !r) {
    backup::jobLogLine(log, "!! apt config: " + r.error().message());
  }
  std::map<std::string, std::string> versions;
  // Opened just to see whether the member exists; the list is then read by its path in the stage,
  // where extraction refused links.
  if (auto fd = openStaged(stage, "apt/packages.tsv")) {
    ::close(*fd);
    versions = readPackageVersions(stage + "/apt/packages.tsv");
  }
  if (!versions.empty()) writeClonePins(versions, log);
  // The output of apt-get goes into a string that is dropped, which keeps it out of the job log.
  // Its result is ignored, so an unreachable repository doesn't stop the restore.
  base::StringWriter quiet;
  base::Ignore(system::RunStream(quiet, "apt-get", {"update"}));
  backup::jobLogLine(log, "==> restored apt sources + version pins");
}

// The two secrets are independent, and one the archive lacks is skipped. Each file is replaced as
// a whole, not merged, so keys that were in this host's authorized_keys and not in the archive
// stop working.
void SystemRestorer::restoreRootSecrets(const std::string& stage, base::Writer& log) {
  if (auto cnf = readStaged(stage, "secrets/my.cnf")) {
    if (auto r = writeRootFile(deps.host.rootHome, ".my.cnf", *cnf, 0700, 0600); r) {
      backup::jobLogLine(log, "==> restored database root credential");
    } else {
      backup::jobLogLine(log, "!! database root credential: " + r.error().message());
    }
  }
  if (auto keys = readStaged(stage, "secrets/authorized_keys")) {
    // writeRootFile makes a single directory level, so root's home has to exist before .ssh can be
    // made in it.
    if (!base::MkdirAll(deps.host.rootHome, 0700)) return;
    // sshd in its default strict mode ignores keys whose file or folder others can write to, hence
    // 0700 and 0600.
    if (auto r = writeRootFile(deps.host.rootHome + "/.ssh", "authorized_keys", *keys, 0700, 0600);
        r) {
      backup::jobLogLine(log, "==> restored root SSH authorized_keys");
    } else {
      backup::jobLogLine(log, "!! root SSH authorized_keys: " + r.error().message());
    }
  }
}

base::Result<void> SystemRestorer::restoreSystem(const std::string& archive, base::Writer& log) {
  auto m = backup::InspectManifestFile(archive);
  if (!m) return base::Err(m.error().Wrap("not a valid backup archive"));
  // A full-server archive is refused here as well; restoreFullServer passes in the system archive
  // nested inside it.
  if (m->Kind != "system") return base::Err("not a system backup");
  backup::jobLogLine(
      log, fmt::format("==> system restore from {} ({})", m->SourceHost, m->Created.Wall()));
  std::string stage = TRY(backup::stageDir("panelsysrestore-"));
  // Declared right after the stage is made, so that the early returns below run its destructor
  // too. The stage holds keys and database credentials.
  backup::ScratchRemover remover{stage};
  if (auto r = restoreExtractStage(archive, stage); !r) {
    return base::Err(r.error().Wrap("extract"));
  }
  // What this host runs now: the restored records name the archive's stack instead.
  HostBefore before{.WebStack = deps.re.webStack ? deps.re.webStack() : "", .Engines = {}};
  // An engine without a current callback still adds an empty string. restoreReprovisionCore looks
  // these up by index, so skipping one would pair the rest with the wrong engines.
  for (const EngineReprovisioner& e : deps.re.engines)
    before.Engines.push_back(e.current ? e.current() : "");
  if (auto r = restoreEtcTree(stage, log); !r) return base::Err(r.error().Wrap("restore etc"));
  restoreServerState(stage, log);
  restoreACMEState(stage, log);
  restoreAPT(stage, log);
  restoreRootSecrets(stage, log);
  // Has to come after restoreEtcTree and before the re-provisioning, whose mail, service, runtime
  // and webmail steps take their switches from deps.cfg. With the old config they would set up
  // what this host had instead of what the archive names.
  auto cfg = config::Load(deps.cfg.Root());
  if (!cfg) return base::Err(cfg.error().Wrap("reload restored config"));
  deps.cfg.Set(std::move(*cfg));

  // Without a System block the web stack and PHP steps see empty values and do nothing.
  backup::SystemInfo sys = m->System ? *m->System : backup::SystemInfo{};
  std::vector<std::string> missing = restoreReprovisionCore(sys, before, log);
  restoreReprovisionMail(log);
  restoreReprovisionServices(log);
  restoreReprovisionFinal(log);
  if (!missing.empty()) {
    // A warning: the rest of the server is restored, and what lives in these engines is not.
    backup::jobLogLine(log, fmt::format("==> system restore complete with a warning — not set "
                                        "up: {}; the panel will restart to load the restored "
                                        "config",
                                        fmt::join(missing, ", ")));
    return {};
  }
  backup::jobLogLine(
      log, "==> system restore complete — the panel will restart to load the restored config");
  return {};
}

// ---- re-provisioning ----

std::vector<std::string> SystemRestorer::restoreReprovisionCore(const backup::SystemInfo& sys,
                                                                const HostBefore& before,
                                                                base::Writer& log) {
  // A host that runs no web stack, or another one, gets the archive's.
  if (!sys.WebStack.empty() && before.WebStack != sys.WebStack && deps.re.installWebStack) {
    backup::jobLogLine(log, "==> installing web stack " + sys.WebStack);
    // A failed web stack is logged but not added to missing, which holds engine names alone.
    if (auto r = deps.re.installWebStack(sys.WebStack, log); !r) {
      backup::jobLogLine(log, "!! web stack: " + r.error().message());
    }
  }
  restoreReprovisionPHP(sys, log);
  std::vector<std::string> missing;
  for (size_t i = 0; i < deps.re.engines.size(); ++i) {
    const EngineReprovisioner& e = deps.re.engines[i];
    std::string key = e.restoredKey ? e.restoredKey() : "";
    // Installs only where the restored records name an engine and the host had none. With a key of
    // "16", a host whose earlier value was "" gets the install, while one that had "15" keeps it.
    if (key.empty() || (i < before.Engines.size() && !before.Engines[i].empty())) continue;
    backup::jobLogLine(log, fmt::format("==> installing {} {}", e.name, key));
    // An engine without an installer takes the same path as a failed install, so it is named in
    // the closing warning.
    auto r = e.install ? e.install(key, log) : base::Result<void>(base::Err("not available here"));
    if (!r) {
      backup::jobLogLine(log, fmt::format("!! {}: {}", e.name, r.error().message()));
      missing.push_back(e.name);
    }
  }
  return missing;
}

// With series 8.1 and 8.3 in the archive and 8.1 installed, just panel-php83 is installed. A
// repository that fails to connect is logged and the installs are still tried, as are the
// remaining series after one fails.
void SystemRestorer::restoreReprovisionPHP(const backup::SystemInfo& sys, base::Writer& log) {
  if (sys.PHPSeries.empty()) return;
  if (deps.re.connectPHPRepo) {
    if (auto r = deps.re.connectPHPRepo(log); !r) {
      backup::jobLogLine(log, "!! php repo: " + r.error().message());
    }
  }
  std::vector<std::string> have =
      deps.re.phpInstalled ? deps.re.phpInstalled() : std::vector<std::string>{};
  for (const std::string& series : sys.PHPSeries) {
    if (std::find(have.begin(), have.end(), series) != have.end()) continue;
    // The series comes from the archive and becomes part of a package name, so its form is checked
    // before phpPkgForSeries uses it.
    if (!validPHPSeries(series)) {
      backup::jobLogLine(log, fmt::format("!! php {}: not a PHP series", base::Quote(series)));
      continue;
    }
    std::string pkg = phpPkgForSeries(series);
    backup::jobLogLine(log, fmt::format("==> installing PHP {} ({})", series, pkg));
    if (!deps.re.installPHP) continue;
    if (auto r = deps.re.installPHP(pkg, log); !r) {
      backup::jobLogLine(log, fmt::format("!! php {}: {}", series, r.error().message()));
    }
  }
}

void SystemRestorer::restoreReprovisionMail(base::Writer& log) {
  auto c = deps.cfg.Get();
  // This flag comes from the restored config, so it tells what the source server had, not what is
  // installed here.
  if (!c->Mail.Installed) return;
  backup::jobLogLine(log, "==> provisioning mail stack " + c->Mail.Stack);
  if (deps.re.installMail) {
    if (auto r = deps.re.installMail(log); !r) {
      backup::jobLogLine(log, "!! mail install: " + r.error().message());
    }
  }
  // Runs after the install and even when that failed, so the log can hold one error from each.
  if (!c->Mail.Stack.empty() && deps.re.switchMail) {
    if (auto r = deps.re.switchMail(c->Mail.Stack, log); !r) {
      backup::jobLogLine(log, "!! mail stack: " + r.error().message());
    }
  }
}

// Each service is independent: a failure is logged and the next one is tried. FTP and antivirus
// settings are applied only after their install succeeded.
void SystemRestorer::restoreReprovisionServices(base::Writer& log) {
  auto c = deps.cfg.Get();
  if (c->Memcached.Installed && deps.re.applyMemcached) {
    backup::jobLogLine(log, "==> provisioning memcached");
    if (auto r = deps.re.applyMemcached(log); !r) {
      backup::jobLogLine(log, "!! memcached: " + r.error().message());
    }
  }
  if (!c->Kernel.Sysctl.empty() && deps.re.applySysctl) {
    backup::jobLogLine(log,
                       fmt::format("==> applying {} kernel setting(s)", c->Kernel.Sysctl.size()));
    if (auto r = deps.re.applySysctl(c->Kernel.Sysctl, log); !r) {
      backup::jobLogLine(log, "!! sysctl: " + r.error().message());
    }
  }
  if (c->Firewall.Enabled) {
    backup::jobLogLine(log, "==> applying firewall");
    if (deps.re.applyFirewall) deps.re.applyFirewall(log);
  }
  if (c->FTP.Installed) {
    backup::jobLogLine(log, "==> provisioning FTP");
    if (deps.re.installFTP) {
      if (auto r = deps.re.installFTP(log); !r) {
        backup::jobLogLine(log, "!! ftp install: " + r.error().message());
      } else if (deps.re.applyFTP) {
        deps.re.applyFTP(log);
      }
    }
  }
  if (c->Antivirus.Installed) {
    backup::jobLogLine(log, "==> provisioning antivirus");
    if (deps.re.installAntivirus) {
      if (auto r = deps.re.installAntivirus(log); !r) {
        backup::jobLogLine(log, "!! antivirus: " + r.error().message());
      } else if (deps.re.applyAntivirus) {
        deps.re.applyAntivirus(log);
      }
    }
  }
}

void SystemRestorer::restoreRuntimes(base::Writer& log) {
  auto c = deps.cfg.Get();
  struct lang {
    std::string name;
    // Points into the config that c holds, so c has to stay in scope as long as langs is used.
    const std::vector<config::InstalledSeries>* series;
  } langs[] = {{"python", &c->Applications.Python.Series}, {"node", &c->Applications.Node.Series}};
  for (const lang& l : langs) {
    // Tested before the catalogue is fetched, so a language with no recorded series costs no
    // lookup.
    if (l.series->empty() || !deps.re.runtimeCatalog) continue;
    auto offered = deps.re.runtimeCatalog(l.name);
    if (!offered) {
      backup::jobLogLine(log,
                         fmt::format("!! {} catalogue: {}", l.name, offered.error().message()));
      continue;
    }
    for (const config::InstalledSeries& s : *l.series) {
      // The series picks an entry of the catalogue, which alone names what is downloaded.
      if (!appruntime::validVersion(s.Series)) {
        backup::jobLogLine(
            log, fmt::format("!! {} {}: not a runtime series", l.name, base::Quote(s.Series)));
        continue;
      }
      auto entry = std::find_if(offered->begin(), offered->end(),
                                [&](const appruntime::Series& e) { return e.Series == s.Series; });
      // A series the catalogue no longer offers is passed over without a log line.
      if (entry == offered->end()) continue;
      backup::jobLogLine(log, fmt::format("==> installing {} {}", l.name, s.Series));
      if (!deps.re.installRuntime) continue;
      if (auto r = deps.re.installRuntime(l.name, *entry, log); !r) {
        backup::jobLogLine(log, fmt::format("!! {} {}: {}", l.name, s.Series, r.error().message()));
      }
    }
  }
}

// Works on the accounts known at this moment. In a full restore this comes before the archive's
// account files are unpacked, since restoreSystem finishes first.
void SystemRestorer::restoreReprovisionAccounts(base::Writer& log) {
  if (!deps.re.accounts) return;
  auto accounts = deps.re.accounts();
  for (const auto& [user, jailed] : accounts) {
    if (jailed && deps.re.applyJail) {
      // The profile may come from the archive: one that could reach outside the cage is not
      // built from.
      std::optional<model::JailProfile> profile =
          deps.re.jailProfile ? deps.re.jailProfile(user) : std::nullopt;
      // An account for which no profile is found counts as having no problem, and applyJail still
      // runs for it.
      std::string problem = profile ? cageProfileProblem(*profile) : "";
      if (!problem.empty()) {
        backup::jobLogLine(log, fmt::format("!! jail {}: {} — cage not rebuilt", user, problem));
      } else {
        backup::jobLogLine(log, "==> rebuilding the cage of " + user);
        if (auto r = deps.re.applyJail(user, log); !r) {
          backup::jobLogLine(log, fmt::format("!! jail {}: {}", user, r.error().message()));
        }
      }
    }
    // Outside the jail branch, so apps are reapplied for accounts without a cage and for those
    // whose cage was refused or failed.
    if (deps.re.reapplyOwnerApps) deps.re.reapplyOwnerApps(user, log);
  }
  if (!accounts.empty()) {
    backup::jobLogLine(
        log, fmt::format("==> reconciled {} account(s): jails + app runtimes", accounts.size()));
  }
}

// Runtimes are installed before the accounts are reconciled, so that reapplyOwnerApps finds them
// in place. Database and web settings are applied in between, and webmail comes last.
void SystemRestorer::restoreReprovisionFinal(base::Writer& log) {
  restoreRuntimes(log);
  if (deps.re.applyDBSettings) {
    if (auto r = deps.re.applyDBSettings(log); !r) {
      backup::jobLogLine(log, "!! db settings: " + r.error().message());
    }
  }
  if (deps.re.applyWeb) deps.re.applyWeb(log);
  restoreReprovisionAccounts(log);
  if (deps.cfg.Get()->Webmail.Enabled) {
    backup::jobLogLine(log, "==> provisioning webmail");
    if (deps.re.enableWebmail) {
      if (auto r = deps.re.enableWebmail(log); !r) {
        backup::jobLogLine(log, "!! webmail: " + r.error().message());
      }
    }
  }
}

// ---- the full-server restore ----

base::Result<void> SystemRestorer::restoreFullServer(const std::string& archive,
                                                     base::Writer& log) {
  std::string stage = TRY(backup::stageDir("panelfullrestore-"));
  backup::ScratchRemover remover{stage};
  if (auto r = restoreExtractStage(archive, stage); !r) {
    return base::Err(r.error().Wrap("extract"));
  }
  auto text = readStaged(stage, backup::kManifestName);
  // A manifest that is absent, can't be parsed or is of another kind ends in the same message,
  // before anything on the host has changed.
  auto m = text ? backup::ReadManifest(stage) : base::Result<backup::Manifest>(base::Err("none"));
  if (!m || m->Kind != "full") return base::Err("not a full-server backup");
  backup::jobLogLine(log, fmt::format("==> full server restore from {} ({} account(s))",
                                      m->SourceHost, m->Members.size()));
  if (auto fd = openStaged(stage, "system.tar.gz")) {
    ::close(*fd);
    // restoreSystem unpacks into a stage of its own while this one still exists, so the disk has
    // to hold both. If it fails, no account is touched; an archive without system.tar.gz goes
    // straight to the accounts.
    if (auto r = restoreSystem(stage + "/system.tar.gz", log); !r) {
      return base::Err(r.error().Wrap("system restore"));
    }
  }
  // The accounts whose restore failed, each failure naming what it left out.
  std::vector<std::string> failed;
  for (const std::string& file : listStaged(stage, "accounts")) {
    // An entry without an extension, such as "alice", is passed over silently. One like
    // "notes.txt" goes on to the name check and is counted as a failure.
    if (std::filesystem::path(file).extension().empty()) continue;
    std::string user;
    if (!fullMemberName(file, &user)) {
      backup::jobLogLine(log,
                         fmt::format("!! account {}: not an account archive name — skipped", file));
      // No account name could be taken from the file, so the file name itself stands in the final
      // list.
      failed.push_back(file);
      continue;
    }
    backup::jobLogLine(log, "==> restoring account " + file);
    if (!deps.restoreAccount) {
      backup::jobLogLine(
          log, fmt::format("!! account {}: account restores are not available here", file));
      failed.push_back(user);
      continue;
    }
    RestoreOptions opts;
    opts.Full = true;
    if (auto r = deps.restoreAccount(stage + "/accounts/" + file, log, opts); !r) {
      backup::jobLogLine(log, fmt::format("!! account {}: {}", file, r.error().message()));
      failed.push_back(user + " (" + r.error().message() + ")");
    }
  }
  // One failed account doesn't stop the others, but it makes the whole job fail. The system part
  // and the accounts already restored stay in place.
  if (!failed.empty())
    return base::Err("full server restore incomplete — account(s) not restored in full: {}",
                     fmt::join(failed, "; "));
  backup::jobLogLine(log, "==> full server restore complete");
  return {};
}

}  // namespace panel::restore
