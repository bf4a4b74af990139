/*
 * Builds the system archive by staging its parts in a scratch directory and streaming that
 * directory as one compressed tar, and looks after the archive files kept locally. In backupSystem
 * a failure of the etc tree, the manifest or the final stream ends the run, while the other parts
 * are left out when they cannot be read. The manifest is written last, since it carries figures
 * gathered on the way, yet leads the tar. Listing and deleting share one file name rule, and
 * deletion accepts only what systemBackupPath resolves.
 */
#include "internal/backup/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "internal/backup/account.h"
#include "internal/backup/fdstream.h"
#include "internal/backup/scratch.h"
#include "internal/backup/staging.h"
#include "internal/backup/tar.h"
#include "internal/base/bytes.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/system/process.h"

namespace panel::backup {

namespace {

// Each entry is both the kind asked of the store and a directory name under state/. The size is
// spelled out: an extra entry without raising it does not compile, and a removed one without
// lowering it leaves an empty kind at the end.
constexpr std::array<std::string_view, 12> kSystemStateKinds = {
    "modules", "db",      "pg",          "dns",       "plans",      "jailprofiles",
    "php",     "php-ext", "backuptasks", "cloudapps", "cloudconns", "remoteconns"};

// Writes data into a new file at path with mode; errors are not reported (best-effort members).
void writeSysStageFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_NOFOLLOW makes the open fail when the last path element is a symbolic link. The umask may
  // cut the mode given here, so the fchmod below sets the exact bits.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return;
  FdWriter w(fd);
  (void)w.Write(data);
  ::fchmod(fd, mode);
  ::close(fd);
}

// The tree under dir as a nested archive at path. Fails only when the file cannot be made;
// the tree's own error comes back in the second result.
struct nestedResult {
  // When false, tree holds the error of the open; when true, tree is the outcome of archiving and
  // closing.
  bool created = false;
  base::Result<void> tree{};
};
nestedResult writeNestedTree(const std::string& path, const std::string& dir) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return {.created = false, .tree = base::Err(base::ErrnoError("create " + path))};
  FdWriter w(fd);
  nestedResult out{.created = true, .tree = TarGz(dir, &w)};
  // A delayed write error can surface at close. It is reported only when the tree itself
  // succeeded, so the first error is the one kept.
  if (::close(fd) != 0 && out.tree) out.tree = base::Err(base::ErrnoError("close " + path));
  return out;
}

