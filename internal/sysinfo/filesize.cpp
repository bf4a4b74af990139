#include "internal/sysinfo/filesize.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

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
  if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(n)) {
    out.resize(n);
    size_t got = 0;
    off_t start = st.st_size - static_cast<off_t>(n);
    while (got < n) {
      ssize_t k = ::pread(fd, out.data() + got, n - got, start + static_cast<off_t>(got));
      if (k < 0) return base::Err(base::ErrnoError("read " + path));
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
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return -1;
}

// Adds the sizes and the count of the entries below the open directory dir (which it closes)
// that are not directories to out.
void sumBelow(int dir, DirUsage& out) {
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) {
    ::close(dir);
    return;
  }
  std::vector<std::string> subdirs;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subdirs.emplace_back(name);
    } else {
      out.Bytes += st.st_size;
      ++out.Files;
    }
  }
  for (const std::string& name : subdirs) {
    int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) sumBelow(sub, out);
  }
  ::closedir(d);
}

}  // namespace

DirUsage dirUsage(const std::string& path) {
  DirUsage out;
  int fd = openNoLinks(path);
  if (fd < 0) return out;
  sumBelow(fd, out);
  return out;
}

int64_t dirSize(const std::string& path) { return dirUsage(path).Bytes; }

}  // namespace panel::sysinfo
