#include "internal/migrate/migrate_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>

namespace panel::migrate {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kLogMode = 0640;

// An open file descriptor, closed when it goes out of scope.
class FD {
 public:
  explicit FD(int fd = -1) : fd(fd) {}
  FD(FD&& other) noexcept : fd(other.release()) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
  int get() const { return fd; }
  bool ok() const { return fd >= 0; }
  // Gives the descriptor up to a new owner.
  int release() {
    int out = fd;
    fd = -1;
    return out;
  }
  // Closes now, reporting the outcome of close.
  int close() {
    int rc = ::close(fd);
    fd = -1;
    return rc;
  }

 private:
  int fd;
};

struct Split {
  std::string dir;
  std::string name;
};

Split split(const std::string& path) {
  fs::path p(path);
  std::string dir = p.parent_path().string();
  return {dir.empty() ? std::string(".") : dir, p.filename().string()};
}

// Opens dir as a directory handle; with noFollow, a symbolic link as its last element is refused.
base::Result<FD> openDir(const std::string& dir, bool noFollow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  FD fd(::open(dir.c_str(), flags));
  if (!fd.ok()) return base::Err(base::ErrnoError("open " + dir));
  return fd;
}

base::Result<void> requireRegular(const struct stat& st, const std::string& path) {
  if (S_ISLNK(st.st_mode)) return base::Err("move {}: is a symbolic link", path);
  if (!S_ISREG(st.st_mode)) return base::Err("move {}: not a regular file", path);
  return {};
}

base::Result<void> copyAll(int in, int out, const std::string& src, const std::string& dst) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(base::ErrnoError("read " + src));
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Err(base::ErrnoError("write " + dst));
      off += w;
    }
  }
}

// The copy half of moveFile, relative to the two directory handles.
base::Result<void> copyFile(int srcDir, const Split& s, int dstDir, const Split& d,
                            const std::string& src, const std::string& dst) {
  FD in(::openat(srcDir, s.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.ok()) return base::Err(base::ErrnoError("open " + src));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return base::Err(base::ErrnoError("stat " + src));
  TRY(requireRegular(st, src));

  FD out(::openat(dstDir, d.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  kLogMode));
  if (!out.ok()) return base::Err(base::ErrnoError("open " + dst));
  auto copied = [&]() -> base::Result<void> {
    TRY(copyAll(in.get(), out.get(), src, dst));
    // The source goes away next: the copy must be on disk first.
    if (::fsync(out.get()) != 0) return base::Err(base::ErrnoError("sync " + dst));
    if (out.close() != 0) return base::Err(base::ErrnoError("close " + dst));
    return {};
  }();
  if (!copied) {
    ::unlinkat(dstDir, d.name.c_str(), 0);  // the file is ours: created exclusively above
    return copied;
  }
  if (::unlinkat(srcDir, s.name.c_str(), 0) != 0) {
    return base::Err(base::ErrnoError("remove " + src));
  }
  return {};
}

// Sets owner root, the group and mode 0640 on the regular file at path, without following a
// symbolic link. Failures are not reported.
void ownLog(const std::string& path, gid_t gid) {
  FD fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  while (::fchown(fd.get(), 0, gid) != 0 && errno == EINTR) {
  }
  (void)::fchmod(fd.get(), kLogMode);
}

// The paths of the entries of one directory whose names match the pattern, sorted. The
// directory itself must not be a symbolic link. A pattern ending in its only "*" is a prefix,
// found by halving the sorted names instead of matching each.
std::vector<std::string> glob(const std::string& pattern, FolderNames& folders) {
  Split p = split(pattern);
  const std::set<std::string>& all = folders.In(p.dir);
  std::string prefix = p.dir == "/" ? "/" : p.dir + "/";
  std::vector<std::string> out;
  std::string_view stem = p.name;
  if (stem.ends_with('*')) stem.remove_suffix(1);
  if (stem.find_first_of("*?[\\") == std::string_view::npos && stem.size() + 1 == p.name.size()) {
    for (auto it = all.lower_bound(std::string(stem));
         it != all.end() && std::string_view(*it).starts_with(stem); ++it) {
      out.push_back(prefix + *it);
    }
    return out;
  }
  for (const std::string& name : all) {
    if (::fnmatch(p.name.c_str(), name.c_str(), 0) == 0) out.push_back(prefix + name);
  }
  return out;
}

void moveEach(const std::vector<std::string>& paths, const std::string& dir, gid_t gid,
              base::Writer& report, FolderNames* folders) {
  for (const std::string& path : paths) {
    std::string target = (fs::path(dir) / fs::path(path).filename()).lexically_normal().string();
    if (target == fs::path(path).lexically_normal().string()) continue;
    if (auto moved = moveFile(path, target); !moved) {
      base::Ignore(report.Write(fmt::format("  skip {}: {}\n", path, moved.error().message())));
      continue;
    }
    if (folders) {
      Split s = split(path);
      folders->Drop(s.dir, s.name);
      folders->Drop(split(target).dir);
    }
    ownLog(target, gid);
    base::Ignore(report.Write(fmt::format("  moved {} -> {}\n", path, target)));
  }
}

}  // namespace

