/*
 * Keeps records as TOML files under a state directory, one subdirectory per kind, and saves the
 * previous text of a record under a backup directory before it is replaced or deleted. Changes run
 * under a mutex and a file lock, so threads and processes take turns; reads take neither. After
 * each attempted change a per-kind counter goes up, which lets caches of decoded records notice it
 * without comparing files. Names are checked before they are used in a path.
 */
#include "internal/state/state.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/time.h"

namespace panel::state {
namespace {

// Applies to each record separately, as every record has its own backup directory.
constexpr int kVersionsKept = 10;
constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0600;

bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isNameChar(char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; }

// A kind or record name: a letter or digit, then letters, digits, dots, underscores and
// hyphens (so never "." or ".." and never a slash). Names become path components, so this rule is
// what keeps every record inside its kind directory.
base::Result<void> validName(std::string_view name) {
  // The test on the first character rules out names such as ".lock" or "..", which isNameChar
  // alone would let through.
  bool ok =
      !name.empty() && isAlnum(name.front()) && std::all_of(name.begin(), name.end(), isNameChar);
  if (!ok) return base::Err("invalid name {}", base::Quote(name));
  return {};
}

struct DirEntry {
  std::string name;
  bool isDir;
};

// Entries come in whatever order the file system gives, so callers sort where order matters.
base::Result<std::vector<DirEntry>> readDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Err(base::ErrnoError(fmt::format("open {}", dir)));
  std::vector<DirEntry> entries;
  // readdir returns null both at the end and on error, and only errno tells them apart. It is
  // cleared here and after each entry, since fstatat may have set it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the type. The lookup does not follow links, so a link to a
    // directory counts as no directory, as it does when the type is known.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isDir});
    errno = 0;
  }
  // Saved first because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Err(base::ErrnoError(fmt::format("readdirent {}", dir), err));
  return entries;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The snapshot name of the current local time: 20261214T022345.123456. Stamps sort in time
// order as text, which is what pruneVersions relies on.
std::string stampNow() {
  base::Time::Civil c = base::Time::Now().ToCivil();
  // Nanoseconds are cut to microseconds: 123456789 becomes 123456. The fixed widths with leading
  // zeros are what make text order match time order.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:06}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.nanosecond / 1000);
}

// Keeps the newest `keep` versions (*.toml) in dir, removing the oldest first.
base::Result<void> pruneVersions(const std::string& dir, int keep) {
  std::vector<DirEntry> entries = TRY(readDir(dir));
  std::vector<std::string> versions;
  for (DirEntry& e : entries) {
    if (!e.isDir && endsWith(e.name, ".toml")) versions.push_back(std::move(e.name));
  }
  if (static_cast<int>(versions.size()) <= keep) return {};
  std::sort(versions.begin(), versions.end());
  // With 11 versions and keep at 10, drop is 1 and only the first, oldest name goes.
  size_t drop = versions.size() - static_cast<size_t>(keep);
  for (size_t i = 0; i < drop; i++) {
    std::string path = dir + "/" + versions[i];
    if (::unlink(path.c_str()) != 0)
      return base::Err(base::ErrnoError(fmt::format("remove {}", path)));
  }
  return {};
}

}  // namespace

Store::Store(std::string stateDir, std::string backupDir, int lockFd)
    : stateDir(std::move(stateDir)), backupDir(std::move(backupDir)), lock(lockFd) {}

// Closing the descriptor also gives up the file lock if it is held.
Store::~Store() { ::close(lock); }

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& root) {
  // As with Go's filepath.Join, an empty root keeps the store relative instead of moving it to /.
  std::string prefix = root.empty() ? "" : root + "/";
  std::string stateDir = prefix + "state";
  std::string backupDir = prefix + "var/backup/state";
  TRY(base::MkdirAll(stateDir, kDirMode));
  TRY(base::MkdirAll(backupDir, kDirMode));
  // Directories made by an older install or under another umask get the mode they must have.
  base::Ignore(base::Chmod(stateDir, kDirMode));
  // A failed chmod is ignored, so a directory whose mode cannot be changed does not keep the store
  // from opening.
  base::Ignore(base::Chmod(backupDir, kDirMode));
  std::string lockPath = stateDir + "/.lock";
  // The descriptor stays open for the life of the store and is closed by its destructor. O_CLOEXEC
  // keeps programs started later from inheriting it, and with it the lock.
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return base::Err(base::ErrnoError(fmt::format("open {}", lockPath)));
  return std::unique_ptr<Store>(new Store(std::move(stateDir), std::move(backupDir), fd));
}

std::string Store::recordPath(std::string_view kind, std::string_view name) const {
  return fmt::format("{}/{}/{}.toml", stateDir, kind, name);
}

base::Result<void> Store::lockFile() {
  // A signal can interrupt the wait for another process, so EINTR simply tries again.
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) return base::Err(base::ErrnoError(fmt::format("flock {}/.lock", stateDir)));
  }
  return {};
}

void Store::unlockFile() { ::flock(lock, LOCK_UN); }

