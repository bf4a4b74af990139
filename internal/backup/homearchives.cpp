/*
 * Writes, lists, resolves, opens and deletes the backup archives in an account's ~/backups.
 * Lookups by name go through locate, which reduces the given text to its last element, checks it
 * and keeps the directory handle, so opening and deleting act in the directory that was checked.
 * Listings read the same directory through archivesAt, and the backup job fills an unnamed file
 * there and names it at the end. Archive references are split on colons and, depending on their
 * first word, lead to that lookup, to the upload area or to an absolute path.
 */
#include "internal/backup/homearchives.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/account/account.h"
#include "internal/backup/account.h"
#include "internal/backup/crypt.h"
#include "internal/backup/fdstream.h"
#include "internal/backup/scratch.h"
#include "internal/backup/stamp.h"
#include "internal/base/bytes.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/job/manager.h"

namespace panel::backup {

namespace {

using system::Fd;

constexpr char kBackupsDir[] = "backups";

// The archive entries of the directory handle dir.
std::vector<ArchiveEntry> archivesAt(int dir) {
  std::vector<ArchiveEntry> out;
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a copy and
  // dir stays the caller's. The copy shares its read position with dir, so a handle is good for
  // one listing; the callers open a fresh one each time.
  int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!d) {
    if (copy >= 0) ::close(copy);
    return out;
  }
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n == "." || n == ".." || !isBackupArchive(n)) continue;
    struct stat st {};
    if (::fstatat(dir, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({.Name = std::string(n),
                   .Size = st.st_size,
                   .ModTime = base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
  }
  ::closedir(d);
  return out;
}

// The home's backups directory as a handle; none when it is missing or not a real directory.
std::optional<Fd> openBackupsDir(const std::string& home) {
  auto root = system::OpenDir(home);
  if (!root) return std::nullopt;
  Fd dir(::openat(root->get(), kBackupsDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return std::nullopt;
  return dir;
}

void newestFirstByTime(std::vector<ArchiveEntry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const ArchiveEntry& a, const ArchiveEntry& b) { return b.ModTime < a.ModTime; });
}

// Whether id is a non-empty run of 0-9 and a-f.
bool lowerHex(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

std::string lastElement(std::string_view p) {
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool regularFileAt(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<ArchiveEntry> readArchiveDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return {};
  return archivesAt(fd.get());
}

// A checked archive with the handle of its directory. The handle is what later calls work from;
// path is the same place as text, for answers and messages.
struct HomeArchives::Located {
  Fd dir;
  std::string name;
  std::string path;
};

// Trims and cuts file before checking it: "../../etc/passwd" becomes "passwd", which isn't an
// archive name, and "../a.tar.gz" becomes "a.tar.gz", looked up in the account's own directory. An
// unknown account, a missing directory and anything but a regular file all give the same empty
// answer.
std::optional<HomeArchives::Located> HomeArchives::locate(std::string_view user,
                                                          std::string_view file) const {
  auto acct = deps.accounts.Get(user);
  if (!acct) return std::nullopt;
  std::string name = lastElement(base::TrimSpace(file));
  if (name.empty() || name == "." || name == ".." || !isBackupArchive(name)) return std::nullopt;
  std::string home = deps.accounts.OwnerHome(user);
  auto dir = openBackupsDir(home);
  if (!dir) return std::nullopt;
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return Located{.dir = std::move(*dir),
                 .name = name,
                 .path = base::CleanPath(home) + "/" + kBackupsDir + "/" + name};
}

std::optional<std::string> HomeArchives::backupPath(std::string_view user,
                                                    std::string_view file) const {
  auto at = locate(user, file);
  if (!at) return std::nullopt;
  return at->path;
}

std::optional<Fd> HomeArchives::openBackupFile(std::string_view user, std::string_view file) const {
  auto at = locate(user, file);
  if (!at) return std::nullopt;
  // The entry may have changed since locate: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a pipe
  // put there from blocking the open, and fstat checks the file actually opened.
  Fd fd(::openat(at->dir.get(), at->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fl = ::fcntl(fd.get(), F_GETFL);
  // The flag was only for the open; the caller gets an ordinary blocking descriptor.
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

std::string HomeArchives::deleteBackupFile(std::string_view user, std::string_view file) const {
  auto at = locate(user, file);
  if (!at) return "Invalid backup file.";
  if (::unlinkat(at->dir.get(), at->name.c_str(), 0) != 0)
    return "Could not delete: " + base::ErrnoError("remove " + at->path).message();
  return "";
}

std::vector<std::string> HomeArchives::accountUsernames() const {
  auto names = deps.accounts.Names();
  if (!names) return {};
  std::sort(names->begin(), names->end());
  return *names;
}

std::vector<BackupFileRow> HomeArchives::listAccountBackups(std::string_view user) const {
  if (!deps.accounts.Get(user)) return {};
  auto dir = openBackupsDir(deps.accounts.OwnerHome(user));
  if (!dir) return {};
  std::vector<ArchiveEntry> entries = archivesAt(dir->get());
  newestFirstByTime(entries);
  std::vector<BackupFileRow> rows;
  for (const ArchiveEntry& e : entries)
    rows.push_back({.Name = e.Name,
                    .Size = base::humanBytes(e.Size),
                    .Modified = e.ModTime.Local().Wall(),
                    .Encrypted = e.Name.ends_with(".enc")});
  return rows;
}

std::vector<AccountArchiveRow> HomeArchives::listAccountArchives(int limit) const {
  std::vector<std::pair<ArchiveEntry, std::string>> all;
  for (const std::string& user : accountUsernames()) {
    if (!deps.accounts.Get(user)) continue;
    auto dir = openBackupsDir(deps.accounts.OwnerHome(user));
    if (!dir) continue;
    for (ArchiveEntry& e : archivesAt(dir->get())) all.emplace_back(std::move(e), user);
  }
  // Stable, so archives of the same time stay in the sorted order of their owners.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return b.first.ModTime < a.first.ModTime; });
  // Cut after sorting, so the newest remain: 6 archives and a limit of 3 leave 3. A limit of 0 or
  // below, or one past the size, keeps the whole list.
  if (limit > 0 && static_cast<size_t>(limit) < all.size()) all.resize(limit);
  std::vector<AccountArchiveRow> rows;
  for (const auto& [e, owner] : all)
    rows.push_back({.Owner = owner,
                    .Name = e.Name,
                    .Size = base::humanBytes(e.Size),
                    .Modified = e.ModTime.Local().Wall(),
                    .Encrypted = e.Name.ends_with(".enc")});
  return rows;
}

// An unknown account is refused here, before a job exists; later failures, such as a backups entry
// that is a link, end the job with an error.
base::Result<std::string> HomeArchives::startAccountBackup(std::string_view user,
                                                           std::string_view passphrase) {
  auto acct = deps.accounts.Get(user);
  if (!acct) return base::Err("No such account.");
  bool encrypted = !base::TrimSpace(passphrase).empty();
  // Taken when the job is requested, so the name tells the start and not the end.
  std::string stamp = stampOf(deps.now().Local());
  std::string stem = fmt::format("account-{}-{}", user, stamp);
  std::string ext = encrypted ? ".tar.gz.enc" : ".tar.gz";
  std::string home = deps.accounts.OwnerHome(user);
  Stager& stager = deps.stager;
  // The job may outlive this call, so the account, the names and the passphrase are copied in;
  // only the stager is held by reference and must outlive the job.
  auto work = [&stager, acct = *acct, home, stem, ext,
               pass = std::string(passphrase)](job::Job& log) -> base::Result<void> {
    // A UID of 0 or below becomes -1, which skips the change of owner below.
    int64_t uid = acct.UID > 0 ? acct.UID : -1;
    Fd root = TRY(system::OpenDir(home));
    Fd dir = TRY(system::OpenBelow(root.get(), kBackupsDir, true, 0750,
                                   "~/" + std::string(kBackupsDir), uid, acct.GID));
    // The archive has no name until it is whole: a backup cut short (a killed panel) leaves
    // nothing in ~/backups that looks like an archive.
    UnnamedFile out = TRY_WRAP(UnnamedFile::In(dir.get(), 0600), "create in ~/backups");
    FdWriter sink(out.fd());
    TRY(writeArchive(sink, pass,
                     [&](base::Writer& w) { return stager.backupAccount(acct.Username, w, log); }));
    // Set through the descriptor while the file still has no name, so the archive appears in the
    // directory already owned by the account and with mode 0600.
    if (uid > 0 &&
        (::fchown(out.fd(), static_cast<uid_t>(uid), static_cast<gid_t>(acct.GID)) != 0 ||
         ::fchmod(out.fd(), 0600) != 0))
      return base::Err(base::ErrnoError("chown ~/backups/" + stem + ext));
    // A second backup within the same second takes the next free name instead of the first's.
    std::string name;
    // Tries the plain name, then the stem with "-2", "-3" and so on up to "-1000". A taken name
    // makes Publish fail, which moves the loop on; another error ends the job at once.
    for (int n = 1;; ++n) {
      name = n == 1 ? stem + ext : fmt::format("{}-{}{}", stem, n, ext);
      auto published = out.Publish(name);
      if (published) break;
      if (!base::IsExist(published.error()) || n >= 1000)
        return base::Err(published.error().Wrap("~/backups"));
    }
    std::string path = base::CleanPath(home) + "/" + kBackupsDir + "/" + name;
    log.Printf("==> saved: {}", path);
    return {};
  };
  auto j = deps.jobs.StartOwned("Backup account " + std::string(user), user, std::move(work));
  return j->ID;
}

std::optional<std::string> HomeArchives::resolveStoredRef(std::string_view user,
                                                          std::string_view file,
                                                          std::string_view owner,
                                                          bool allowAll) const {
  if (!allowAll && user != owner) return std::nullopt;
  return backupPath(user, file);
}

std::optional<std::string> HomeArchives::resolveArchiveRef(std::string_view ref,
                                                           std::string_view owner,
                                                           bool allowAll) const {
  // At most two colons split, so the last part may hold colons itself: "stored:alice:a:b.tar.gz"
  // gives "stored", "alice" and "a:b.tar.gz".
  std::vector<std::string_view> parts;
  std::string_view rest = ref;
  while (parts.size() < 2) {
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) break;
    parts.push_back(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  parts.push_back(rest);
  if (parts.size() == 3 && parts[0] == "stored")
    return resolveStoredRef(parts[1], parts[2], owner, allowAll);
  if (parts.size() >= 2 && parts[0] == "upload") {
    // "../../x/0a1b" becomes "0a1b". As lowerHex lets neither a slash nor a dot through, the path
    // built below stays directly in uploadDir.
    std::string id = lastElement(parts[1]);
    if (!lowerHex(id) || deps.uploadDir.empty()) return std::nullopt;
    std::string path = deps.uploadDir + "/" + id + ".tar.gz";
    if (!regularFileAt(path)) return std::nullopt;
    // An account user names only the copies made for them.
    if (!allowAll && (owner.empty() || uploadOwner(deps.uploadDir, id) != owner))
      return std::nullopt;
    return path;
  }
  if (parts.size() >= 2 && parts[0] == "file") {
    if (!allowAll) return std::nullopt;
    // Cut from ref and not from parts, because a path with a colon has been split there. Cleaning
    // comes before the checks, so they see the same path that is returned.
    std::string path = base::CleanPath(ref.substr(std::string_view("file:").size()));
    if (!path.starts_with("/") || !isBackupArchive(lastElement(path)) || !regularFileAt(path))
      return std::nullopt;
    return path;
  }
  return std::nullopt;
}

}  // namespace panel::backup
