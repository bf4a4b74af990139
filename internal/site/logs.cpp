/*
 * Chooses the directory for an account's web logs, inside the jail for a jailed account and in the
 * account log directory otherwise, and brings records and files in line with that choice.
 * SyncSiteLogPaths rewrites the paths in the records and RelocateOwnerLogs moves the files. The
 * move finds the old place through the stored paths, so it has to run before the records are
 * rewritten; afterwards they already name the new directory and nothing would be moved.
 */
#include "internal/site/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/base/file.h"

namespace panel::site {
namespace {

namespace fs = std::filesystem;

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The root is kept as "/": "/a.log" gives "/", and "/x/a.log" gives "/x".
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Copies the regular file src (never through a link) to dst; dst is created fresh.
base::Result<void> copyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return base::Err(base::ErrnoError("open " + src));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (out < 0) {
    ::close(in);
    return base::Err(base::ErrnoError("create " + dst));
  }
  char buf[65536];
  base::Result<void> r;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) r = base::Err(base::ErrnoError("read " + src));
      break;
    }
    if (::write(out, buf, n) != n) {
      r = base::Err(base::ErrnoError("write " + dst));
      break;
    }
  }
  ::close(in);
  // Closing can report a write error that was held back; it counts only when no earlier error is
  // already set.
  if (::close(out) != 0 && r) r = base::Err(base::ErrnoError("close " + dst));
  return r;
}

}  // namespace

std::string JailRoot(std::string_view user) { return "/var/lib/panel/jails/" + std::string(user); }

LogPlacement::LogPlacement(Deps deps) : d(std::move(deps)) {}

base::Result<system::UserIDs> LogPlacement::ids(const std::string& user) const {
  return d.HomeOf ? d.HomeOf(user) : system::Lookup(user);
}

std::string LogPlacement::SiteLogDir(const std::string& user) const {
  if (d.Jailed && d.Jailed(user)) return JailRoot(user) + "/logs";
  return system::AccountLogDir(user);
}

// Root owns the directory and the user's group may enter and read it but not add or remove files.
// The mode is set again because the umask and an existing directory can both leave a different
// one. An unknown user gets no directory.
void LogPlacement::EnsureLogDir(const std::string& user, const std::string& dir) const {
  auto id = ids(user);
  if (!id) return;
  if (!base::MkdirAll(dir, 0750)) return;
  while (::chown(dir.c_str(), 0, id->GID) != 0 && errno == EINTR) {
  }
  (void)::chmod(dir.c_str(), 0750);
}

void LogPlacement::SyncSiteLogPaths() const {
  auto sites = d.Sites->List();
  if (!sites) return;
  std::set<std::string> prepared;
  for (const auto& s : *sites) {
    std::string dir = SiteLogDir(s.Owner);
    // insert reports false for a directory seen before, so an owner with several sites has it
    // prepared once.
    if (prepared.insert(dir).second) EnsureLogDir(s.Owner, dir);
    std::string access = dir + "/" + s.Domain + "-access.log";
    std::string error = dir + "/" + s.Domain + "-error.log";
    // Records that are already right are not stored again, so a repeated pass writes nothing.
    if (s.Logs.Access == access && s.Logs.Error == error) continue;
    // Only the log paths change: the site's names are not checked against every other site
    // again, which on the first start after an upgrade would make this pass square in the sites.
    (void)d.Sites->UpdateKeepingNames(s.ID, [&](model::Site& r) -> base::Result<void> {
      r.Logs.Access = access;
      r.Logs.Error = error;
      return {};
    });
  }
}

void LogPlacement::RelocateOwnerLogs(const std::string& user, base::Writer& log) const {
  std::string dir = SiteLogDir(user);
  EnsureLogDir(user, dir);
  auto id = ids(user);
  int64_t gid = id ? id->GID : 0;
  auto sites = d.Sites->ListByOwner(user);
  if (!sites) return;
  for (const auto& s : *sites) {
    for (const std::string* p : {&s.Logs.Access, &s.Logs.Error}) {
      // Both sides are cleaned, so "/a//b" and "/a/b" count as the same place and the log stays
      // put.
      if (p->empty() || base::CleanPath(dirOf(*p)) == base::CleanPath(dir)) continue;
      MoveLogFamily(*p, dir, gid, log);
    }
  }
}

// Moves a log with its rotated companions, found by the name without ".log": for
// "x.test-access.log" the prefix "x.test-access" also takes in "x.test-access.log.1".
void MoveLogFamily(const std::string& path, const std::string& dir, int64_t gid,
                   base::Writer& log) {
  std::string stem = path;
  if (stem.ends_with(".log")) stem.resize(stem.size() - 4);
  std::string from = dirOf(stem);
  std::string prefix = stem.substr(stem.rfind('/') + 1);
  // The names are gathered before the first move, because renaming entries during a directory scan
  // can make it miss or repeat some.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.starts_with(prefix)) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string src = from + "/" + n;
    std::string dst = dir + "/" + n;
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      (void)log.Write("  skip " + src + ": not a regular file\n");
      continue;
    }
    // A rename cannot cross file systems, so a failed one falls back to copying; the source is
    // unlinked only after a complete copy.
    if (::rename(src.c_str(), dst.c_str()) != 0) {
      auto r = copyFile(src, dst);
      if (!r) {
        (void)log.Write("  skip " + src + ": " + r.error().message() + "\n");
        continue;
      }
      (void)::unlink(src.c_str());
    }
    (void)::fchownat(AT_FDCWD, dst.c_str(), 0, gid, AT_SYMLINK_NOFOLLOW);
    int fd = ::open(dst.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fchmod(fd, 0640);
      ::close(fd);
    }
    (void)log.Write("  moved " + src + " -> " + dst + "\n");
  }
}

}  // namespace panel::site
