/*
 * Gathers everything that belongs to one account in a stage directory and turns that directory
 * into a backup archive. buildAccountStage drives the work: it copies state records, then lets one
 * step after another add files to the stage and entries to the manifest, all through a shared Run.
 * The order counts, since later steps read lists that earlier ones filled, and the manifest is
 * written last because it carries the checksums and sizes of the other files. backupAccount builds
 * a full stage, refuses it if a database dump failed, streams it to the sink and removes it.
 */
#include "internal/backup/account.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>

#include "internal/account/account.h"
#include "internal/backup/checksum.h"
#include "internal/backup/fdstream.h"
#include "internal/backup/redact.h"
#include "internal/backup/staging.h"
#include "internal/backup/tar.h"
#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/certs/mailcert.h"
#include "internal/cron/cron.h"
#include "internal/db/manager.h"
#include "internal/dns/manager.h"
#include "internal/ftp/ftp.h"
#include "internal/jail/profiles.h"
#include "internal/mail/manager.h"
#include "internal/pg/manager.h"
#include "internal/php/build.h"
#include "internal/php/ext.h"
#include "internal/plan/plan.h"
#include "internal/site/manager.h"
#include "internal/sysinfo/walk.h"
#include "internal/system/admin.h"
#include "internal/system/dirfd.h"

