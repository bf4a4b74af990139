// The home directory restore: the archive's home.tar.gz back into the target's home, whole or
// below chosen subdirectories, with the replaced content set aside under a time-stamped name.
//
// The home belongs to the account, so every step inside it goes through directory handles, and
// the owners stored in the archive (another server's user ids) are mapped into the target
// account: only the web servers' user and group are kept, and the directories the home layout
// gives to root get root back from the layout itself.

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "internal/backup/fdstream.h"
#include "internal/backup/stamp.h"
#include "internal/backup/tar.h"
#include "internal/base/file.h"
#include "internal/restore/restore.h"
#include "internal/system/admin.h"
#include "internal/system/dirfd.h"
#include "internal/system/system.h"

namespace panel::restore {
namespace {

void homeSay(base::Writer& log, std::string_view line) {
  base::Ignore(log.Write(std::string(line) + "\n"));
}

// Whether the placed name is rel or lies below it.
bool atOrBelow(std::string_view name, std::string_view rel) {
  return name == rel ||
         (name.size() > rel.size() && name.starts_with(rel) && name[rel.size()] == '/');
}

// The stored backups of an account are never replaced by those of an archive.
bool isBackupsMember(std::string_view placed) { return atOrBelow(placed, "backups"); }

// Renames name to name + suffix below dir without replacing anything; a taken name gets "-2",
// "-3", ... The name it got, or the error.
base::Result<std::string> setAsideAt(int dir, const std::string& name, const std::string& suffix) {
  for (int n = 1; n < 100; ++n) {
    std::string to = name + suffix + (n == 1 ? "" : fmt::format("-{}", n));
    if (::renameat2(dir, name.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST && errno != ENOTEMPTY) return base::Err(base::ErrnoError("rename " + name));
  }
  return base::Err("rename {}: every set-aside name is taken", name);
}

// Whether the staged home archive is there as a regular file.
bool hasHomeArchive(const std::string& dir) {
  auto fd = openStaged(dir, kHomeMember);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

// The bound of a home's extraction: the room of an owner's stage and the free space of the
// home's file system, zero counting as none.
backup::UntarLimits homeLimits(const Stage& st, const std::string& home) {
  int64_t free = freeDiskMB(home) * 1024 * 1024;
  int64_t bound = st.Room;
  if (free > 0 && (bound <= 0 || free < bound)) bound = free;
  return {.MaxBytes = bound};
}

// Extracts the staged home archive into home with the owner mapping and filter given.
base::Result<void> untarHome(const Stage& st, const std::string& home,
                             const backup::RemapFunc& remap, const backup::FilterFunc& filter) {
  system::Fd fd(TRY(openStaged(st.Dir, kHomeMember)));
  backup::FdReader in(fd.get());
  return backup::UntarGzSelect(in, home, remap, filter, homeLimits(st, home));
}

// Gives the home's layout back on every way out of a home restore: the extraction makes
// everything the account's, root's directories (logs, configs, mail) included, and a restore
// that fails halfway must not leave them so.
struct LayoutOnExit {
  const std::string& home;
  int64_t uid, gid;
  ~LayoutOnExit() { base::Ignore(system::HomeLayout(home, uid, gid)); }
};

// What a home extraction adds inside the folders the layout gives back to root (configs, logs),
// which the owner could not remove: taken away again when the extraction fails, so that the
// layout comes back without the archive's content in it. Only what was not there before is
// noted, so a merge keeps the files it found.
class RootFolderAdditions {
 public:
  explicit RootFolderAdditions(const std::string& home) : home(home) {}

  // Notes placed, and each folder on its way, when inside one of those folders and absent yet.
  void note(const std::string& placed) {
    if (!atOrBelow(placed, "configs") && !atOrBelow(placed, "logs")) return;
    for (size_t at = placed.find('/'); at != std::string::npos; at = placed.find('/', at + 1))
      noteAbsent(placed.substr(0, at));
    noteAbsent(placed);
  }

  void removeAll(base::Writer& log) const {
    if (added.empty()) return;
    system::Fd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!homeFd.ok()) return;
    size_t removed = 0;
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
      size_t slash = it->rfind('/');
      auto parent = system::OpenBelow(homeFd.get(), it->substr(0, slash), false, 0, *it);
      if (!parent) continue;
      std::string leaf = it->substr(slash + 1);
      if (::unlinkat(parent->get(), leaf.c_str(), 0) == 0 ||
          (errno == EISDIR && ::unlinkat(parent->get(), leaf.c_str(), AT_REMOVEDIR) == 0))
        removed++;
    }
    homeSay(log, fmt::format("==> removed {} entr{} the failed restore wrote in ~/configs and "
                             "~/logs",
                             removed, removed == 1 ? "y" : "ies"));
  }

 private:
  void noteAbsent(const std::string& rel) {
    if (rel == "configs" || rel == "logs" || seen.count(rel)) return;
    struct stat st {};
    if (::lstat((home + "/" + rel).c_str(), &st) == 0 || errno != ENOENT) return;
    seen.insert(rel);
    added.push_back(rel);
  }
  const std::string& home;
  std::vector<std::string> added;  // in the order the archive placed them
  std::set<std::string> seen;
};

}  // namespace

base::Result<void> Engine::restoreHomeClean(const Stage& st, const model::Account& target,
                                            int64_t sourceUID, std::string_view cleanMode,
                                            base::Writer& log) {
  if (!hasHomeArchive(st.Dir)) return {};
  bool merge = normalCleanMode(cleanMode) == "merge";
  const std::string home = base::CleanPath(target.Home);
  if (home.empty() || home == "/" || !home.starts_with("/"))
    return base::Err("home restore: the account's home {} is not an absolute path", target.Home);
  std::string stamp = d.svc.stamp ? d.svc.stamp() : backup::restoreStamp();
  std::string parent = home.substr(0, home.rfind('/'));
  if (parent.empty()) parent = "/";
  std::string leaf = home.substr(home.rfind('/') + 1);

  std::string setAside;
  struct stat hs {};
  bool exists = ::lstat(home.c_str(), &hs) == 0 && S_ISDIR(hs.st_mode);
  if (exists && !merge) {
    system::Fd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pfd.ok()) return base::Err(base::ErrnoError("set aside old home: open " + parent));
    std::string got =
        TRY_WRAP(setAsideAt(pfd.get(), leaf, ".restore-old-" + stamp), "set aside old home");
    setAside = parent + (parent == "/" ? "" : "/") + got;
  }
  TRY(base::MkdirAll(home, 0750));
  homeSay(log, fmt::format("==> restoring home {} ({})", home,
                           merge ? "merge — overwrite in place" : "clean replace"));