// A host command's standard output alone; its standard error is dropped.
base::Result<std::string> commandStdout(std::string_view name, std::vector<std::string> args) {
  base::StringWriter out;
  system::Cmd cmd{.Path = std::string(name), .Args = std::move(args), .Stdout = &out};
  // A failed run returns here and drops what was captured, so the caller gets either the output of
  // a successful run or an error.
  TRY(system::RunCmd(cmd));
  return out.str();
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  // The length check comes first because the subtraction would wrap around for a name shorter than
  // the suffix.
  return s.size() >= suffix.size() && base::EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

std::span<const std::string_view> systemStateKinds() { return kSystemStateKinds; }

std::string sanitizeHost(std::string_view name) {
  std::string lower = base::ToLower(base::TrimSpace(name));
  std::string out;
  std::string_view rest = lower;
  while (!rest.empty()) {
    // Walking by code point rather than by byte gives one hyphen per character: "h\xc3\xa9te" has
    // five bytes but becomes "h-te".
    base::Rune r = base::DecodeRune(rest);
    char32_t c = r.value;
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    // Kept characters are all ASCII, so narrowing to char loses nothing.
    out.push_back(keep ? static_cast<char>(c) : '-');
    rest.remove_prefix(r.width);
  }
  // Trimming comes after the replacement, so hyphens that stand for replaced characters at the
  // ends go too: "host!" becomes "host-" and then "host".
  size_t first = out.find_first_not_of("-.");
  if (first == std::string::npos) return "server";
  size_t last = out.find_last_not_of("-.");
  return out.substr(first, last - first + 1);
}

bool fullServerKind(std::string_view kind) { return kind == "full" || kind == "full-server"; }

bool serverArchiveFileName(std::string_view name) {
  if (!name.starts_with("system-") && !name.starts_with("full-")) return false;
  return endsWithFold(name, ".tar.gz") || endsWithFold(name, ".tar.gz.enc");
}

base::Time ServerArchives::now() const { return deps.now ? deps.now() : base::Time::Now(); }

Manifest ServerArchives::serverManifest(std::string kind) const {
  auto cfg = deps.cfg.Get();
  Manifest m;
  m.Schema = 1;
  m.Kind = std::move(kind);
  // UTC keeps the recorded time independent of the host's time zone.
  m.Created = now().UTC();
  m.SourceHost = cfg->Panel.Hostname;
  m.SourceIPs = cfg->Panel.IPs;
  return m;
}

SystemInfo ServerArchives::systemInfo() const {
  auto c = deps.cfg.Get();
  SystemInfo info;
  info.WebStack = deps.webVariant();
  info.PHPSeries = deps.phpSeries();
  for (const config::InstalledSeries& s : c->Applications.Python.Series) {
    info.Runtimes.push_back({.Lang = "python", .Series = s.Series});
  }
  for (const config::InstalledSeries& s : c->Applications.Node.Series) {
    info.Runtimes.push_back({.Lang = "node", .Series = s.Series});
  }
  info.DBEngine = std::string(base::TrimSpace(deps.dbEngine()));
  info.MailStack = c->Mail.Stack;
  info.Firewall = c->Firewall.Enabled;
  info.Webmail = c->Webmail.Enabled;
  info.Antivirus = c->Antivirus.Installed;
  info.Memcached = c->Memcached.Installed;
  // A failed listing is not an error here: the count keeps its default, and the same holds for the
  // jail profiles below.
  if (auto plans = deps.store.List("plans")) info.Plans = static_cast<int64_t>(plans->size());
  if (auto profiles = deps.store.List("jailprofiles")) {
    info.JailProfiles = static_cast<int64_t>(profiles->size());
  }
  return info;
}

void ServerArchives::copyCollection(std::string_view kind, const std::string& stateDir) {
  auto names = deps.store.List(kind);
  if (!names) return;
  std::string dir = stateDir + "/" + std::string(kind);
  bool made = false;
  for (const std::string& name : *names) {
    auto text = deps.store.LoadText(kind, name);
    // One unreadable record is skipped without a log line and the rest of the kind is still
    // copied.
    if (!text) continue;
    // The directory waits for the first readable record, so a kind whose records all fail to load
    // leaves no directory either.
    if (!made) {
      if (!base::MkdirAll(dir, 0755)) return;
      made = true;
    }
    // Owner-only, because records such as remote connections can hold credentials.
    writeSysStageFile(dir + "/" + name + ".toml", *text, 0600);
  }
}

int64_t ServerArchives::captureAPT(const std::string& stage, base::Writer& log) {
  std::string apt = stage + "/apt";
  (void)base::MkdirAll(apt, 0755);
  // Stays 0 when dpkg-query fails; the archive then has no packages.tsv but is still written.
  int64_t count = 0;
  if (auto list = commandStdout("dpkg-query",
                                {"-W", "-f=${binary:Package}\t${Version}\t${Architecture}\n"})) {
    writeSysStageFile(apt + "/packages.tsv", *list, 0644);
    // The format string ends every package with one newline, so the newlines are the package
    // count.
    count = std::count(list->begin(), list->end(), '\n');
  }
  if (auto holds = commandStdout("apt-mark", {"showhold"})) {
    writeSysStageFile(apt + "/holds.txt", *holds, 0644);
  }
  if (base::IsDir(deps.host.aptDir)) {
    nestedResult n = writeNestedTree(apt + "/etc-apt.tar.gz", deps.host.aptDir);
    if (n.created && !n.tree) jobLogLine(log, "!! apt config: " + n.tree.error().message());
  }
  jobLogLine(log, fmt::format("==> package versions ({}) + apt sources", count));
  return count;
}

base::Result<void> ServerArchives::backupSystem(base::Writer& out, base::Writer& log) {
  std::string stage = TRY(stageDir("panelsys-"));
  // Set up right after the directory exists, so that every return below, early errors included,
  // removes the stage.
  ScratchRemover remover{stage};
  auto cfg = deps.cfg.Get();
  jobLogLine(log, "==> system backup: " + cfg->Panel.Hostname);

  nestedResult etc = writeNestedTree(stage + "/etc.tar.gz", cfg->Path("etc"));
  // The error of the open already names the path, so it is passed on as it is; an error from
  // inside the tree gets the "etc archive" prefix.
  if (!etc.created) return base::Err(etc.tree.error());
  if (!etc.tree) return base::Err(etc.tree.error().Wrap("etc archive"));
  jobLogLine(log, "==> config + keys + tls + branding");

  for (std::string_view kind : systemStateKinds()) copyCollection(kind, stage + "/state");
  jobLogLine(log, "==> plans, jail profiles, web/db/dns install state");

  if (base::IsDir(deps.host.acmeHome)) {
    nestedResult acme = writeNestedTree(stage + "/acme.tar.gz", deps.host.acmeHome);
    if (acme.created) {
      if (!acme.tree) jobLogLine(log, "!! acme: " + acme.tree.error().message());
      jobLogLine(log, "==> acme.sh state");
    }
  }

  int64_t packages = captureAPT(stage, log);

  // The two credential files are independent: either may be missing, so each block makes the
  // secrets directory for itself.
  if (auto mycnf = base::ReadFile(deps.host.rootHome + "/.my.cnf")) {
    (void)base::MkdirAll(stage + "/secrets", 0700);
    writeSysStageFile(stage + "/secrets/my.cnf", *mycnf, 0600);
    jobLogLine(log, "==> database root credential");
  }
  if (auto keys = base::ReadFile(deps.host.rootHome + "/.ssh/authorized_keys")) {
    (void)base::MkdirAll(stage + "/secrets", 0700);
    writeSysStageFile(stage + "/secrets/authorized_keys", *keys, 0600);
    jobLogLine(log, "==> root SSH authorized_keys");
  }

  SystemInfo info = systemInfo();
  // systemInfo leaves the package count out, so the figure from captureAPT is added before info is
  // copied into the manifest.
  info.Packages = packages;
  Manifest m = serverManifest("system");
  m.MailStack = cfg->Mail.Stack;
  m.System = info;
  // What bounds the archive's extraction on the restoring side.
  StageCensus census = stageCensus(stage);
  // The census was taken before the manifest is written, so manifest.json itself is not part of
  // these figures.
  m.Sizes = std::move(census.Sizes);
  m.Entries = census.Entries;
  TRY(m.Write(stage));

  jobLogLine(log, "==> writing archive");
  // The manifest goes first so that a reader of the stream meets it before the large members.
  TRY(TarGzWith(stage, &out, {.First = {kManifestName}}));
  jobLogLine(log, "==> system backup complete");
  return {};
}

std::string ServerArchives::backupDir() const { return deps.cfg.Path("var/backups"); }

base::Result<std::string> ServerArchives::ensureBackupDir() const {
  std::string dir = backupDir();
  TRY(base::MkdirAll(dir, 0700));
  TRY(base::Chmod(dir, 0700));
  return dir;
}

std::vector<BackupFileRow> ServerArchives::listSystemBackups() const {
  struct entry {
    BackupFileRow row;
    // Modification time in nanoseconds, kept beside the row because the row holds only display
    // text that cannot be sorted reliably.
    int64_t mod;
  };
  std::vector<entry> found;
  std::string dir = backupDir();
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened, for instance before the first local backup, gives an empty
  // list and no error.
  if (!d) return {};
  int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!serverArchiveFileName(name)) continue;
    struct stat st {};
    // Looked up relative to the open directory and without following links, so a symbolic link
    // fails the regular file check below. An entry that vanished since readdir is skipped.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    base::Time mod = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    found.push_back(
        {.row = {.Name = std::string(name),
                 .Kind = name.starts_with("system-") ? "System" : "Full server",
                 .Size = base::humanBytes(st.st_size),
                 .Modified = mod.Local().Wall(),
                 .Encrypted = endsWithFold(name, ".enc")},
         .mod = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  ::closedir(d);
  // Entries with equal times come out in no particular order, as std::sort is not stable.
  std::sort(found.begin(), found.end(),
            [](const entry& a, const entry& b) { return a.mod > b.mod; });
  std::vector<BackupFileRow> rows;
  rows.reserve(found.size());
  for (entry& e : found) rows.push_back(std::move(e.row));
  return rows;
}

std::pair<std::string, bool> ServerArchives::systemBackupPath(std::string_view name) const {
  std::string_view n = base::TrimSpace(name);
  // Only the last element counts: "../../x/system-a-1.tar.gz" becomes "system-a-1.tar.gz", and
  // "../../etc/passwd" becomes "passwd", which the name rule then refuses.
  if (size_t slash = n.find_last_of('/'); slash != std::string_view::npos) {
    n.remove_prefix(slash + 1);
  }
  if (!serverArchiveFileName(n)) return {"", false};
  // Both sides are cleaned the same way because the parent check below compares plain text.
  std::string dir = base::CleanPath(backupDir());
  std::string joined = base::CleanPath(dir + "/" + std::string(n));
  if (std::filesystem::path(joined).parent_path().string() != dir) return {"", false};
  return {joined, true};
}

std::string ServerArchives::deleteSystemBackup(std::string_view name) {
  auto [path, ok] = systemBackupPath(name);
  if (!ok) return "Invalid backup file.";
  // Existence is first noticed here: an acceptable name without a file yields the "Could not
  // delete" message. A symbolic link would lose the link, not its target.
  if (::unlink(path.c_str()) != 0) {
    return "Could not delete: " + base::ErrnoError("remove " + path).message();
  }
  return "";
}

}  // namespace panel::backup
