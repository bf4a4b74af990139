#include "internal/backupdest/dest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/system/dirfd.h"

namespace panel::backupdest {

namespace {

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
  system::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.ok()) return base::Err(base::ErrnoError("open " + target));
  TRY(copyFd(in.get(), out.get()));
  if (::close(out.release()) != 0) return base::Err(base::ErrnoError("close " + target));
  return {};
}

base::Result<void> copyIntoFd(const std::string& source, int out) {
  system::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return base::Err(base::ErrnoError("open " + source));
  return copyFd(in.get(), out);
}

base::Result<std::vector<std::string>> listDir(int dirfd, std::string_view prefix) {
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
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace panel::backupdest