  // Another server's user ids name other accounts (or nobody) here: everything becomes the
  // target's but what the web servers own. Root's entries become the target's too; the layout
  // below gives root back the directories that are root's.
  const int64_t webGID = system::WebServerGID();
  int64_t webUID = -1;
  if (auto w = system::Lookup("www-data")) webUID = w->UID;
  const int64_t uid = target.UID, gid = target.GID;
  (void)sourceUID;  // the source's own id maps like every other id but the web servers'
  backup::RemapFunc remap = [=](int64_t u, int64_t g) {
    uid_t ou = (webUID >= 0 && u == webUID) ? static_cast<uid_t>(u) : static_cast<uid_t>(uid);
    gid_t og = (webGID >= 0 && g == webGID) ? static_cast<gid_t>(g) : static_cast<gid_t>(gid);
    return std::pair{ou, og};
  };
  RootFolderAdditions added(home);
  backup::FilterFunc filter = [&added](std::string_view name) {
    std::string placed = backup::PlacedName(name);
    if (isBackupsMember(placed)) return false;
    added.note(placed);
    return true;
  };
  {
    LayoutOnExit layout{home, uid, gid};
    if (auto r = untarHome(st, home, remap, filter); !r) {
      added.removeAll(log);
      return base::Err(r.error().Wrap("home restore"));
    }
    if (!setAside.empty()) carryOverBackups(home, setAside, log);
  }
  if (!setAside.empty())
    homeSay(log,
            fmt::format("==> previous home kept at {} (delete it once the restore is verified)",
                        setAside));
  return {};
}