base::Result<void> moveFile(const std::string& src, const std::string& dst) {
  Split s = split(src);
  Split d = split(dst);
  FD srcDir = TRY(openDir(s.dir, true));
  FD dstDir = TRY(openDir(d.dir, false));

  struct stat st {};
  if (::fstatat(srcDir.get(), s.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Err(base::ErrnoError("stat " + src));
  }
  TRY(requireRegular(st, src));

  if (::renameat2(srcDir.get(), s.name.c_str(), dstDir.get(), d.name.c_str(), RENAME_NOREPLACE) ==
      0) {
    return {};
  }
  if (errno == EEXIST) return base::Err(base::ErrnoError("rename " + src + " " + dst));
  // Another file system, or one without RENAME_NOREPLACE: copy and remove.
  return copyFile(srcDir.get(), s, dstDir.get(), d, src, dst);
}

const std::set<std::string>& FolderNames::In(const std::string& dir) {
  auto [it, fresh] = byDir.try_emplace(dir);
  if (!fresh) return it->second;
  auto fd = openDir(dir, true);
  if (!fd) return it->second;
  DIR* d = ::fdopendir(fd->get());
  if (d == nullptr) return it->second;
  fd->release();  // closedir closes it
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") it->second.emplace(name);
  }
  ::closedir(d);
  return it->second;
}

void FolderNames::Drop(const std::string& dir, const std::string& name) {
  auto it = byDir.find(dir);
  if (it == byDir.end()) return;
  if (name.empty()) {
    byDir.erase(it);
    return;
  }
  it->second.erase(name);
}

void moveMatches(const std::vector<std::string>& paths, const std::string& dir, gid_t gid,
                 base::Writer& report) {
  moveEach(paths, dir, gid, report, nullptr);
}

void moveGlob(const std::string& pattern, const std::string& dir, gid_t gid, base::Writer& report,
              FolderNames& names) {
  moveEach(glob(pattern, names), dir, gid, report, &names);
}

void moveGlob(const std::string& pattern, const std::string& dir, gid_t gid, base::Writer& report) {
  FolderNames names;
  moveGlob(pattern, dir, gid, report, names);
}

void moveLogFamily(const std::string& logPath, const std::string& dir, gid_t gid,
                   base::Writer& report, FolderNames& names) {
  std::string stem = logPath;
  if (stem.size() > 3 && stem.ends_with(".log")) stem.resize(stem.size() - 4);
  moveGlob(stem + "*", dir, gid, report, names);
}

void moveLogFamily(const std::string& logPath, const std::string& dir, gid_t gid,
                   base::Writer& report) {
  FolderNames names;
  moveLogFamily(logPath, dir, gid, report, names);
}

}  // namespace panel::migrate
