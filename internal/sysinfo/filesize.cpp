/*
 * Reads the end of a file and adds up what a directory tree holds. Tail reads share one function
 * that works on an open descriptor; the path version opens and closes around it. Measuring opens
 * the tree's top first, then hands that descriptor to WalkTree, whose callback adds to the result.
 */
#include "internal/sysinfo/filesize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace panel::sysinfo {

base::Result<std::string> readTail(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path));
  auto out = readTailFD(fd, n, path);
  ::close(fd);
  return out;
}

base::Result<std::string> readTailFD(int fd, size_t n, const std::string& path) {
  struct stat st {};
  std::string out;
  // An 18-byte log with n = 9 is read from offset 9. A file whose size is reported as 0, as many
  // under /proc are, goes to the other branch and is read to its end.
  if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(n)) {
    out.resize(n);
    size_t got = 0;
    off_t start = st.st_size - static_cast<off_t>(n);
    while (got < n) {
      ssize_t k = ::pread(fd, out.data() + got, n - got, start + static_cast<off_t>(got));
      if (k < 0) return base::Err(base::ErrnoError("read " + path));
      // The file shrank after fstat; the resize below drops the bytes that were not filled.
      if (k == 0) break;
      got += static_cast<size_t>(k);
    }
    out.resize(got);
  } else {
    char buf[65536];
    while (true) {
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k < 0) return base::Err(base::ErrnoError("read " + path));
      if (k == 0) break;
      out.append(buf, static_cast<size_t>(k));
    }
  }
  return out;
}

namespace {

// The directory at path opened one component at a time from "/", refusing every link.
int openNoLinks(const std::string& path) {
  if (path.empty() || path.front() != '/') return -1;
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string_view rest(path);
  while (fd >= 0) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.empty()) return fd;
    size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (name == "..") {
      ::close(fd);
      return -1;
    }
    if (name == ".") continue;
    // O_NOFOLLOW covers just the last component of a path, so each one is opened by itself,
    // relative to the folder before it.
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return -1;
}

}  // namespace

DirUsage dirUsage(const std::string& path, const WalkLimits& limits) {
  DirUsage out;
  int fd = openNoLinks(path);
  if (fd < 0) return out;
  WalkResult res = WalkTree(fd, limits, [&out](const WalkEntry& e) {
    if (!S_ISDIR(e.St.st_mode)) {
      out.Bytes += e.St.st_size;
      ++out.Files;
    }
    return Visit::Next;
  });
  ::close(fd);
  // Entries skipped as unreadable do not set Partial; an early end of the walk does.
  out.Partial = !res.complete();
  return out;
}

int64_t dirSize(const std::string& path) { return dirUsage(path).Bytes; }

}  // namespace panel::sysinfo
