#include "internal/backup/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/sysinfo/walk.h"
#include "internal/system/remove_tree.h"

namespace panel::backup {

namespace {

constexpr std::array<std::string_view, 14> kPrefixes = {
    "panelfull-",    "panelfullrestore-", "panelbak-",    "panelsys-", "panelsysrestore-",
    "panelrestore-", "panelsrv-",         "panelpg-",     "migstage-", "panels3-",
    "panelrc-",      "panelrclone-",      "panelremote-", "panelnfs-"};

// A home where the accounts' homes lie by default: its owners' scratch area is swept.
constexpr std::string_view kDefaultHome = "/home/account";

// The registered prefix name begins with; empty when none.
std::string_view prefixOf(std::string_view name) {
  for (std::string_view p : kPrefixes)
    if (name.starts_with(p)) return p;
  return {};
}

bool registered(std::string_view name) { return !prefixOf(name).empty(); }

std::string randomDecimal() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::to_string(gen() % 10'000'000'000ULL);
}

// The start time of the process (clock ticks since boot, /proc/<pid>/stat's 22nd field); 0
// when it does not run.
uint64_t processStart(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');  // the command name may hold blanks and parentheses
  if (paren == std::string::npos) return 0;
  std::istringstream rest(text.substr(paren + 1));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  return 0;
}

// The process-id name space this process sees, by its inode: a process id means something only
// inside it, and scratch areas (/tmp) are shared by processes of several (containers, sandboxes).
uint64_t pidNamespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// The part of a scratch name that names its creator: "<pid>.<start>.<pid name space>.".
std::string creatorTag() {
  return fmt::format("{}.{}.{}.", ::getpid(), processStart(::getpid()), pidNamespace());
}

// Whether the scratch entry name (its prefix removed) names a creator that no longer runs;
// false for a name without a creator, or with one of another process-id name space, which only
// its age can make stale.
bool creatorGone(std::string_view rest) {
  std::vector<std::string> parts;
  for (size_t at = 0; parts.size() < 3;) {
    size_t dot = rest.find('.', at);
    if (dot == std::string_view::npos) return false;
    parts.emplace_back(rest.substr(at, dot - at));
    at = dot + 1;
  }
  for (const std::string& p : parts)
    if (p.empty() || p.size() > 20 || p.find_first_not_of("0123456789") != std::string::npos)
      return false;
  if (parts[0].size() > 9 || std::strtoull(parts[2].c_str(), nullptr, 10) != pidNamespace())
    return false;
  return processStart(static_cast<pid_t>(std::stol(parts[0]))) !=
         std::strtoull(parts[1].c_str(), nullptr, 10);
}

// A new directory below root named prefix, its creator and a random number, private to the panel.
base::Result<std::string> freshDirIn(const std::string& root, std::string_view prefix) {
  for (;;) {
    std::string path = root + "/" + std::string(prefix) + creatorTag() + randomDecimal();
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return base::Err(base::ErrnoError("mkdir " + path));
  }
}

// The names in the directory handle dir, "." and ".." left out; none when it cannot be read.
std::optional<std::vector<std::string>> listAt(int dir) {
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  bool failed = errno != 0;
  ::closedir(d);
  if (failed) return std::nullopt;
  return names;
}

// The newest modification below the directory handle dir, or none on any error. A stage may
// hold what an account's archive made, as deep as it was made: the walk keeps a few
// descriptors at any depth.
std::optional<std::time_t> newestBelow(int dir, std::time_t newest) {
  sysinfo::WalkResult res =
      sysinfo::WalkTree(dir, {.StopOnError = true}, [&](const sysinfo::WalkEntry& e) {
        newest = std::max(newest, e.St.st_mtime);
        return sysinfo::Visit::Next;
      });
  if (!res.complete()) return std::nullopt;
  return newest;
}

// Removes name below the directory handle dir with everything under it, staying on the file
// system dev; false when anything stays.
bool removeTreeAt(int dir, const std::string& name, dev_t dev) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != dev) return false;
  return static_cast<bool>(system::RemoveTreeAt(dir, name, name, dev, {}));
}

}  // namespace

std::span<const std::string_view> stagePrefixes() { return kPrefixes; }

std::string stageRoot() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

base::Result<std::string> stageDir(std::string_view prefix) {
  if (!registered(prefix))
    return base::Err("staging prefix {} is not registered in stagePrefixes", base::Quote(prefix));
  return freshDirIn(stageRoot(), prefix);
}

base::Result<std::string> stageDirIn(const std::string& root, std::string_view prefix) {
  if (!registered(prefix))
    return base::Err("staging prefix {} is not registered in stagePrefixes", base::Quote(prefix));
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Err(base::ErrnoError("mkdir " + root));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return base::Err(base::ErrnoError("stat " + root));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return base::Err("{} is not a private directory of the panel's", root);
  return freshDirIn(root, prefix);
}

std::string ownerStageRoot(std::string_view home) {
  std::string h = base::CleanPath(std::string(home));
  size_t slash = h.rfind('/');
  std::string parent = slash == std::string::npos || slash == 0 ? "" : h.substr(0, slash);
  return parent + "/.panelstage";
}

base::Result<StagedFile> stageFile(std::string_view pattern) {
  if (!registered(pattern))
    return base::Err("staging pattern {} is not registered in stagePrefixes", base::Quote(pattern));
  size_t star = pattern.rfind('*');
  for (;;) {
    std::string name = star == std::string_view::npos
                           ? std::string(pattern) + creatorTag() + randomDecimal()
                           : std::string(pattern.substr(0, star)) + creatorTag() + randomDecimal() +
                                 std::string(pattern.substr(star + 1));
    std::string path = stageRoot() + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return StagedFile{.Path = path, .Fd = fd};
    if (errno != EEXIST) return base::Err(base::ErrnoError("open " + path));
  }
}

std::time_t newestMod(const std::string& path) {
  std::time_t now = std::time(nullptr);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return now;
  if (!S_ISDIR(st.st_mode)) return st.st_mtime;
  int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return now;
  auto newest = newestBelow(dir, st.st_mtime);
  ::close(dir);
  return newest.value_or(now);
}

int sweepStaleStaging(const std::string& dir, std::time_t now, std::chrono::seconds maxAge) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat root {};
  auto names = listAt(fd);
  int removed = 0;
  if (names && ::fstat(fd, &root) == 0) {
    for (const std::string& n : *names) {
      if (!registered(n)) continue;
      struct stat st {};
      if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (st.st_uid != ::geteuid() || st.st_dev != root.st_dev) continue;
      if (!creatorGone(std::string_view(n).substr(prefixOf(n).size())) &&
          now - newestMod(dir + "/" + n) < maxAge.count())
        continue;
      if (removeTreeAt(fd, n, root.st_dev)) removed++;
    }
  }
  ::close(fd);
  return removed;
}

void stageSweepLoop(std::chrono::seconds period, std::stop_token stop) {
  std::mutex mu;  // guards nothing; the wait below needs one
  std::condition_variable_any cv;
  for (;;) {
    int n =
        sweepStaleStaging(stageRoot(), std::time(nullptr), std::chrono::hours(24)) +
        sweepStaleStaging(ownerStageRoot(kDefaultHome), std::time(nullptr), std::chrono::hours(24));
    if (n > 0)
      base::Logf(
          "staging: removed {} leftover scratch entries from interrupted backup/restore runs", n);
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, stop, period, [] { return false; }) || stop.stop_requested()) return;
  }
}

}  // namespace panel::backup
