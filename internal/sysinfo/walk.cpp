/*
 * Walks a directory tree with an explicit stack instead of recursion, so depth costs memory but
 * neither call stack nor descriptors. The cursor is the position on disk and the stack holds the
 * names still to visit at each level; they must move together, a push after each successful Down
 * and an Up after each pop. One string carries the relative path and is cut back to the length
 * stored in each frame.
 */
#include "internal/sysinfo/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace panel::sysinfo {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Resets the variable to -1, so closing twice does nothing and a closed number, which the system
// may reuse, is not closed again.
void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The names in the folder open as dir, sorted, at most limit of them (0: all); false when it
// cannot be read. The listing runs on a descriptor of its own, closed before the return.
bool listNames(int dir, size_t limit, std::vector<std::string>& out) {
  // A new open of "." has its own read position; a duplicate of dir would share it, and a second
  // listing could start at the end. From fdopendir on, closedir closes this descriptor.
  int own = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    ::close(own);
    return false;
  }
  bool ok = true;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it
    // must be cleared first.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
    // The names kept are the first the file system returned, not the first in byte order, since
    // sorting comes afterwards.
    if (limit != 0 && out.size() >= limit) break;
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return ok;
}

}  // namespace

DirCursor::DirCursor(int fd) {
  start = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  struct stat st {};
  if (start < 0 || ::fstat(start, &st) != 0 || !S_ISDIR(st.st_mode)) {
    closeFD(start);
    return;
  }
  startDev = st.st_dev;
  startIno = st.st_ino;
  // A second duplicate, because Down closes cur when it moves on, while start must stay open for
  // the way back.
  cur = ::fcntl(start, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) closeFD(start);
}

DirCursor::~DirCursor() {
  closeFD(cur);
  closeFD(start);
}