template <class F>
base::Result<void> Store::withLock(F&& fn) {
  // Both locks are needed: flock belongs to the open file, so threads sharing this descriptor
  // would not exclude each other, and the mutex means nothing to other processes. A failure of fn
  // is returned only after the file lock is released.
  std::scoped_lock guard(mu);
  TRY(lockFile());
  base::Result<void> result = fn();
  unlockFile();
  return result;
}

// An invalid name answers false instead of an error. The answer may be out of date at once, as no
// lock is held.
bool Store::Exists(std::string_view kind, std::string_view name) const {
  if (!validName(kind) || !validName(name)) return false;
  struct stat st;
  return ::stat(recordPath(kind, name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

base::Result<std::vector<std::string>> Store::List(std::string_view kind) const {
  TRY(validName(kind));
  auto entries = readDir(fmt::format("{}/{}", stateDir, kind));
  if (!entries) {
    // A kind without a directory has had no record saved yet, so it lists as empty.
    if (base::IsNotExist(entries.error())) return std::vector<std::string>{};
    return base::Err(entries.error());
  }
  std::vector<std::string> names;
  for (const DirEntry& e : *entries) {
    // Leaves out hidden files and anything not ending in ".toml", so that "a.toml" is listed as
    // "a" and unrelated files never appear as records.
    if (e.isDir || e.name.front() == '.' || !endsWith(e.name, ".toml")) continue;
    names.push_back(e.name.substr(0, e.name.size() - 5));
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::string> Store::LoadText(std::string_view kind, std::string_view name) const {
  TRY(validName(kind));
  TRY(validName(name));
  return base::ReadFile(recordPath(kind, name));
}

base::Result<void> Store::SaveText(std::string_view kind, std::string_view name,
                                   std::string_view text) {
  TRY(validName(kind));
  TRY(validName(name));
  base::Result<void> done = withLock([&] { return writeAtomic(kind, name, text); });
  // Counted after the write and even when it failed, since a failure may come after part of the
  // work. A needless count costs a reader one more look, while a missed one could leave it with
  // old data.
  countWrite(kind);
  return done;
}

Store::FileStamp Store::KindStamp(std::string_view kind) const {
  if (!validName(kind)) return {};
  return base::StampOf(fmt::format("{}/{}", stateDir, kind));
}

Store::FileStamp Store::RecordStamp(std::string_view kind, std::string_view name) const {
  if (!validName(kind) || !validName(name)) return {};
  return base::StampOf(recordPath(kind, name));
}

base::Error Store::MissingRecord(std::string_view kind, std::string_view name) const {
  // Builds the error that opening an absent file would give, so callers can test it with
  // IsNotExist without touching the disk.
  return base::ErrnoError(fmt::format("open {}", recordPath(kind, name)), ENOENT);
}

uint64_t Store::Writes(std::string_view kind) const {
  // Has its own mutex, so reading the count does not wait for a write that holds mu during disk
  // work.
  std::scoped_lock guard(writesMu);
  auto it = writes.find(kind);
  return it == writes.end() ? 0 : it->second;
}

void Store::countWrite(std::string_view kind) {
  std::scoped_lock guard(writesMu);
  auto it = writes.find(kind);
  if (it == writes.end()) it = writes.emplace(std::string(kind), 0).first;
  ++it->second;
}

base::Result<void> Store::writeAtomic(std::string_view kind, std::string_view name,
                                      std::string_view text) {
  TRY(base::MkdirAll(fmt::format("{}/{}", stateDir, kind), kDirMode));
  std::string path = recordPath(kind, name);
  // Must come before the replacement: if the old text cannot be saved, the write stops and the
  // record stays as it was. Both callers of snapshot hold the lock, so the text copied is the text
  // being replaced.
  TRY(snapshot(kind, name, path));
  return base::WriteFileAtomic(path, text, kFileMode);
}

base::Result<void> Store::snapshot(std::string_view kind, std::string_view name,
                                   const std::string& path) {
  auto current = base::ReadFile(path);
  if (!current) {
    if (base::IsNotExist(current.error())) return {};  // the first write of a record
    return base::Err(current.error());
  }
  // Versions of one record lie together, for example
  // var/backup/state/sites/a/20261214T022345.123456.toml.
  std::string dir = fmt::format("{}/{}/{}", backupDir, kind, name);
  TRY(base::MkdirAll(dir, kDirMode));
  TRY(base::WriteFileAtomic(fmt::format("{}/{}.toml", dir, stampNow()), *current, kFileMode));
  // Pruned after the new version is written, so that one counts among those kept.
  return pruneVersions(dir, kVersionsKept);
}

base::Result<void> Store::Delete(std::string_view kind, std::string_view name) {
  TRY(validName(kind));
  TRY(validName(name));
  base::Result<void> done = withLock([&]() -> base::Result<void> {
    std::string path = recordPath(kind, name);
    TRY(snapshot(kind, name, path));
    // A record that is already gone is no error, so deleting twice succeeds. The saved versions
    // stay in the backup directory.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Err(base::ErrnoError(fmt::format("remove {}", path)));
    }
    return {};
  });
  countWrite(kind);
  return done;
}

}  // namespace panel::state
