/*
 * Deletes a path without following symbolic links or crossing into another mount. RemoveNoFollow
 * checks the path, opens its parent folder and then works through that handle: a single entry it
 * unlinks itself, while a recursive removal goes to RemoveTreeAt with the entry's device and the
 * mount points at or below it. RemoveTreeAt walks the tree, removes files as it meets them and
 * folders once they are emptied, and takes the top entry last.
 */
#include "internal/system/remove_tree.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/file.h"
#include "internal/sysinfo/walk.h"
#include "internal/system/dirfd.h"
#include "internal/system/system.h"

namespace panel::system {

using base::Err;
using base::ErrnoError;
using base::Result;

Result<void> RemoveTreeAt(int parent, const std::string& name, const std::string& shown, dev_t dev,
                          const std::set<std::string>& mounts) {
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Err(ErrnoError("stat " + shown));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Err(ErrnoError("remove " + shown));
    }
    return {};
  }
  if (st.st_dev != dev || mounts.contains(shown)) {
    return Err("{} is another file system mounted there; not removed", shown);
  }
  // O_NOFOLLOW makes this open fail if the folder was replaced by a link after the stat above.
  Fd top(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.ok()) return Err(ErrnoError("open " + shown));
  // The tree's owner decides its depth: the walk keeps a few descriptors at any depth, and
  // each folder goes once what it holds has gone. Everything beside an entry that cannot go
  // still goes; the first failure is the answer.
  Result<void> result;
  auto fail = [&](Result<void> r) {
    if (result) result = std::move(r);
  };
  auto removeAt = [&](const sysinfo::WalkEntry& e, int flags) {
    if (::unlinkat(e.Dir, e.Name.c_str(), flags) != 0 && errno != ENOENT)
      fail(Err(ErrnoError("remove " + shown + "/" + std::string(e.Rel))));
  };
  sysinfo::WalkResult walked = sysinfo::WalkTree(
      top.get(), {},
      [&](const sysinfo::WalkEntry& e) {
        if (!S_ISDIR(e.St.st_mode)) {
          removeAt(e, 0);
          return sysinfo::Visit::Next;
        }
        // This matches an entry of mounts only when shown is spelled as the mount table spells it,
        // absolute and without a trailing slash: shown "/srv/a" with Rel "x/y" gives "/srv/a/x/y".
        std::string path = shown + "/" + std::string(e.Rel);
        if (e.St.st_dev != dev || mounts.contains(path)) {
          fail(Err("{} is another file system mounted there; not removed", path));
          return sysinfo::Visit::Skip;
        }
        return sysinfo::Visit::Next;
      },
      [&](const sysinfo::WalkEntry& e) { removeAt(e, AT_REMOVEDIR); });
  // After a failure the top folder may still hold something, so the first error is returned rather
  // than a less telling "not empty" from the final unlinkat.
  if (!result) return result;
  if (walked.End == sysinfo::WalkEnd::Changed)
    return Err("remove {}: the folder was moved while it was removed", shown);
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Err(ErrnoError("remove " + shown));
  }
  return {};
}

Result<void> RemoveNoFollow(const std::string& path, bool recursive) {
  if (!path.starts_with('/')) return Err("remove {}: not an absolute path", path);
  std::string clean = base::CleanPath(path);
  size_t slash = clean.rfind('/');
  // "/srv/a" splits into "/srv" and "a"; "/a" has its only slash at 0 and splits into "/" and "a";
  // "/" leaves an empty leaf and is refused.
  std::string dir = slash == 0 ? "/" : clean.substr(0, slash), leaf = clean.substr(slash + 1);
  if (leaf.empty()) return Err("remove {}: refusing the file system root", path);
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  // O_NOFOLLOW would cover only the last component; this flag refuses a link in any component of
  // dir, with ELOOP.
  how.resolve = RESOLVE_NO_SYMLINKS;
  int parent = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how));
  if (parent < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return Err("remove {}: a symbolic link on the way", clean);
    return Err(ErrnoError("open " + dir));
  }
  struct stat up, st;
  Result<void> result;
  if (::fstat(parent, &up) != 0) {
    result = Err(ErrnoError("stat " + dir));
  } else if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) result = Err(ErrnoError("stat " + clean));
  } else if (S_ISDIR(st.st_mode) && st.st_dev != up.st_dev) {
    result = Err("{} is a mount point; not removed", clean);
  } else if (recursive) {
    // The set also holds clean itself when that is a bind mount on the parent's device, which the
    // device comparison above cannot see.
    std::vector<std::string> inside = MountsUnder(clean);
    result = RemoveTreeAt(parent, leaf, clean, st.st_dev, {inside.begin(), inside.end()});
  } else if (S_ISDIR(st.st_mode) && !MountsUnder(clean).empty()) {
    result = Err("{} is a mount point; not removed", clean);
  } else if (::unlinkat(parent, leaf.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
             errno != ENOENT) {
    result = Err(ErrnoError("remove " + clean));
  }
  ::close(parent);
  return result;
}

}  // namespace panel::system