namespace panel::backup {

namespace {

using system::Fd;

// The result is dropped, so a log that cannot be written does not stop a backup.
void logLine(base::Writer& log, std::string_view line) { base::Ignore(log.Write(line)); }

// Whether name can be a member file name as it stands: no separator, not hidden, not empty.
bool memberName(std::string_view name) {
  // The dot test also covers "." and "..". A NUL would cut the path short where it is passed to
  // open() as a C string.
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Writes data as a new stage file (0600; the stage is the panel's own directory).
void writeStageFile(const std::string& path, std::string_view data) {
  // Best effort: the caller is not told of a failed open or write. O_NOFOLLOW refuses a link
  // standing at the path.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.ok()) base::Ignore(FdWriter(fd.get()).Write(data));
}

// The names in the directory handle dir, "." and ".." left out; none when it cannot be read.
std::vector<std::string> namesAt(int dir) {
  // closedir closes the descriptor it was given, so it gets a copy and the caller keeps its own.
  // The copy shares the read position with dir, so a handle can be listed this way once, not
  // twice.
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!d) {
    // fdopendir takes the descriptor over only when it succeeds.
    if (copy >= 0) ::close(copy);
    return {};
  }
  std::vector<std::string> names;
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Sums the sizes below the directory handle dir; links are not followed. The account decides
// the depth of its home: the walk keeps a few descriptors at any depth.
int64_t sizeBelow(int dir) {
  int64_t total = 0;
  sysinfo::WalkTree(dir, {}, [&](const sysinfo::WalkEntry& e) {
    // Directories add nothing of their own, only what lies in them.
    if (!S_ISDIR(e.St.st_mode)) total += e.St.st_size;
    return sysinfo::Visit::Next;
  });
  return total;
}

// treeSize of path when it lies inside home: walked from the home's handle, so a link the
// account planted on the way is not followed out of the home.
int64_t sizeInHome(const std::string& home, const std::string& path) {
  // A path outside the home, as a mailbox's recorded Maildir may be, is measured directly.
  if (!system::InHome(home, path)) return treeSize(path);
  // Cuts the home off the front: for home "/home/al" the path "/home/al/www/a.org" leaves
  // "/www/a.org", and the loop below makes that "www/a.org". This is right only because InHome has
  // already said that the path lies there.
  std::string rel = base::CleanPath(path).substr(base::CleanPath(home).size());
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  auto root = system::OpenDir(home);
  if (!root) return 0;
  // The path is the home itself, so there is nothing to open below it.
  if (rel.empty()) return sizeBelow(root->get());
  auto dir = system::OpenBelow(root->get(), rel, false, 0, rel);
  return dir ? sizeBelow(dir->get()) : 0;
}

// Copies the regular files of the root-owned directory src (one level) into dst (0755), each
// 0600; nothing when src is missing.
void copyFlatDir(const std::string& src, const std::string& dst) {
  Fd dir(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return;
  std::vector<std::string> names = namesAt(dir.get());
  // Gives a fixed order instead of the one readdir happens to return.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; what is not a regular file
    // is then skipped by the fstat check.
    Fd f(::openat(dir.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!f.ok() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Now known to be a regular file, so it is read in the ordinary blocking mode.
    int fl = ::fcntl(f.get(), F_GETFL);
    if (fl >= 0) ::fcntl(f.get(), F_SETFL, fl & ~O_NONBLOCK);
    std::string text;
    FdReader in(f.get());
    std::vector<char> buf(64 * 1024);
    // The whole file is read before anything is written, so a read error leaves the file out
    // instead of leaving half of it in the stage.
    bool read = true;
    for (;;) {
      auto got = in.Read(std::span<char>(buf.data(), buf.size()));
      if (!got) read = false;
      if (!got || *got == 0) break;
      text.append(buf.data(), *got);
    }
    if (!read) continue;
    // Made only once there is a file to put in it: a source with no readable files leaves no empty
    // directory in the stage.
    if (!base::MkdirAll(dst, 0755)) return;
    writeStageFile(dst + "/" + n, text);
  }
}

// Loads each record of the kind and keeps those whose Owner is user, so the cost grows with the
// whole store and not with the account. A record that does not load is passed over, and a failed
// listing gives an empty result.
template <class T>
std::vector<T> ownedRecords(const state::Store& store, std::string_view kind,
                            std::string_view user) {
  std::vector<T> out;
  auto names = store.List(kind);
  if (!names) return out;
  for (const std::string& n : *names) {
    auto rec = state::Load<T>(store, kind, n);
    if (rec && rec->Owner == user) out.push_back(std::move(*rec));
  }
  return out;
}

// Records with equal Created keep the order they came in, as the sort is stable.
template <class T>
void newestFirst(std::vector<T>& recs) {
  std::stable_sort(recs.begin(), recs.end(),
                   [](const T& a, const T& b) { return b.Created < a.Created; });
}

// The slash test keeps siblings apart: "backups/a" is below "backups", "backups-old" is not. The
// size test has to come before the index into rel.
bool pathIsOrBelow(std::string_view rel, std::string_view dir) {
  return rel == dir || (rel.starts_with(dir) && rel.size() > dir.size() && rel[dir.size()] == '/');
}

bool endsWithAny(std::string_view s, std::initializer_list<std::string_view> suffixes) {
  for (std::string_view x : suffixes)
    if (s.ends_with(x)) return true;
  return false;
}

// Whether the exclusion set, if there is one, leaves name out of the members its field lists.
bool leftOut(const excludeSet* ex, std::map<std::string, bool> excludeSet::*field,
             const std::string& name) {
  // No set means nothing is left out; a name stored with false stays in as well.
  if (!ex) return false;
  auto it = (ex->*field).find(name);
  return it != (ex->*field).end() && it->second;
}

// One such text for each failed dump ends up in Run::failed, and backupAccount joins them into its
// error.
std::string dumpFailure(std::string_view engine, std::string_view name, const base::Error& e) {
  return fmt::format("{} {}: {}", engine, name, e.message());
}

// Does not follow a link; a path that cannot be looked at counts as 0.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

// ---- functions ----

PlanLimits planToLimits(const model::Plan& p) {
  PlanLimits l;
  l.DiskMB = p.DiskMB;
  l.TrafficMB = p.TrafficMB;
  l.MaxSites = p.MaxSites;
  l.MaxDatabases = p.MaxDatabases;
  l.MaxPGDatabases = p.MaxPGDatabases;
  l.MaxMailboxes = p.MaxMailboxes;
  l.MaxFTP = p.MaxFTP;
  l.MaxDNSZones = p.MaxDNSZones;
  l.MaxAppWorkers = p.MaxAppWorkers;
  l.MaxForwardDests = p.MaxForwardDests;
  l.CronMaxTimeoutMin = p.CronMaxTimeoutMin;
  l.MySQLMaxQueriesPerHour = p.MySQLMaxQueriesPerHour;
  l.MySQLMaxUpdatesPerHour = p.MySQLMaxUpdatesPerHour;
  l.MySQLMaxConnections = p.MySQLMaxConnections;
  l.MySQLMaxUserConnPerHour = p.MySQLMaxUserConnPerHour;
  l.PGMaxConnections = p.PGMaxConnections;
  l.CPUQuotaPercent = p.Resources.CPUQuotaPercent;
  l.MemoryMaxMB = p.Resources.MemoryMaxMB;
  l.TasksMax = p.Resources.TasksMax;
  l.IOReadMBps = p.Resources.IOReadMBps;
  l.IOWriteMBps = p.Resources.IOWriteMBps;
  // The two Off switches are turned round to read like the other allow_ keys: a plan with MySQLOff
  // set gets allow_mysql = false.
  l.Caps = {
      {"shell_access", p.ShellAccess},
      {"allow_vhost_custom", p.AllowVhostCustom},
      {"allow_fpm_workers", p.AllowFPMWorkers},
      {"allow_python", p.AllowPython},
      {"allow_node", p.AllowNode},
      {"allow_webmail_host", p.AllowWebmailHost},
      {"allow_cron", p.AllowCron},
      {"allow_vanity_ns", p.AllowVanityNS},
      {"allow_ext_dns_sites", p.AllowExtDNSSites},
      {"allow_dns_zones", !p.DNSZonesOff},
      {"allow_mysql", !p.MySQLOff},
      {"allow_postgres", p.AllowPostgres},
      {"allow_pg_remote", p.AllowPGRemote},
      {"allow_cache_resize", p.AllowCacheResize},
      {"dns_skip_check", p.DNSSkipCheck},
  };
  return l;
}

// Describes one site for the manifest. DBs and Zone stay unset here; buildAccountStage fills them
// once the databases and zones are known.
Item siteManifestItem(const model::Site& s, const std::string& home, const std::string& stack) {
  Item it;
  it.Kind = "site";
  it.Name = s.Domain;
  it.PHP = s.Backend.PHPVersion;
  it.Handler = s.Backend.PHPHandler;
  it.Stack = stack;
  // An empty mode and "none" both mean that the site has no TLS.
  it.TLS = !s.TLS.Mode.empty() && s.TLS.Mode != "none";
  it.TLSMode = s.TLS.Mode;
  it.Aliases = s.Aliases;
  it.IPs = s.BindIPs;
  it.Root = s.Root;
  // The domain becomes a path component here, so a name that does not pass memberName gets no
  // size.
  if (memberName(s.Domain)) it.Size = sizeInHome(home, home + "/www/" + s.Domain);
  it.Backend = s.Backend.Type;
  it.Proxy = s.Backend.ProxyPass;
  it.Redirect = s.Backend.RedirectTo;
  // Only the presence of custom configuration is noted, and text of nothing but white space counts
  // as none.
  it.NginxCustom = !base::TrimSpace(s.Custom.NginxCustom).empty();
  it.ApacheCustom = !base::TrimSpace(s.Custom.ApacheCustom).empty();
  it.ModSec = s.Security.ModSecurity;
  it.ForceHTTPS = s.TLS.ForceHTTPS;
  it.HSTS = s.TLS.HSTS;
  it.FPMChildren = s.PHP.FPMMaxChildren;
  // The trim covers an app without a series: "node" with an empty Series gives "node", not "node
  // ".
  if (s.Backend.Type == "proxy" && !s.App.Runtime.empty())
    it.App = std::string(base::TrimSpace(s.App.Runtime + " " + s.App.Series));
  return it;
}

Item mailboxManifestItem(const model::Mailbox& box, const std::string& home) {
  Item it;
  it.Kind = "mailbox";
  it.Name = box.Address;
  it.Domain = box.Domain;
  it.QuotaMB = box.QuotaMB;
  // The recorded Maildir wins. Without one the path is built, as in home +
  // "/mail/example.org/info", provided both parts can stand as file names; otherwise the size is
  // left unset.
  std::string dir = !box.Maildir.empty() ? box.Maildir
                    : memberName(box.Domain) && memberName(box.Local)
                        ? home + "/mail/" + box.Domain + "/" + box.Local
                        : std::string();
  if (!dir.empty()) it.Size = sizeInHome(home, dir);
  return it;
}

std::string storeMailID(std::string_view address) {
  std::string out;
  for (char c : base::ToLower(address)) {
    if (c == '@')
      out += "_at_";
    else
      out += c;
  }
  return out;
}

// A link at dir itself is followed, unlike links below it. A directory that cannot be opened
// counts as 0.
int64_t treeSize(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.ok() ? sizeBelow(fd.get()) : 0;
}

// Guesses which databases belong to a site by comparing the labels of its domain with the database
// names, less the user's prefix. For "shop.example.org" and user "al" the labels are "shop" and
// "example": "al_shop" is suggested, "al_blog" is not. It is a hint by name only; nothing looks
// into the site's configuration.
std::vector<std::string> suggestDBs(std::string_view domain, const std::vector<std::string>& names,
                                    std::string_view user) {
  std::vector<std::string> labels;
  std::string low = base::ToLower(domain);
  // At the last label dot is set to the size, so start becomes size + 1 and the loop ends. Empty
  // labels, as from a trailing dot, fall to the length test.
  for (size_t start = 0; start <= low.size();) {
    size_t dot = low.find('.', start);
    if (dot == std::string::npos) dot = low.size();
    std::string label = low.substr(start, dot - start);
    start = dot + 1;
    // Labels this short, such as "de" or "co", would turn up inside many unrelated names.
    if (label.size() < 3) continue;
    if (label == "net" || label == "org" || label == "www" || label == "com" || label == "dev")
      continue;
    labels.emplace_back(label);
  }
  std::vector<std::string> out;
  std::string prefix = std::string(user) + "_";
  for (const std::string& name : names) {
    std::string_view rest = name;
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    std::string bare = base::ToLower(rest);
    for (const std::string& l : labels) {
      // Matches both ways, so a shortened name is found too: "al_exam" fits the label "example".
      if (bare.find(l) != std::string::npos || l.find(bare) != std::string::npos) {
        out.push_back(name);
        // A name that fits several labels is still listed once.
        break;
      }
    }
  }
  return out;
}

// Says whether a path, given relative to the home, stays out of the home archive. The stat is
// there for the signature and is not used.
bool homeBackupExclude(std::string_view rel, const struct stat&) {
  // These are matched from the top of the home only: "www/backups" is kept.
  if (pathIsOrBelow(rel, "backups") || pathIsOrBelow(rel, "python-envs") ||
      pathIsOrBelow(rel, ".config/systemd"))
    return true;
  size_t slash = rel.rfind('/');
  std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // These names are left out at any depth.
  if (last == "node_modules" || last == "__pycache__" || last == ".cache") return true;
  // Covers all levels below logs, so "logs/a.org/access.log.1.gz" is left out while the
  // uncompressed log is kept.
  if (rel.starts_with("logs/") && rel.ends_with(".gz")) return true;
  if (endsWithAny(last, {".service", ".socket", ".timer"})) return true;
  // Leaves out just the two files directly inside a directory of configs/web.
  // "configs/web/example.org/nginx.conf" gives rest "example.org/nginx.conf", cut 11 and file
  // "nginx.conf", a match; one level deeper file would be "sub/nginx.conf" and the file is kept.
  if (rel.starts_with("configs/web/")) {
    std::string_view rest = rel.substr(std::string_view("configs/web/").size());
    size_t cut = rest.find('/');
    if (cut != std::string_view::npos && cut > 0) {
      std::string_view file = rest.substr(cut + 1);
      if (file == "nginx.conf" || file == "apache.conf") return true;
    }
  }
  return false;
}

// Adds site directories to the standard exclusions. The returned function owns its list of paths,
// so it may outlive ex.
std::function<bool(std::string_view, const struct stat&)> homeExcludeWith(const excludeSet& ex) {
  std::vector<std::string> dirs;
  for (const auto& [site, drop] : ex.Sites) dirs.push_back("www/" + site);
  return [dirs = std::move(dirs)](std::string_view rel, const struct stat& st) {
    if (homeBackupExclude(rel, st)) return true;
    for (const std::string& d : dirs)
      if (pathIsOrBelow(rel, d)) return true;
    return false;
  };
}

// Maps each regular file's path within the stage, such as "db/al_shop.sql.gz", to its digest. The
// home archive's digest is handed in, having been computed while the archive was written, which
// saves reading a large file again.
std::map<std::string, std::string> backupChecksums(const std::string& stage,
                                                   const std::string& homeDigest) {
  std::map<std::string, std::string> sums;
  // An empty digest means that the stage has no home archive.
  if (!homeDigest.empty()) sums["home.tar.gz"] = homeDigest;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    std::string dir = rel.empty() ? stage : stage + "/" + rel;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    // The names are collected and the directory closed before going deeper, so open directories do
    // not pile up with the depth.
    std::vector<std::string> names;
    while (dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    for (const std::string& n : names) {
      std::string member = rel.empty() ? n : rel + "/" + n;
      struct stat st {};
      if (::lstat((stage + "/" + member).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        walk(member);
        continue;
      }
      // The manifest cannot hold its own sum, and the home archive already has its entry. Links
      // and other special files get none.
      if (!S_ISREG(st.st_mode) || member == kManifestName || member == "home.tar.gz") continue;
      // A file that cannot be hashed gets no entry; the walk goes on.
      if (auto h = hashFile(stage + "/" + member)) sums[member] = *h;
    }
  };
  walk("");
  return sums;
}

// Counts what the stage holds and notes the size of each regular file. Directories count as
// entries but have no size: a stage with only state/accounts/al.toml gives 4 entries (state,
// accounts, the file and the manifest) and one size.
StageCensus stageCensus(const std::string& stage) {
  StageCensus out;
  out.Entries = 1;  // the manifest, written after the count
  std::function<void(int, const std::string&)> walk = [&](int dir, const std::string& rel) {
    for (const std::string& n : namesAt(dir)) {
      std::string member = rel.empty() ? n : rel + "/" + n;
      struct stat st {};
      // The manifest is in the count from the start, so one already lying in the stage must not be
      // counted again.
      if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || member == kManifestName)
        continue;
      out.Entries++;
      if (S_ISREG(st.st_mode)) out.Sizes[member] = st.st_size;
      if (!S_ISDIR(st.st_mode)) continue;
      Fd sub(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.ok()) walk(sub.get(), member);
    }
  };
  Fd root(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.ok()) walk(root.get(), "");
  return out;
}

// For each PHP series, lists the extensions enabled for the whole server together with those the
// user enabled. The set sorts them and drops duplicates.
std::map<std::string, std::vector<std::string>> sourcePHPExt(
    std::string_view user, const std::vector<std::string>& series) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& s : series) {
    std::set<std::string> names;
    // A series for which no build resolves still gets the user's own extensions.
    if (auto build = php::ResolveBuild(s)) names = php::ServerEnabled(*build);
    for (const std::string& n : php::UserEnabled(user, s)) names.insert(n);
    out[s] = std::vector<std::string>(names.begin(), names.end());
  }
  return out;
}

// ---- the stage builder ----

struct Stager::Run {
  std::string user{};
  model::Account acct{};
  std::string home{};
  // Borrowed from the caller; null when nothing is to be left out, also when the caller passed an
  // empty set.
  const excludeSet* ex = nullptr;
  base::Writer& log;
  std::string stage{};
  std::string stateDir{};
  // The account's sites without the excluded ones. The later steps go by this list and do not test
  // the exclusion again.
  std::vector<model::Site> sites{};
  std::string stack{};
  Manifest m{};
  // Runs parallel to sites: entry i describes sites[i].
  std::vector<Item> siteItems{};
  // One text for each failed dump; the build itself goes on after such a failure.
  std::vector<std::string> failed{};
};

std::optional<PlanLimits> Stager::effectivePlanLimits(const model::Account& acct) const {
  return planToLimits(deps.accounts.EffectivePlan(acct));
}

// Copies a record's text as the store has it, without parsing, to state/<kind>/<name>.toml. An
// empty name or a record that does not load is passed over, so callers may ask for records that
// need not exist.
void Stager::copyStateFile(std::string_view kind, std::string_view name,
                           const std::string& stateDir) {
  if (name.empty()) return;
  auto text = deps.store.LoadText(kind, name);
  if (!text) return;
  std::string dir = stateDir + "/" + std::string(kind);
  if (!base::MkdirAll(dir, 0755)) return;
  writeStageFile(dir + "/" + std::string(name) + ".toml", *text);
}

base::Result<void> Stager::backupAccount(std::string_view user, base::Writer& sink,
                                         base::Writer& log) {
  AccountStage st = buildAccountStage(user, true, nullptr, log);
  // Removes the stage on every way out, including a failed build, as Path is set before the later
  // steps can fail. An empty path means that no stage was made.
  struct Remove {
    const std::string& path;
    ~Remove() {
      if (!path.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    }
  } remove{st.Path};
  // Err has to be looked at first: Failed is filled only at the end of a build that got through.
  if (!st.Err) return base::Err(st.Err.error());
  // Nothing has been written to the sink at this point.
  if (!st.Failed.empty())
    return base::Err("database dump failed ({}) — backup aborted; existing backups kept",
                     fmt::join(st.Failed, "; "));
  logLine(log, "==> writing archive\n");
  // With the manifest first, a reader can get at it without going through the rest of the archive.
  TRY(TarGzWith(st.Path, &sink, {.First = {kManifestName}}));
  logLine(log, "==> backup complete\n");
  return {};
}

// Builds the stage and its manifest. Path belongs to the caller, who has to remove it even when
// Err is set. Failed database dumps do not set Err; they come back in Failed and the caller
// decides what they mean.
AccountStage Stager::buildAccountStage(std::string_view user, bool withHome, const excludeSet* ex,
                                       base::Writer& log) {
  AccountStage out;
  auto acct = deps.accounts.Get(user);
  if (!acct) {
    out.Err = base::Err("no such account {}", base::Quote(user));
    return out;
  }
  auto stage = stageDir("panelbak-");
  if (!stage) {
    out.Err = base::Err(stage.error());
    return out;
  }
  out.Path = *stage;
  Run run{.user = std::string(user),
          .acct = *acct,
          .home = deps.accounts.OwnerHome(user),
          .ex = ex && !ex->empty() ? ex : nullptr,
          .log = log,
          .stage = *stage,
          .stateDir = *stage + "/state"};
  logLine(log, fmt::format("==> backing up account {}\n", user));

  copyStateFile("accounts", user, run.stateDir);
  copyStateFile("userprefs", user, run.stateDir);
  copyStateFile("profiles", user, run.stateDir);
  copyStateFile("plans", plan::ID(acct->Plan), run.stateDir);
  // The profile is asked for under its name and under its slug; whichever record does not exist is
  // passed over, and if both are the same the file is just written again.
  if (!acct->JailProfile.empty()) {
    copyStateFile(jail::kProfileKind, acct->JailProfile, run.stateDir);
    copyStateFile(jail::kProfileKind, jail::jailSlug(acct->JailProfile), run.stateDir);
  }

  // A listing that fails would leave every site out of an archive that reports success.
  auto sites = deps.sites.ListByOwner(user);
  if (!sites) {
    out.Err = base::Err("list sites: {}", sites.error().message());
    return out;
  }
  for (model::Site& s : *sites) {
    if (leftOut(run.ex, &excludeSet::Sites, s.Domain)) continue;
    run.sites.push_back(std::move(s));
  }
  // The callback is optional; without it the stack stays empty and the manifest names no web
  // stack.
  run.stack = deps.webVariant ? deps.webVariant() : std::string();

  // Goes first among the steps: it fills siteItems, which the loop below indexes, and PHPSeries,
  // which backupConfigFiles and sourcePHPExt need.
  backupSites(run);
  backupMailFtpIntegrations(run);
  int cronJobs = backupCronJobs(run);
  logLine(log, fmt::format("==> state: account + {} site(s) + mail + ftp + {} cron\n",
                           run.sites.size(), cronJobs));
  backupDNSZones(run);
  backupDatabases(run);
  backupPGDatabases(run);

  // Has to wait until the databases and zones are in the manifest, as each site is matched against
  // both lists. The items are moved out, so siteItems is spent afterwards.
  for (size_t i = 0; i < run.sites.size(); ++i) {
    Item& it = run.siteItems[i];
    const std::string& domain = run.sites[i].Domain;
    it.DBs = suggestDBs(domain, run.m.Databases, user);
    // The added dot stops matches inside a label: "shop.example.org" lies in the zone
    // "example.org", "myexample.org" does not.
    for (const std::string& z : run.m.Zones)
      if (domain == z || domain.ends_with("." + z)) it.Zone = true;
    run.m.Items.push_back(std::move(it));
  }
  backupConfigFiles(run);

  // A login without a shadow entry gets no file.
  if (system::ShadowEntry sh = system::ShadowHash(user); sh.Found)
    writeStageFile(run.stage + "/shadow.hash", sh.Hash);

  if (withHome) logLine(log, fmt::format("==> archiving home {}\n", run.home));
  // Gives the archive's digest for the checksums below, or an empty string when the home is not
  // wanted.
  auto digest = stageHome(run, withHome);
  if (!digest) {
    out.Err = base::Err(digest.error());
    return out;
  }

  Manifest& m = run.m;
  m.Schema = 1;
  m.Kind = "account";
  m.Created = base::Time::Now().UTC();
  auto cfg = deps.cfg.Get();
  m.SourceHost = cfg->Panel.Hostname;
  m.SourceIPs = cfg->Panel.IPs;
  m.Account = run.user;
  m.Plan = acct->Plan;
  m.PlanLimits = effectivePlanLimits(*acct);
  m.Jailed = acct->Jailed;
  m.JailProfile = acct->JailProfile;
  m.PHPExt = sourcePHPExt(user, m.PHPSeries);
  m.MailStack = cfg->Mail.Stack;
  m.Cron = cronJobs;
  // Measures the home as it is now, excluded paths included and also when no archive of it is
  // made. Whole mebibytes, rounded down: 3,670,016 bytes give 3.
  m.UncompMB = treeSize(run.home) / (1024 * 1024);
  if (!run.stack.empty() && !run.sites.empty()) m.WebStacks = {run.stack};
  if (auto [rec, ok] = deps.mysql.Installed(); ok)
    m.DBEngine = std::string(base::TrimSpace(rec.Family + " " + rec.Version));
  // Checksums and census come after the last other file has been written and before the manifest.
  // A file added to the stage later would be missing from both.
  m.Checksums = backupChecksums(run.stage, *digest);
  StageCensus census = stageCensus(run.stage);
  m.Sizes = std::move(census.Sizes);
  m.Entries = census.Entries;
  if (auto w = m.Write(run.stage); !w) {
    out.Err = base::Err(w.error());
    return out;
  }
  out.Manifest = std::move(m);
  out.Failed = std::move(run.failed);
  return out;
}

// Copies each site's record and notes what the site needs. It must add exactly one item per site,
// in order, to keep siteItems parallel to sites.
void Stager::backupSites(Run& run) {
  for (const model::Site& s : run.sites) {
    copyStateFile("sites", s.ID, run.stateDir);
    run.m.Resources.push_back({s.Domain, "site"});
    for (const std::string& a : s.Aliases) run.m.Resources.push_back({a, "site alias"});
    // Each series is listed once, in the order the sites first use it.
    const std::string& series = s.Backend.PHPVersion;
    if (!series.empty() &&
        std::find(run.m.PHPSeries.begin(), run.m.PHPSeries.end(), series) == run.m.PHPSeries.end())
      run.m.PHPSeries.push_back(series);
    run.siteItems.push_back(siteManifestItem(s, run.home, run.stack));
    if (s.Backend.Type == "proxy" && !s.App.Runtime.empty()) {
      RuntimeRef ref{s.App.Runtime, s.App.Series};
      // Two apps with the same language and series share one entry.
      bool listed = std::any_of(run.m.Runtimes.begin(), run.m.Runtimes.end(), [&](auto& r) {
        return r.Lang == ref.Lang && r.Series == ref.Series;
      });
      if (!listed) run.m.Runtimes.push_back(ref);
    }
  }
}

// Adds the records of mail domains, mailboxes, forwards, FTP logins, connections, webmail hosts
// and backup tasks. Mailbox and forward records are found by storeMailID, the other kinds by their
// own key.
void Stager::backupMailFtpIntegrations(Run& run) {
  for (const model::MailDomain& d : deps.mail.ListDomainsByOwner(run.user)) {
    copyStateFile("maildomains", d.Domain, run.stateDir);
    run.m.Resources.push_back({d.Domain, "mail domain"});
  }
  if (auto boxes = deps.mail.ListByOwner(run.user)) {
    for (const model::Mailbox& b : *boxes) {
      copyStateFile("mailboxes", storeMailID(b.Address), run.stateDir);
      run.m.Resources.push_back({b.Address, "mailbox"});
      run.m.Items.push_back(mailboxManifestItem(b, run.home));
    }
  }
  if (auto fwds = deps.mail.ListForwardsByOwner(run.user)) {
    for (const model::Forward& f : *fwds) {
      copyStateFile("forwards", storeMailID(f.Source), run.stateDir);
      run.m.Resources.push_back({f.Source, "forward"});
      run.m.Items.push_back(Item{.Kind = "forward", .Name = f.Source, .Domain = f.Domain});
    }
  }
  if (auto logins = deps.ftp.ListByOwner(run.user)) {
    for (const model::FTPUser& u : *logins) {
      copyStateFile("ftpusers", u.Name, run.stateDir);
      run.m.Items.push_back(Item{.Kind = "ftp", .Name = u.Name});
    }
  }
  auto clouds = ownedRecords<model::CloudConn>(deps.store, "cloudconns", run.user);
  newestFirst(clouds);
  // Connections, like backup tasks, go through writeRedactedTOML and not copyStateFile, which
  // would carry the stored text over unchanged.
  for (const model::CloudConn& c : clouds) writeRedactedTOML(run.stateDir, "cloudconns", c.ID, c);
  auto remotes = ownedRecords<model::RemoteConn>(deps.store, "remoteconns", run.user);
  newestFirst(remotes);
  for (const model::RemoteConn& c : remotes)
    writeRedactedTOML(run.stateDir, "remoteconns", c.ID, c);
  for (const model::WebmailHost& h :
       ownedRecords<model::WebmailHost>(deps.store, "webmailhosts", run.user))
    copyStateFile("webmailhosts", h.Host, run.stateDir);
  backupAccountTasks(run);
}

void Stager::backupAccountTasks(Run& run) {
  auto names = deps.store.List("backuptasks");
  if (!names) return;
  for (const std::string& n : *names) {
    auto t = state::Load<model::BackupTask>(deps.store, "backuptasks", n);
    // Takes only tasks made for this one account: Accounts {"al"} is carried for al, while {"al",
    // "bo"} or a task for all accounts is not.
    if (!t || t->AllAccounts || t->Accounts.size() != 1 || t->Accounts[0] != run.user) continue;
    writeRedactedTOML(run.stateDir, "backuptasks", t->ID, *t);
  }
}

// Returns the number of jobs, which goes into the log line and the manifest.
int Stager::backupCronJobs(Run& run) {
  std::vector<model::CronJob> jobs = deps.crons.listCronJobs(run.user);
  for (const model::CronJob& j : jobs) copyStateFile("cronjobs", j.ID, run.stateDir);
  if (!jobs.empty()) logLine(run.log, fmt::format("==> cron: {} job(s)\n", jobs.size()));
  return static_cast<int>(jobs.size());
}

void Stager::backupDNSZones(Run& run) {
  std::vector<dns::Zone> zones = deps.dns.Zones(run.user);
  for (const dns::Zone& z : zones) {
    copyStateFile("dnszones", z.Name, run.stateDir);
    run.m.Zones.push_back(z.Name);
    // Other zones carry just their record and their name. The name is still needed in Zones,
    // because the sites are matched against that list.
    if (z.Type != "master") continue;
    if (memberName(z.Name)) {
      if (auto text = deps.dns.ExportZone(z.Name)) {
        if (base::MkdirAll(run.stage + "/dns", 0755))
          writeStageFile(run.stage + "/dns/" + z.Name + ".zone", *text);
      }
      // Inside the name test, as the keys are stored in a file named after the zone.
      if (z.DNSSEC) backupZoneDNSSEC(run, z.Name);
    }
    run.m.Resources.push_back({z.Name, "DNS zone"});
    run.m.Items.push_back(Item{.Kind = "zone", .Name = z.Name, .Signed = z.DNSSEC});
    if (z.DNSSEC) run.m.DNSSEC = true;
  }
  if (!zones.empty()) logLine(run.log, fmt::format("==> dns: {} zone(s)\n", zones.size()));
}

// Carries a zone's signing keys and DS data, so that a restore can go on with the same keys and
// the DS at the registrar stays valid. Without keys the backup continues and only the log tells of
// it.
void Stager::backupZoneDNSSEC(Run& run, const std::string& zone) {
  dns::Manager::ZoneDNSSEC sec = deps.dns.ExportZoneDNSSEC(zone);
  if (sec.Keys.empty()) {
    logLine(run.log, fmt::format("!! dnssec: could not export keys for {} — a restore will "
                                 "re-sign (new DS at the registrar)\n",
                                 zone));
    return;
  }
  nlohmann::ordered_json doc;
  doc["keys"] = nlohmann::ordered_json::array();
  for (const dns::DNSSECKey& k : sec.Keys)
    doc["keys"].push_back(
        {{"ISC", k.ISC}, {"Type", k.Type}, {"Public", k.Public}, {"Name", k.Name}});
  doc["ds"] = sec.DS;
  if (!base::MkdirAll(run.stage + "/dns", 0755)) return;
  std::string path = run.stage + "/dns/" + zone + ".dnssec.json";
  // Opened here and not through writeStageFile, which hides errors: the line about carried keys
  // may be logged only after the write succeeded. Mode 0600, as the file holds keys.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok() || !FdWriter(fd.get()).Write(doc.dump(2))) return;
  logLine(run.log,
          fmt::format("==> dnssec: carried {} signing key(s) for {}\n", sec.Keys.size(), zone));
}

void Stager::backupDatabases(Run& run) {
  auto dbs = deps.mysql.Databases(run.user);
  if (!dbs || dbs->empty()) return;
  if (!base::MkdirAll(run.stage + "/db", 0755)) return;
  int dumped = 0;
  for (const db::Database& d : *dbs) {
    if (leftOut(run.ex, &excludeSet::DBs, d.Name)) continue;
    if (!memberName(d.Name)) continue;
    // dumpOneDatabase returns nothing, so a longer list is the sign that the database was
    // recorded.
    size_t before = run.m.Databases.size();
    dumpOneDatabase(run, d.Name);
    if (run.m.Databases.size() > before) dumped++;
  }
  // These are asked for by owner, so they are written in full even when some databases were left
  // out.
  std::vector<db::BackupUser> users = deps.mysql.BackupUsers(run.user);
  if (!users.empty()) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const db::BackupUser& u : users)
      arr.push_back({{"name", u.Name},
                     {"host", u.Host},
                     {"plugin", u.Plugin},
                     {"auth", u.Auth},
                     {"grants", u.Grants}});
    writeStageFile(run.stage + "/db/users.json", arr.dump(2));
  }
  logLine(run.log, fmt::format("==> databases: {} dumped\n", dumped));
}

// Opens the dump file and lets the engine's own function fill it. True means that the file could
// be opened, not that the dump went well: a failed dump is logged and added to run.failed. what
// begins the log line, engine the text in run.failed.
bool Stager::writeDump(Run& run, const std::string& path, std::string_view what,
                       std::string_view engine, const std::string& name,
                       const std::function<base::Result<void>(base::Writer&)>& dump) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.ok()) return false;
  FdWriter w(fd.get());
  if (auto r = dump(w); !r) {
    logLine(run.log, fmt::format("!! {} {}: {}\n", what, name, r.error().message()));
    run.failed.push_back(dumpFailure(engine, name, r.error()));
  }
  return true;
}

void Stager::dumpOneDatabase(Run& run, const std::string& name) {
  std::string path = run.stage + "/db/" + name + ".sql.gz";
  auto dump = [&](base::Writer& w) { return deps.mysql.DumpForBackup(name, w); };
  if (!writeDump(run, path, "dump", "mysql", name, dump)) return;
  run.m.Databases.push_back(name);
  // The size is read from the file on disk after the dump has ended.
  run.m.Items.push_back(Item{.Kind = "database", .Name = name, .Size = fileSize(path)});
}

void Stager::backupPGDatabases(Run& run) {
  if (!deps.pg.Installed().second) return;
  auto dbs = deps.pg.Databases(run.user);
  if (!dbs || dbs->empty()) return;
  if (!base::MkdirAll(run.stage + "/pgdb", 0755)) return;
  int dumped = 0;
  for (const pg::DB& d : *dbs) {
    if (leftOut(run.ex, &excludeSet::PGDBs, d.Name)) continue;
    if (!memberName(d.Name)) continue;
    size_t before = run.m.PGDatabases.size();
    // A PostgreSQL database has two names: the short one names the file and the manifest entry,
    // the full one is what the server is asked for and what messages show.
    dumpOnePGDatabase(run, d.Name, d.Full);
    if (run.m.PGDatabases.size() > before) dumped++;
  }
  std::vector<pg::BackupRole> roles = deps.pg.BackupRoles(run.user);
  if (!roles.empty()) writeStageFile(run.stage + "/pgdb/roles.json", pg::backupRolesJSON(roles));
  // Left empty when no database was recorded. A Major of "16" gives "postgresql 16".
  if (dumped > 0) run.m.PGEngine = "postgresql " + deps.pg.Installed().first.Major;
  logLine(run.log, fmt::format("==> pg databases: {} dumped\n", dumped));
}

void Stager::dumpOnePGDatabase(Run& run, const std::string& shortName, const std::string& full) {
  std::string path = run.stage + "/pgdb/" + shortName + ".sql.gz";
  auto dump = [&](base::Writer& w) { return deps.pg.DumpForBackup(full, w); };
  if (!writeDump(run, path, "pg dump", "pg", full, dump)) return;
  run.m.PGDatabases.push_back(shortName);
  run.m.Items.push_back(Item{.Kind = "pgdatabase", .Name = shortName, .Size = fileSize(path)});
}

// The account's files that root daemons read live outside the home, in its root-owned
// configuration tree: without them a restore elsewhere would lose every certificate and PHP
// setting of the account.
void Stager::backupConfigFiles(Run& run) {
  // Goes by the filtered list, so an excluded site's certificates stay out too. copyFlatDir makes
  // no directory for a site that has none.
  for (const model::Site& s : run.sites)
    if (memberName(s.Domain))
      copyFlatDir(system::AccountSSLDir(run.user, s.Domain), run.stage + "/ssl/" + s.Domain);
  for (const model::MailDomain& d : deps.mail.ListDomainsByOwner(run.user))
    if (memberName(d.Domain))
      copyFlatDir(certs::mailCertDir(deps.cfg.Root(), run.user, d.Domain),
                  run.stage + "/mail-ssl/" + d.Domain);
  for (const std::string& series : run.m.PHPSeries) {
    // The series becomes part of several paths below, so it is checked first.
    if (!php::ValidSeries(series)) continue;
    std::string dst = run.stage + "/php/" + series;
    copyFlatDir(php::UserIniDir(run.user, series), dst + "/conf.d");
    copyFlatDir(php::UserSettingsDir(run.user, series), dst + "/user.d");
  }
}

// Writes the archive of the home into the stage and returns its digest in hex. Without withHome it
// returns an empty string, which backupChecksums takes as no archive.
base::Result<std::string> Stager::stageHome(Run& run, bool withHome) {
  if (!withHome) return std::string();
  std::string path = run.stage + "/home.tar.gz";
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.ok()) return base::Err("home archive: {}", base::ErrnoError("open " + path).message());
  FdWriter file(fd.get());
  // Sits between TarGz and the file, so the digest covers the very bytes that are written.
  SHA256Writer digest(&file);
  ExcludeFunc exclude = homeBackupExclude;
  // Replaces the standard filter without losing it, as homeExcludeWith asks homeBackupExclude
  // first.
  if (run.ex && !run.ex->Sites.empty()) exclude = homeExcludeWith(*run.ex);
  if (auto r = TarGz(run.home, &digest, exclude, &run.log); !r)
    return base::Err(r.error().Wrap("home archive"));
  // Closed by hand because some file systems report a failed write only at close. release() gives
  // the descriptor up, so fd does not close it a second time.
  if (::close(fd.release()) != 0)
    return base::Err("home archive: {}", base::ErrnoError("close " + path).message());
  return digest.Hex();
}

}  // namespace panel::backup
