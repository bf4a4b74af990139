// The quarantine: a finding moves into the quarantine folder (its scan's folder, under its base
// name) and back, through directory handles that no link leads astray. A file of an account's
// scan is reached beneath the account's file root, read, removed and put back with the
// account's filesystem ids; one of an administrator's scan from "/" through no link at all, so
// a folder swapped for a link between the scan and the move never makes root move a file it
// was not shown.

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/antivirus/antivirus.h"
#include "internal/antivirus/fsids.h"
#include "internal/base/file.h"
#include "internal/system/dirfd.h"

namespace panel::antivirus {
namespace {

base::Result<Fd> openat2Fd(int base, const std::string& rel, uint64_t flags, uint64_t resolve,
                           std::string_view shown) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = resolve;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, base, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  if (fd < 0) {
    if (errno == EXDEV) return base::Err("{}: outside the account's files", shown);
    if (errno == ELOOP) return base::Err("{}: a link is on the way", shown);
    return base::Err(base::ErrnoError("open " + std::string(shown)));
  }
  return Fd(static_cast<int>(fd));
}

std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  return ::syscall(SYS_renameat2, fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) ==
         0;
}

base::Result<void> copyFd(int in, int out, std::string_view shown) {
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(base::ErrnoError("read " + std::string(shown)));
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Err(base::ErrnoError("write " + std::string(shown)));
      off += w;
    }
  }
  if (::fsync(out) != 0) return base::Err(base::ErrnoError("sync " + std::string(shown)));
  return {};
}

// A regular file name of dir (never a link, pipe or device), open for reading.
base::Result<Fd> openRegular(int dir, const std::string& name, std::string_view shown) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + std::string(shown)));
  Fd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return base::Err("{}: not a regular file", shown);
  return f;
}

// Moves name of from (a regular file) to a new entry to of into, keeping its mode and owner.
// srcIds read and remove the source, dstIds create the target (root's where null). Between
// root's own folders a rename does it when both lie on one file system; with an account's ids
// on either side it is always a copy made with those ids and the source then removed with its
// ids, so that the kernel refuses what the account could not do itself (a rename as root passes
// over the account's rights: a root-owned folder inside its cage, a sticky folder).
base::Result<void> moveEntry(int from, const std::string& name, int into, const std::string& to,
                             std::string_view shown, const OwnerRoot* srcIds,
                             const OwnerRoot* dstIds) {
  struct stat st {};
  if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Err(base::ErrnoError("stat " + std::string(shown)));
  if (!S_ISREG(st.st_mode)) return base::Err("{}: not a regular file", shown);
  if (!srcIds && !dstIds) {
    if (renameNoReplace(from, name, into, to)) return {};
    if (errno == EEXIST) return base::Err("{}: the target exists", shown);
    if (errno != EXDEV) return base::Err(base::ErrnoError("rename " + std::string(shown)));
  }
  Fd in;
  {
    AsOwner as(srcIds ? srcIds->UID : -1, srcIds ? srcIds->GID : -1);
    in = TRY(openRegular(from, name, shown));
  }
  // The mode and owner of the file opened, whatever the name held before.
  if (::fstat(in.get(), &st) != 0) return base::Err(base::ErrnoError("stat " + std::string(shown)));
  mode_t mode = st.st_mode & 0777;
  Fd out;
  {
    AsOwner as(dstIds ? dstIds->UID : -1, dstIds ? dstIds->GID : -1);
    int fd = ::openat(into, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode);
    if (fd < 0 && errno == EEXIST) return base::Err("{}: the target exists", shown);
    if (fd < 0) return base::Err(base::ErrnoError("create " + to));
    out = Fd(fd);
  }
  auto copied = copyFd(in.get(), out.get(), shown);
  if (copied && ::fchmod(out.get(), mode) != 0) copied = base::Err(base::ErrnoError("chmod " + to));
  if (copied && !dstIds && ::fchown(out.get(), st.st_uid, st.st_gid) != 0)
    copied = base::Err(base::ErrnoError("chown " + to));
  if (!copied) {
    AsOwner undo(dstIds ? dstIds->UID : -1, dstIds ? dstIds->GID : -1);
    ::unlinkat(into, to.c_str(), 0);
    return copied;
  }
  int removed, err;
  {
    AsOwner as(srcIds ? srcIds->UID : -1, srcIds ? srcIds->GID : -1);
    removed = ::unlinkat(from, name.c_str(), 0);
    err = errno;
  }
  if (removed != 0) {
    AsOwner undo(dstIds ? dstIds->UID : -1, dstIds ? dstIds->GID : -1);
    ::unlinkat(into, to.c_str(), 0);
    return base::Err(base::ErrnoError("remove " + std::string(shown), err));
  }
  return {};
}

}  // namespace

