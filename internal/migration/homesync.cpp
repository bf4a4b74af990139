#include "internal/migration/homesync.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "internal/backup/account.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"

namespace panel::migration {
namespace {

// Closes a descriptor when it goes.
struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The names of an open directory in byte order, "." and ".." left out. The descriptor is
// duplicated, so the caller keeps its own.
std::vector<std::string> sortedNames(int dirfd) {
  std::vector<std::string> names;
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void walkDir(int dirfd, const std::string& prefix, bool withMD5, std::vector<syncFile>& out) {
  for (const std::string& name : sortedNames(dirfd)) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (backup::homeBackupExclude(rel, st)) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      fdCloser c{sub};
      walkDir(sub, rel, withMD5, out);
      continue;
    }
    if (auto e = syncEntry(dirfd, name, rel, st, withMD5)) out.push_back(std::move(*e));
  }
}

long openat2Beneath(int dirfd, const std::string& rel, uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  return fd;
}

// Whether the rule leaves out rel or one of the folders above it, as the walk would.
bool excludedPath(const std::string& rel, const struct stat& st) {
  struct stat dir {};
  dir.st_mode = S_IFDIR | 0755;
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    if (backup::homeBackupExclude(std::string_view(rel).substr(0, slash), dir)) return true;
  }
  return backup::homeBackupExclude(rel, st);
}

}  // namespace

base::Result<std::vector<syncFile>> listHome(const std::string& home, bool withMD5) {
  std::vector<syncFile> out;
  int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  fdCloser c{fd};
  walkDir(fd, "", withMD5, out);
  return out;
}

std::optional<syncFile> syncEntry(int dirfd, const std::string& name, const std::string& rel,
                                  const struct stat& st, bool withMD5) {
  syncFile f;
  f.Path = rel;
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    f.MTime = st.st_mtim.tv_sec;
    f.Link = std::move(target);
    return f;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  f.Size = st.st_size;
  f.MTime = st.st_mtim.tv_sec;
  f.Mode = st.st_mode & 0777;
  if (withMD5) {
    // O_NONBLOCK: an entry swapped for a pipe since the stat must not hang the walk.
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      fdCloser c{fd};
      struct stat now {};
      if (::fstat(fd, &now) == 0 && S_ISREG(now.st_mode)) f.MD5 = fileMD5(fd);
    }
  }
  return f;
}

std::string fileMD5(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return "";
  std::vector<char> buf(1 << 20);
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    at += n;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return "";
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), sum, &len) != 1) return "";
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), len));
}

std::pair<std::string, bool> safeHomePath(std::string_view home, std::string_view rel) {
  if (rel.empty()) return {"", false};
  std::string clean = base::CleanPath("/" + std::string(rel));
  std::string h = base::CleanPath(home);
  std::string full = clean == "/" ? h : (h == "/" ? clean : h + clean);
  bool ok = full == h || full.starts_with(h == "/" ? h : h + "/");
  return {full, ok};
}

SyncOpen openSyncable(const std::string& home, std::string_view rel) {
  SyncOpen res;
  std::string clean = base::CleanPath("/" + std::string(rel));
  if (clean == "/") return res;
  clean.erase(0, 1);
  int homefd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (homefd < 0) return res;
  fdCloser hc{homefd};
  // Looked at first through a path handle, so that nothing but a regular file is ever opened
  // for reading (a device or a pipe is refused before it could block or act).
  long pathfd = openat2Beneath(homefd, clean, O_PATH);
  if (pathfd < 0) {
    if (errno == EACCES) res.failure = SyncOpenFailure::kCannotOpen;
    return res;
  }
  fdCloser pc{static_cast<int>(pathfd)};
  struct stat st {};
  if (::fstat(static_cast<int>(pathfd), &st) != 0 || !S_ISREG(st.st_mode)) return res;
  if (excludedPath(clean, st)) return res;
  long fd = openat2Beneath(homefd, clean, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    res.failure = errno == EACCES || errno == EPERM ? SyncOpenFailure::kCannotOpen
                                                    : SyncOpenFailure::kNotSyncable;
    return res;
  }
  struct stat now {};
  if (::fstat(static_cast<int>(fd), &now) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    ::close(static_cast<int>(fd));
    return res;
  }
  int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
  if (flags >= 0) (void)::fcntl(static_cast<int>(fd), F_SETFL, flags & ~O_NONBLOCK);
  res.fd = static_cast<int>(fd);
  return res;
}

base::Result<void> sendFile(int fd, base::Writer& w) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(base::ErrnoError("read"));
    if (n == 0) return {};
    TRY(w.Write(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
}

void dropSiteFolders(std::vector<syncFile>& files, const std::vector<std::string>& domains) {
  if (domains.empty()) return;
  std::erase_if(files, [&](const syncFile& f) {
    for (const std::string& d : domains) {
      std::string dir = "www/" + d;
      if (f.Path == dir || f.Path.starts_with(dir + "/")) return true;
    }
    return false;
  });
}

}  // namespace panel::migration
