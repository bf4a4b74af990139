/*
 * Opens and makes directories through handles. MakeDirInHome first compares the path texts, then
 * opens the home with OpenDir, lets OpenBelow walk the rest, and finally asks through FdPath where
 * the resulting handle lies. Fd closes the handles left behind on every return, early error
 * returns included.
 */
#include "internal/system/dirfd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "internal/base/file.h"

namespace panel::system {
namespace {

// Empty pieces are skipped, so "/www//shop/" gives "www" and "shop".
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

void Fd::reset() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

base::Result<Fd> OpenBelow(int base, std::string_view rel, bool create, mode_t mode,
                           std::string_view shown, int64_t uid, int64_t gid) {
  // Works on a duplicate, because cur closes what it holds at each step and the caller's base must
  // stay open. An empty rel returns this duplicate.
  Fd cur(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (!cur.ok()) return base::Err(base::ErrnoError("dup"));
  for (const auto& name : components(rel)) {
    if (name == "..") return base::Err("{}: path leaves its base", shown);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(cur.get(), name.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && create) {
      bool made = ::mkdirat(cur.get(), name.c_str(), mode) == 0;
      // EEXIST means that the name appeared after the first open; the second open then decides
      // whether it is a usable directory. As made is false, its mode and owner are left alone.
      if (!made && errno != EEXIST) {
        return base::Err(base::ErrnoError(fmt::format("mkdir {}", shown)));
      }
      fd = ::openat(cur.get(), name.c_str(), kFlags);
      if (made && fd >= 0) {
        (void)::fchmod(fd, mode);
        if (uid >= 0) (void)::fchown(fd, uid, gid);
      }
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return base::Err("{}: {} is a symbolic link or not a directory", shown, name);
      }
      return base::Err(base::ErrnoError(fmt::format("open {}", shown)));
    }
    cur = Fd(fd);
  }
  return cur;
}

base::Result<Fd> OpenDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError(fmt::format("open {}", path)));
  return Fd(fd);
}

std::string FdPath(int fd) {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, n) : "";
}

// The character after base must be a slash: "/home/alice" is not within "/home/al".
bool LexicallyWithin(const std::string& base, const std::string& path) {
  return path == base || (path.size() > base.size() && path.starts_with(base) &&
                          (base == "/" || path[base.size()] == '/'));
}

bool InHome(const std::string& home, const std::string& path) {
  return !home.empty() && LexicallyWithin(base::CleanPath(home), base::CleanPath(path));
}

base::Result<Fd> MakeDirInHome(const std::string& home, const std::string& path, mode_t mode,
                               int64_t uid, int64_t gid) {
  std::string clean = base::CleanPath(path);
  std::string h = base::CleanPath(home);
  if (!InHome(h, clean)) return base::Err("{}: not inside the home {}", clean, h);
  Fd homeFd = TRY(OpenDir(h));
  // For the home "/home/a" the cut leaves "/www" of "/home/a/www"; for the home itself it leaves
  // nothing, and the walk ends where it began.
  Fd fd = TRY(OpenBelow(homeFd.get(), clean.substr(h.size()), true, mode, clean, uid, gid));
  char real[PATH_MAX];
  // The kernel names the handle by its resolved path, so a home reached through a link must be
  // resolved too before the two are compared. An empty answer from FdPath fails the check.
  std::string realHome = ::realpath(h.c_str(), real) ? real : h;
  if (!LexicallyWithin(realHome, FdPath(fd.get()))) {
    return base::Err("{}: not inside the home {}", clean, h);
  }
  return fd;
}

}  // namespace panel::system
