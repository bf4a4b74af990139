/*
 * Replaces files by filling a hidden temporary file in the target's directory and renaming it over
 * the target, singly or as a batch, next to helpers for reading, stamping and creating paths. Both
 * ways share createTemp and writeTemp: the first hands over an open descriptor and a name, the
 * second consumes the descriptor and leaves the name for the caller to rename or unlink. Order
 * carries the guarantee: data is synced before the rename, the directory or filesystem after it.
 */
#include "internal/base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

namespace panel::base {
namespace {

// Closes the descriptor on every path out of a function.
class FdCloser {
 public:
  explicit FdCloser(int descriptor) : fd(descriptor) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now, reporting the outcome (close can report a deferred write error).
  int Close() {
    int rc = ::close(fd);
    // Marks the descriptor as gone even when close failed, so the destructor does not close a
    // number that may already be in use again.
    fd = -1;
    return rc;
  }

 private:
  int fd;
};

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(ErrnoError(fmt::format("write {}", path)));
    }
    // A short write only advances the view: 10 bytes with n = 4 leave the last 6 for the next
    // turn.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Creates a new temporary file beside path, open for writing; returns its descriptor and name.
Result<std::pair<int, std::string>> createTemp(const std::string& path) {
  // The same directory means the same filesystem, which rename requires; "/etc/a" gives the prefix
  // "/etc/.a.tmp-".
  std::string prefix = dirOf(path) + "/." + baseOf(path) + ".tmp-";
  for (int attempt = 0;; attempt++) {
    uint64_t suffix = 0;
    if (::getrandom(&suffix, sizeof suffix, 0) != sizeof suffix) {
      suffix = static_cast<uint64_t>(::getpid()) * 1000003u + static_cast<uint64_t>(attempt);
    }
    std::string name = fmt::format("{}{:016x}", prefix, suffix);
    // O_EXCL makes an existing name fail with EEXIST rather than be reused, and 0600 keeps the
    // content private until writeTemp sets the mode.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, name};
    // Only a name clash is worth a new suffix; after 101 clashes, or at once on another error, the
    // open error is returned.
    if (errno != EEXIST || attempt >= 100) return Err(ErrnoError(fmt::format("open {}", name)));
  }
}

// Makes a rename durable: the new name lives in the directory, which fsync of the file alone need
// not cover.
Result<void> syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(ErrnoError(fmt::format("open {}", dir)));
  FdCloser closer(fd);
  if (::fsync(fd) != 0) return Err(ErrnoError(fmt::format("sync {}", dir)));
  return {};
}

// Fills and closes the temporary file; with sync, its data is on disk before it is closed.
Result<void> writeTemp(int fd, const std::string& name, std::string_view data, mode_t mode,
                       bool sync = true) {
  // Owns fd from here, so callers must not close it after this call, whatever the result.
  FdCloser closer(fd);
  TRY(writeAll(fd, data, name));
  if (::fchmod(fd, mode) != 0) return Err(ErrnoError(fmt::format("chmod {}", name)));
  if (sync && ::fsync(fd) != 0) return Err(ErrnoError(fmt::format("sync {}", name)));
  if (closer.Close() != 0) return Err(ErrnoError(fmt::format("close {}", name)));
  return {};
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto [fd, temp] = TRY(createTemp(path));
  Result<void> written = writeTemp(fd, temp, data, mode);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = Err(ErrnoError(fmt::format("rename {} {}", temp, path)));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  return syncDir(dirOf(path));
}

AtomicBatch::~AtomicBatch() { discard(); }

void AtomicBatch::discard() {
  for (const Entry& e : staged) ::unlink(e.temp.c_str());
  staged.clear();
  index.clear();
}

Result<void> AtomicBatch::Stage(const std::string& path, std::string_view data, mode_t mode) {
  auto [fd, temp] = TRY(createTemp(path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close and unlink, which may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Err(ErrnoError(fmt::format("stat {}", temp), err));
  }
  if (auto written = writeTemp(fd, temp, data, mode, /*sync=*/false); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  // A path staged twice keeps its first place in the order but takes the new copy. The old copy is
  // unlinked only once the new one is complete, so a failed restaging leaves the earlier one
  // staged.
  if (auto it = index.find(path); it != index.end()) {
    Entry& e = staged[it->second];
    ::unlink(e.temp.c_str());
    e.temp = std::move(temp);
    e.dev = st.st_dev;
    return {};
  }
  index[path] = staged.size();
  staged.push_back({path, std::move(temp), st.st_dev});
  return {};
}

Result<void> AtomicBatch::Commit() {
  // One directory per filesystem to name it to syncfs.
  std::map<dev_t, std::string> filesystems;
  for (const Entry& e : staged) filesystems.emplace(e.dev, dirOf(e.temp));
  auto syncAll = [&]() -> Result<void> {
    for (const auto& [dev, dir] : filesystems) {
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return Err(ErrnoError(fmt::format("open {}", dir)));
      FdCloser closer(fd);
      if (::syncfs(fd) != 0) return Err(ErrnoError(fmt::format("sync {}", dir)));
    }
    return {};
  };
  // The copies must be on disk before a rename makes them visible, or a crash could leave a target
  // short.
  Result<void> done = syncAll();
  size_t renamed = 0;
  for (; done && renamed < staged.size(); ++renamed) {
    const Entry& e = staged[renamed];
    if (::rename(e.temp.c_str(), e.path.c_str()) != 0) {
      done = Err(ErrnoError(fmt::format("rename {} {}", e.temp, e.path)));
      break;
    }
  }
  // Renamed entries no longer have a temporary file; dropping them leaves discard only the copies
  // still to unlink. If the second of three renames fails, renamed is 1 and the last two copies
  // go.
  staged.erase(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(renamed));
  if (done) done = syncAll();
  discard();
  return done;
}

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  // Fields left out stay zero, and missing separates a file that does not exist from one that stat
  // could not reach.
  if (::stat(path.c_str(), &st) != 0) return {.missing = errno == ENOENT};
  return {.dev = static_cast<uint64_t>(st.st_dev),
          .ino = static_cast<uint64_t>(st.st_ino),
          .size = static_cast<int64_t>(st.st_size),
          .mtimeNs = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          .ctimeNs = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

bool Settled(const FileStamp& s, std::chrono::system_clock::time_point at,
             std::chrono::nanoseconds settle) {
  int64_t atNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  // The comparison is strict: a file changed exactly settle before at is not settled yet.
  return s.ChangedNs() + settle.count() < atNs;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(ErrnoError(fmt::format("open {}", path)));
  FdCloser closer(fd);
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(ErrnoError(fmt::format("read {}", path)));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Err(ErrnoError(fmt::format("mkdir {}", path), ENOTDIR));
  }
  // Trailing slashes go first: "a/b/" would otherwise name "a/b" itself as its parent.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) TRY(MkdirAll(trimmed.substr(0, slash), mode));
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it meanwhile; only a directory there counts as success.
    if (err == EEXIST && IsDir(trimmed)) return {};
    return Err(ErrnoError(fmt::format("mkdir {}", path), err));
  }
  return {};
}

Result<void> Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Err(ErrnoError(fmt::format("chmod {}", path)));
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CleanPath(std::string_view p) {
  // lexically_normal keeps the final slash of "a/b/" and leaves "" empty, hence the two steps that
  // follow.
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

}  // namespace panel::base