void carryOverBackups(const std::string& home, const std::string& setAside, base::Writer& log) {
  // The restored home has no backups of its own (the archive's are never extracted), so the
  // set-aside directory moves in whole; only an empty directory in its way is replaced.
  system::Fd from(::open(setAside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  system::Fd to(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!from.ok() || !to.ok()) return;
  struct stat st {};
  if (::fstatat(from.get(), "backups", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    return;
  (void)::unlinkat(to.get(), "backups", AT_REMOVEDIR);
  if (::renameat2(from.get(), "backups", to.get(), "backups", RENAME_NOREPLACE) == 0)
    homeSay(log, "==> preserved existing ~/backups");
  else
    homeSay(log, fmt::format("!! keep ~/backups: {}", base::ErrnoError("rename").message()));
}

void Engine::restoreHomeSubtree(const Stage& st, const std::string& home, int64_t uid, int64_t gid,
                                bool clean, const std::vector<std::string>& subpaths,
                                base::Writer& log) {
  if (subpaths.empty() || !hasHomeArchive(st.Dir)) return;
  std::vector<std::string> rels;
  for (const std::string& s : subpaths) {
    std::string rel = backup::PlacedName(s);
    if (!rel.empty() && !isBackupsMember(rel)) rels.push_back(rel);
  }
  if (rels.empty()) return;
  // The home is the account's: every step below it goes through its handle, opened without
  // following a link, so no name inside it can lead the set-aside or the files elsewhere.
  system::Fd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!homeFd.ok()) {
    homeSay(log, "!! restore files: " + base::ErrnoError("open " + home).message());
    return;
  }
  if (clean) {
    std::string stamp = d.svc.stamp ? d.svc.stamp() : backup::restoreStamp();
    for (const std::string& rel : rels) {
      if (stamp.empty()) break;
      size_t slash = rel.rfind('/');
      std::string parentRel = slash == std::string::npos ? "" : rel.substr(0, slash);
      std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
      system::Fd parentFd;
      if (parentRel.empty()) {
        parentFd = system::Fd(::fcntl(homeFd.get(), F_DUPFD_CLOEXEC, 0));
      } else {
        auto p = system::OpenBelow(homeFd.get(), parentRel, false, 0, parentRel);
        if (!p) continue;
        parentFd = std::move(*p);
      }
      struct stat sst {};
      if (::fstatat(parentFd.get(), leaf.c_str(), &sst, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(sst.st_mode))
        continue;
      base::Ignore(setAsideAt(parentFd.get(), leaf, ".restore-old-" + stamp));
    }
  }
  backup::RemapFunc remap = [=](int64_t, int64_t) {
    return std::pair{static_cast<uid_t>(uid), static_cast<gid_t>(gid)};
  };
  backup::FilterFunc filter = [&rels](std::string_view name) {
    std::string placed = backup::PlacedName(name);
    for (const std::string& rel : rels)
      if (atOrBelow(placed, rel)) return true;
    return false;
  };
  auto member = openStaged(st.Dir, kHomeMember);
  if (!member) {
    homeSay(log, "!! restore files: " + member.error().message());
    return;
  }
  system::Fd fd(*member);
  backup::FdReader in(fd.get());
  if (auto r = backup::UntarGzSelectAt(in, homeFd.get(), remap, filter, homeLimits(st, home)); !r)
    homeSay(log, "!! restore files: " + r.error().message());
}

}  // namespace panel::restore