base::Result<Fd> beneath(const OwnerRoot& root, std::string_view path) {
  std::string p = base::CleanPath(path);
  if (!system::LexicallyWithin(root.Dir, p))
    return base::Err("{}: outside the account's files", path);
  std::string rel = p.size() > root.Dir.size() ? p.substr(root.Dir.size() + 1) : "";
  if (root.Dir == "/") rel = p.substr(1);
  Fd dir = TRY(system::OpenDir(root.Dir));
  AsOwner as(root.UID, root.GID);
  return openat2Fd(dir.get(), rel, O_PATH | O_NOFOLLOW,
                   RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, path);
}

base::Result<Fd> openNoLinks(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path));
  return Fd(fd);
}

base::Result<Fd> openDirSafely(const OwnerRoot* root, const std::string& dir) {
  if (root) {
    Fd at = TRY(beneath(*root, dir));
    AsOwner as(root->UID, root->GID);
    return openat2Fd(at.get(), "", O_RDONLY | O_DIRECTORY, RESOLVE_NO_SYMLINKS, dir);
  }
  Fd top = TRY(system::OpenDir("/"));
  std::string rel = base::CleanPath(dir).substr(1);
  return openat2Fd(top.get(), rel, O_RDONLY | O_DIRECTORY,
                   RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS, dir);
}

base::Result<void> Manager::QuarantineFinding(std::string_view id, std::string_view file) {
  std::string owner;
  {
    std::scoped_lock lock(scanMu);
    loadLocked();
    auto it = scans.find(id);
    bool has = it != scans.end() &&
               std::any_of(it->second.Findings.begin(), it->second.Findings.end(),
                           [&](const Finding& f) { return f.File == file; });
    if (!has) return base::Err("not found");
    owner = it->second.Owner;
  }
  std::string path(file);
  if (!Quarantinable(path) || path.empty() || path.front() != '/')
    return base::Err("refusing to quarantine a system/log path: {}", path);
  auto root = TRY(rootFor(owner));
  std::string qdir = QuarantineDir() + "/" + std::string(id);
  TRY(base::MkdirAll(qdir, 0700));
  Fd into = TRY(system::OpenDir(qdir));
  auto [dir, name] = splitPath(base::CleanPath(path));
  Fd from = TRY(openDirSafely(root ? &*root : nullptr, dir));
  // Two findings of one base name keep apart: the second gets the first free ".N".
  std::string target;
  for (int n = 0;; ++n) {
    target = n == 0 ? name : name + "." + std::to_string(n);
    struct stat st {};
    if (::fstatat(into.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
  }
  TRY(moveEntry(from.get(), name, into.get(), target, path, root ? &*root : nullptr, nullptr));
  {
    std::scoped_lock lock(scanMu);
    auto it = scans.find(id);
    if (it != scans.end()) {
      for (Finding& f : it->second.Findings) {
        if (f.File != file) continue;
        f.Quarantined = true;
        f.QPath = qdir + "/" + target;
      }
    }
  }
  persist(std::string(id));
  return {};
}

base::Result<void> Manager::RestoreFinding(std::string_view id, std::string_view file) {
  std::string owner, qpath;
  {
    std::scoped_lock lock(scanMu);
    loadLocked();
    auto it = scans.find(id);
    const Finding* hit = nullptr;
    if (it != scans.end()) {
      for (const Finding& f : it->second.Findings) {
        if (f.File == file) {
          hit = &f;
          break;
        }
      }
    }
    if (!hit) return base::Err("not found");
    owner = it->second.Owner;
    qpath = hit->QPath;
  }
  std::string path = base::CleanPath(file);
  auto [dir, name] = splitPath(path);
  std::string qdir = QuarantineDir() + "/" + std::string(id);
  if (qpath.empty()) qpath = qdir + "/" + name;
  auto [qparent, qname] = splitPath(base::CleanPath(qpath));
  // Only a file of this scan's own quarantine folder is put back.
  if (qparent != base::CleanPath(qdir)) return base::Err("not found");
  auto root = TRY(rootFor(owner));
  Fd from = TRY(system::OpenDir(qdir));
  Fd into = TRY(openDirSafely(root ? &*root : nullptr, dir));
  TRY(moveEntry(from.get(), qname, into.get(), name, path, nullptr, root ? &*root : nullptr));
  {
    std::scoped_lock lock(scanMu);
    auto it = scans.find(id);
    if (it != scans.end()) {
      for (Finding& f : it->second.Findings) {
        if (f.File != file) continue;
        f.Quarantined = false;
        f.QPath.clear();
      }
    }
  }
  persist(std::string(id));
  return {};
}

}  // namespace panel::antivirus