bool DirCursor::is(int fd, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

int DirCursor::Down(const std::string& name, const struct stat* seen) {
  if (cur < 0) return EBADF;
  int sub = ::openat(cur, name.c_str(), kDirFlags);
  if (sub < 0) return errno;
  struct stat st {};
  if (::fstat(sub, &st) != 0) {
    int err = errno;
    ::close(sub);
    return err;
  }
  // Compares the opened folder with the one the caller examined: between the stat and the open,
  // another folder could have taken the same name.
  if (seen != nullptr && (st.st_dev != seen->st_dev || st.st_ino != seen->st_ino)) {
    ::close(sub);
    return ENOENT;
  }
  ::close(cur);
  // The position changes only here, after every check has passed, so a failure leaves the cursor
  // in place.
  cur = sub;
  path.push_back({name, st.st_dev, st.st_ino});
  return 0;
}

bool DirCursor::Up() {
  if (cur < 0 || path.empty()) return false;
  // The expected parent is the second last level, or the start when the cursor is one level down.
  dev_t dev = path.size() >= 2 ? path[path.size() - 2].dev : startDev;
  ino_t ino = path.size() >= 2 ? path[path.size() - 2].ino : startIno;
  int up = ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (up >= 0 && !is(up, dev, ino)) closeFD(up);
  if (up < 0) {
    // Moved (or its ".." is not searchable): down again from the start, checking each level.
    up = ::fcntl(start, F_DUPFD_CLOEXEC, 0);
    // Stops one level short of the current folder: from a/b/c it reopens a, then b. One level
    // down, the loop does not run and the copy of start is the parent.
    for (size_t i = 0; up >= 0 && i + 1 < path.size(); ++i) {
      int next = ::openat(up, path[i].name.c_str(), kDirFlags);
      ::close(up);
      up = next;
      if (up >= 0 && !is(up, path[i].dev, path[i].ino)) closeFD(up);
    }
  }
  // Closed on both outcomes, so after a failure cur is -1 and ok() is false.
  closeFD(cur);
  if (up < 0) return false;
  cur = up;
  path.pop_back();
  return true;
}

WalkResult WalkTree(int fd, const WalkLimits& limits, const Visitor& visit,
                    const std::function<void(const WalkEntry&)>& leave) {
  WalkResult res;
  DirCursor at(fd);
  struct stat top {};
  if (!at.ok() || ::fstat(at.fd(), &top) != 0) {
    res.End = WalkEnd::Failed;
    return res;
  }
  auto deadline = std::chrono::steady_clock::now() + limits.MaxTime;
  bool timed = limits.MaxTime.count() > 0;
  // The entries of each open level, and where the walk is in them.
  struct Frame {
    std::string name;  // in the parent; empty for the start
    struct stat st {};
    std::vector<std::string> names;
    size_t next = 0;
    size_t relLen = 0;  // rel's length at this folder
  };
  std::vector<Frame> stack;
  std::string rel;
  // How many more names a listing may hold before the budget ends the walk anyway.
  auto room = [&]() -> size_t {
    if (limits.MaxEntries <= 0) return 0;
    // One name more than the budget allows, so that a cut listing still has a name left to end the
    // walk as Budget instead of looking finished. With 10 allowed and 4 seen that is 7. It also
    // keeps a spent budget from giving 0, which means no limit.
    return static_cast<size_t>(std::max<int64_t>(limits.MaxEntries - res.Entries, 0)) + 1;
  };
  stack.push_back({.name = {}, .st = top, .names = {}});
  if (!listNames(at.fd(), room(), stack.back().names)) {
    res.End = WalkEnd::Failed;
    return res;
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.names.size()) {
      // The start has no parent to return to and gets no leave call.
      if (stack.size() == 1) break;
      Frame done = std::move(f);
      stack.pop_back();
      // Must come before leave, which is handed the parent's descriptor and may remove the folder
      // through it.
      if (!at.Up()) {
        res.End = WalkEnd::Changed;
        return res;
      }
      // First the finished folder's own path for leave, then its parent's: "a/b", then "a".
      rel.resize(done.relLen);
      if (leave) leave({at.fd(), done.name, done.st, rel, stack.size()});
      rel.resize(stack.back().relLen);
      continue;
    }
    const std::string& name = f.names[f.next++];
    // Checked only when another name is waiting, so a tree of exactly MaxEntries entries ends as
    // Done.
    if ((limits.MaxEntries > 0 && res.Entries >= limits.MaxEntries) ||
        (timed && std::chrono::steady_clock::now() >= deadline)) {
      res.End = WalkEnd::Budget;
      return res;
    }
    ++res.Entries;
    struct stat st {};
    if (::fstatat(at.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      ++res.Errors;
      if (limits.StopOnError) {
        res.End = WalkEnd::Failed;
        return res;
      }
      continue;
    }
    // Skipped before the visit, so a mount point inside the tree is neither reported nor entered.
    if (limits.OneFileSystem && st.st_dev != top.st_dev) continue;
    size_t folderLen = f.relLen;
    rel.resize(folderLen);
    if (!rel.empty()) rel += '/';
    rel += name;
    Visit v = visit({at.fd(), name, st, rel, stack.size()});
    if (v == Visit::Stop) {
      res.End = WalkEnd::Stopped;
      return res;
    }
    if (!S_ISDIR(st.st_mode) || v == Visit::Skip) continue;
    std::string sub = name;  // f's storage may move when the stack grows
    if (int err = at.Down(sub, &st); err != 0) {
      // These mean the folder vanished or became a file or a link since the stat; that is no read
      // error.
      if (err != ENOENT && err != ENOTDIR && err != ELOOP) {
        ++res.Errors;
        if (limits.StopOnError) {
          res.End = WalkEnd::Failed;
          return res;
        }
      }
      // Down left the cursor at the parent, so leave gets the same Dir as after a normal visit.
      if (leave) leave({at.fd(), sub, st, rel, stack.size()});
      continue;
    }
    Frame next{.name = std::move(sub), .st = st, .names = {}, .relLen = rel.size()};
    // Unless StopOnError is set, the folder is still pushed with whatever names were read, so that
    // Up and leave follow as usual.
    if (!listNames(at.fd(), room(), next.names)) {
      ++res.Errors;
      if (limits.StopOnError) {
        res.End = WalkEnd::Failed;
        return res;
      }
    }
    stack.push_back(std::move(next));
  }
  return res;
}

}  // namespace panel::sysinfo
