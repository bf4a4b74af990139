#include "internal/site/logtail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "internal/site/logs.h"
#include "internal/system/admin.h"

namespace panel::site {
namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Opens every element of the absolute directory path without following a link.
int openDirNoFollow(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') return -1;
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t pos = 1;
  while (fd >= 0 && pos < dir.size()) {
    size_t end = dir.find('/', pos);
    if (end == std::string::npos) end = dir.size();
    std::string part = dir.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    if (part == "..") {
      ::close(fd);
      return -1;
    }
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

}  // namespace

std::vector<std::string> SiteLogDirs(std::string_view owner) {
  return {system::AccountLogDir(owner), JailRoot(owner) + "/logs"};
}

base::Result<int> OpenSiteLog(const std::string& path, std::string_view owner) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) {
    return base::Err("log {} is not a file path", path);
  }
  std::string dir = path.substr(0, slash), name = path.substr(slash + 1);
  bool allowed = false;
  for (const auto& d : SiteLogDirs(owner)) allowed = allowed || d == dir;
  if (!allowed || name == "." || name == "..") {
    return base::Err("log {} is outside the account's log directory", path);
  }
  Fd dfd(openDirNoFollow(dir));
  if (dfd.fd < 0) return base::Err("no log yet");
  struct stat st {};
  if (::fstat(dfd.fd, &st) != 0 || st.st_uid != 0) {
    return base::Err("log directory {} is not root's", dir);
  }
  Fd fd(::openat(dfd.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return base::Err("no log yet");
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return base::Err("log {} is not a file", path);
  return fd.release();
}

void FollowLog(const std::function<base::Result<int>()>& open, const base::Context& ctx,
               const std::function<bool(std::string_view line)>& emit, TailOptions opt) {
  bool started = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t sent = 0;
  std::string partial;
  // Set while the window began inside a line: that line is not complete and is dropped.
  bool skipping = false;
  auto flushLines = [&]() -> bool {
    size_t start = 0;
    if (skipping) {
      size_t nl = partial.find('\n');
      if (nl == std::string::npos) {
        partial.clear();
        return true;
      }
      skipping = false;
      start = nl + 1;
    }
    while (true) {
      size_t nl = partial.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(partial.data() + start, nl - start);
      if (!line.empty() && !emit(line)) return false;
      start = nl + 1;
    }
    partial.erase(0, start);
    return true;
  };
  while (!ctx.Done()) {
    if (auto fd = open()) {
      Fd f(*fd);
      struct stat st {};
      if (::fstat(f.fd, &st) == 0) {
        bool replaced = started && (st.st_dev != dev || st.st_ino != ino);
        if (!started) {
          sent = st.st_size > static_cast<off_t>(opt.window) ? st.st_size - opt.window : 0;
          skipping = sent > 0;
        } else if (replaced || st.st_size < sent) {
          sent = 0;
          skipping = false;
          partial.clear();
        }
        started = true;
        dev = st.st_dev;
        ino = st.st_ino;
        char buf[65536];
        while (sent < st.st_size) {
          size_t want = std::min<off_t>(sizeof buf, st.st_size - sent);
          ssize_t n = ::pread(f.fd, buf, want, sent);
          if (n <= 0) break;
          sent += n;
          partial.append(buf, static_cast<size_t>(n));
          if (!flushLines()) return;
        }
      }
    }
    if (ctx.WaitFor(opt.poll)) return;
  }
}

}  // namespace panel::site
