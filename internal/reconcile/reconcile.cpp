#include "internal/reconcile/reconcile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"

namespace panel::reconcile {
namespace {

constexpr mode_t kDefaultMode = 0644;
constexpr mode_t kParentDirMode = 0755;

base::Result<void> writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(base::ErrnoError("write " + name));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A directory whose entries an account can change: not owned by root, or writable by others or
// by a group other than root's. A link found in such a directory is never followed.
bool accountControlled(int dirFd) {
  struct stat st {};
  if (::fstat(dirFd, &st) != 0) return true;
  return st.st_uid != 0 || (st.st_mode & S_IWOTH) != 0 ||
         ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
}

// Opens the directory path, creating missing components with mode, one component at a time from
// a directory handle. A symbolic link is followed only where it sits in a directory that no
// account controls, so an account cannot redirect the write through a link in its own tree.
base::Result<int> openParents(const std::string& path, mode_t mode) {
  std::filesystem::path clean = std::filesystem::path(path).lexically_normal();
  int fd = ::open(clean.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path));
  for (const auto& part : clean.relative_path()) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (accountControlled(fd) ? O_NOFOLLOW : 0);
    int next = ::openat(fd, name.c_str(), flags);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(fd, name.c_str(), mode) != 0 && errno != EEXIST) {
        int err = errno;
        ::close(fd);
        return base::Err(base::ErrnoError("mkdir " + path, err));
      }
      next = ::openat(fd, name.c_str(), flags | O_NOFOLLOW);
    }
    int err = errno;
    struct stat st {};
    bool link = next < 0 && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode);
    ::close(fd);
    if (link) return base::Err("mkdir {}: refusing the symbolic link {}", path, name);
    if (next < 0) return base::Err(base::ErrnoError("mkdir " + path, err));
    fd = next;
  }
  return fd;
}

// The content and permission bits of the regular file leaf in dirFd, never through a link.
struct current {
  std::string content;
  mode_t mode = 0;
  int fd = -1;
};

std::optional<current> readCurrent(int dirFd, const std::string& leaf) {
  int fd = ::openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  current c;
  c.mode = st.st_mode;
  c.fd = fd;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    c.content.append(buf, static_cast<size_t>(n));
  }
  return c;
}

// Writes content to a new temporary file in dirFd and renames it over leaf. The temporary file
// is gone afterwards whatever happened.
base::Result<void> replaceFile(int dirFd, const std::string& dir, const std::string& leaf,
                               std::string_view content, mode_t mode) {
  std::string tmpName;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    tmpName = ".panel-" + base::HexEncode(base::RandomBytes(6)) + ".tmp";
    fd = ::openat(dirFd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  std::string tmp = dir + "/" + tmpName;
  if (fd < 0) return base::Err(base::ErrnoError("open " + tmp));

  auto written = [&]() -> base::Result<void> {
    TRY(writeAll(fd, content, tmp));
    if (::fsync(fd) != 0) return base::Err(base::ErrnoError("sync " + tmp));
    // Explicitly, so that the process's file-creation mask does not matter.
    if (::fchmod(fd, mode) != 0) return base::Err(base::ErrnoError("chmod " + tmp));
    int closing = fd;
    fd = -1;
    if (::close(closing) != 0) return base::Err(base::ErrnoError("close " + tmp));
    if (::renameat(dirFd, tmpName.c_str(), dirFd, leaf.c_str()) != 0) {
      return base::Err(base::ErrnoError("rename " + tmp + " " + dir + "/" + leaf));
    }
    return {};
  }();
  if (!written) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dirFd, tmpName.c_str(), 0);
  }
  return written;
}

}  // namespace

base::Result<bool> Artifact::Apply() const {
  mode_t mode = Mode == 0 ? kDefaultMode : Mode;
  std::filesystem::path target(Path);
  std::string leaf = target.filename().string();
  if (leaf.empty() || leaf == "." || leaf == "..")
    return base::Err("write {}: not a file name", Path);
  std::filesystem::path parent = target.parent_path();
  std::string dir = parent.empty() ? std::string(".") : parent.string();
  int dirFd = TRY(openParents(dir, kParentDirMode));

  if (auto cur = readCurrent(dirFd, leaf)) {
    bool same = cur->content == Content;
    if (same && (cur->mode & 0777) != (mode & 0777)) (void)::fchmod(cur->fd, mode);
    ::close(cur->fd);
    if (same) {
      ::close(dirFd);
      return false;
    }
  }
  auto replaced = replaceFile(dirFd, dir, leaf, Content, mode);
  ::close(dirFd);
  TRY(replaced);
  return true;
}

Applied Plan::Apply() const {
  Applied out;
  for (const Artifact& a : Files) {
    auto changed = a.Apply();
    if (!changed) {
      out.Status = base::Err(changed.error());
      return out;
    }
    if (*changed) out.Changed.push_back(a.Path);
  }
  return out;
}

}  // namespace panel::reconcile
