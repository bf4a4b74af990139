/*
 * Copies files and lists folders for the transports that work on a file system directly. copyFd is
 * the shared loop: copyFileTo wraps it with a temporary file and a final rename, while copyIntoFd
 * leaves the target descriptor to the caller. A failing system call comes back as an error that
 * names the step.
 */
#include "internal/backupdest/dest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "internal/system/dirfd.h"

namespace panel::backupdest {

namespace {

// write may take fewer bytes than asked, so the inner loop goes on from done until the block is
// out. Calls interrupted by a signal are repeated.
base::Result<void> copyFd(int in, int out) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(base::ErrnoError("read"));
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Err(base::ErrnoError("write"));
      }
      done += w;
    }
  }
}

}  // namespace

base::Result<void> copyFileTo(const std::string& source, const std::string& target) {
  system::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return base::Err(base::ErrnoError("open " + source));
  // The copy is written unnamed in the target's folder and given its name only when whole, so
  // a copy cut short (a killed panel) leaves nothing that looks like an archive.
  size_t slash = target.rfind('/');
  // For "/b/x.tar.gz" dir is "/b/" and tmp is "/b/.x.tar.gz.part". Without a slash, npos + 1 wraps
  // to 0, so the folder part of tmp is empty. Staying in the target's folder lets rename work, as
  // it cannot cross file systems.
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string tmp = target.substr(0, slash + 1) + "." +
                    target.substr(slash == std::string::npos ? 0 : slash + 1) + ".part";
  system::Fd out(::open(dir.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
  // Not every file system supports O_TMPFILE; the fallback writes to the dotted name from the
  // start.
  bool unnamed = out.ok();
  if (!unnamed)
    out = system::Fd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return base::Err(base::ErrnoError("open " + target));
  auto drop = [&](base::Error e) -> base::Result<void> {
    ::unlink(tmp.c_str());
    return base::Err(std::move(e));
  };
  if (auto r = copyFd(in.get(), out.get()); !r) return drop(r.error());
  // linkat fails on an existing name, so a leftover tmp goes first. For the same reason the link
  // is made to tmp, and rename then replaces an existing target in one step.
  if (unnamed) {
    ::unlink(tmp.c_str());
    std::string self = fmt::format("/proc/self/fd/{}", out.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return drop(base::ErrnoError("link " + target));
  }
  // Some file systems report a failed write only at close, so this is checked before the rename.
  // release() keeps Fd from closing the descriptor again.
  if (::close(out.release()) != 0) return drop(base::ErrnoError("close " + target));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return drop(base::ErrnoError("rename " + target));
  return {};
}

base::Result<void> copyIntoFd(const std::string& source, int out) {
  system::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return base::Err(base::ErrnoError("open " + source));
  return copyFd(in.get(), out);
}

base::Result<std::vector<std::string>> listDir(int dirfd, std::string_view prefix) {
  // closedir closes the descriptor it was given, so a duplicate keeps dirfd open for the caller.
  // Both share one read position, hence the rewind before reading.
  int fd = ::dup(dirfd);
  if (fd < 0) return base::Err(base::ErrnoError("list"));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return base::Err(base::ErrnoError("list"));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !name.starts_with(prefix)) continue;
    struct stat st {};
    // Links are not followed, so a link to a directory is listed; an entry that vanished meanwhile
    // is skipped.
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace panel::backupdest
