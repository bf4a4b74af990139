#include "internal/base/watch.h"

#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

namespace panel::base {
namespace {

// What can change what a stat of a followed path answers. A directory on the way is watched
// for names made, removed or renamed in it and for its children's attributes; the file reached
// for writes and attribute changes, through whichever of its names they come. Writes to other
// files of a directory on the way (a busy /tmp) are no concern and are not asked for. Links are
// never followed by a watch: the walk follows them itself and watches each step. A directory
// that is also a file reached gets both, as the masks add up.
constexpr uint32_t kDirMask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kFileMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// The events after which the path may lead somewhere else, so that its steps are walked again.
constexpr uint32_t kMoved = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                            IN_MOVE_SELF | IN_IGNORED;
// The entries of a directory reached and followed with them: every change of one. IN_MODIFY
// and IN_CLOSE_WRITE on a directory's watch tell of writes to its files.
constexpr uint32_t kEntriesMask =
    IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE;
// The name of a step that stands for every entry of its directory: no entry's name holds a '/'.
constexpr std::string_view kEntries = "/";
// As the kernel's own bound on symbolic links in one look-up.
constexpr int kMaxLinks = 40;

// The components of path in the order they are looked up, last first (a stack).
void pushComponents(std::string_view path, std::vector<std::string>& todo) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
}

std::string parentOf(const std::string& dir) {
  size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// Counted by a handler that runs in each child, registered at the first ask (before which no
// queue that needs it exists).
std::atomic<uint64_t> forks{0};

}  // namespace

uint64_t ForkCount() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
  return forks.load(std::memory_order_relaxed);
}

PathWatch::PathWatch() : forkSeen(ForkCount()) { fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }

PathWatch::~PathWatch() {
  if (fd >= 0) ::close(fd);
}

PathWatch& PathWatch::Process() {
  // Never destroyed: pages may ask while the process ends.
  static PathWatch* const shared = new PathWatch();
  return *shared;
}

bool PathWatch::ready() {
  if (uint64_t now = ForkCount(); now != forkSeen) {
    forkSeen = now;
    if (fd >= 0) ::close(fd);  // the child's descriptor; the parent's queue stays as it was
    fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    byWatch.clear();
    for (Id id = 0; id < followed.size(); ++id) {
      followed[id].steps.clear();
      followed[id].armed = false;
      changed(followed[id]);
      if (fd >= 0) arm(id);
    }
  }
  return fd >= 0;
}

PathWatch::Id PathWatch::Follow(const std::string& path, bool entries) {
  std::scoped_lock lock(mu);
  auto& paths = byPath[entries ? 1 : 0];
  if (auto it = paths.find(path); it != paths.end()) return it->second;
  Id id = followed.size();
  followed.push_back(Followed{
      .path = path, .entries = entries, .version = ++counter, .armed = false, .steps = {}});
  paths.emplace(path, id);
  if (ready()) arm(id);
  return id;
}

size_t PathWatch::Count() {
  std::scoped_lock lock(mu);
  return followed.size();
}

bool PathWatch::Following(Id id) {
  std::scoped_lock lock(mu);
  return ready() && followed.at(id).armed;
}

uint64_t PathWatch::Version(Id id) { return Version(std::span<const Id>(&id, 1)); }

uint64_t PathWatch::Version(std::span<const Id> ids) {
  const uint64_t asked = reads.Asked();
  std::scoped_lock lock(mu);
  bool live = ready();
  if (live) reads.Since(asked, [this] { drain(); });
  uint64_t v = 0;
  for (Id id : ids) v = std::max(v, versionOf(id, live));
  return v;
}

void PathWatch::Versions(std::span<const Id> ids, std::span<uint64_t> out) {
  const uint64_t asked = reads.Asked();
  std::scoped_lock lock(mu);
  bool live = ready();
  if (live) reads.Since(asked, [this] { drain(); });
  for (size_t i = 0; i < ids.size(); ++i) out[i] = versionOf(ids[i], live);
}

uint64_t PathWatch::versionOf(Id id, bool live) {
  Followed& f = followed.at(id);
  if (!live || !f.armed) {
    // Nothing tells what happened while the path was not followed.
    if (live) rearm(id);
    changed(f);
  }
  return f.version;
}

void PathWatch::changed(Followed& f) { f.version = ++counter; }

void ReadInotifyEvents(int fd, const std::function<bool(const inotify_event&)>& each) {
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EAGAIN: the queue is empty
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (!each(*ev)) return;
    }
  }
}

void PathWatch::drain() {
  std::set<Id> moved;
  ReadInotifyEvents(fd, [&](const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost: any path may have changed.
      for (Id id = 0; id < followed.size(); ++id) {
        changed(followed[id]);
        moved.insert(id);
      }
      return true;
    }
    auto w = byWatch.find(ev.wd);
    if (w == byWatch.end()) return true;
    bool rewalk = (ev.mask & kMoved) != 0;
    auto touch = [&](Id id) {
      changed(followed[id]);
      if (rewalk) moved.insert(id);
    };
    if (ev.mask & IN_IGNORED) {
      for (const auto& [name, id] : w->second) touch(id);
      return true;
    }
    std::string_view name = ev.len > 0 ? std::string_view(ev.name) : std::string_view();
    auto [from, to] = w->second.equal_range(name);
    for (auto it = from; it != to; ++it) touch(it->second);
    if (name.empty()) return true;
    // An entry of a directory reached: where the path leads stays as it was.
    rewalk = false;
    auto [efrom, eto] = w->second.equal_range(kEntries);
    for (auto it = efrom; it != eto; ++it) touch(it->second);
    return true;
  });
  for (Id id : moved) rearm(id);
}

int PathWatch::watchOf(const std::string& path, uint32_t mask) {
  return ::inotify_add_watch(fd, path.c_str(), mask | IN_DONT_FOLLOW | IN_MASK_ADD);
}

void PathWatch::rearm(Id id) {
  // The new steps are watched before the old ones are let go, so that a directory both use
  // keeps its watch.
  std::vector<std::pair<int, std::string>> old = std::move(followed[id].steps);
  followed[id].steps.clear();
  arm(id);
  release(id, old);
}

void PathWatch::release(Id id, const std::vector<std::pair<int, std::string>>& steps) {
  for (const auto& [wd, name] : steps) {
    auto w = byWatch.find(wd);
    if (w == byWatch.end()) continue;
    auto [from, to] = w->second.equal_range(name);
    for (auto it = from; it != to; ++it) {
      if (it->second == id) {
        w->second.erase(it);
        break;
      }
    }
    if (w->second.empty()) {
      ::inotify_rm_watch(fd, wd);
      byWatch.erase(w);
    }
  }
}

void PathWatch::arm(Id id) {
  Followed& f = followed[id];
  f.armed = false;
  auto step = [&](int wd, std::string name) {
    byWatch[wd].emplace(name, id);
    f.steps.emplace_back(wd, std::move(name));
  };
  auto fail = [&] {
    release(id, f.steps);
    f.steps.clear();
  };
  if (f.path.empty() || f.path[0] != '/') return;
  std::vector<std::string> todo;
  pushComponents(f.path, todo);
  std::string dir = "/";  // where the walk is, with no link in it
  bool isDir = true;      // what dir names
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      dir = parentOf(dir);
      continue;
    }
    int wd = watchOf(dir, kDirMask);
    if (wd < 0) return fail();
    std::string next = dir == "/" ? "/" + name : dir + "/" + name;
    step(wd, name);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // The look-up ends here, and answers the same until the name changes in dir.
      f.armed = true;
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        f.armed = true;  // too many links, until one of them changes
        return;
      }
      char target[PATH_MAX];
      ssize_t len = ::readlink(next.c_str(), target, sizeof target);
      if (len < 0 || len == static_cast<ssize_t>(sizeof target)) return fail();
      std::string_view to(target, static_cast<size_t>(len));
      if (to.starts_with('/')) dir = "/";
      pushComponents(to, todo);
      continue;
    }
    if (!todo.empty() && !S_ISDIR(st.st_mode)) {
      f.armed = true;  // "not a directory", until the name changes in dir
      return;
    }
    isDir = S_ISDIR(st.st_mode);
    dir = std::move(next);
  }
  // The file reached: watched itself too, for writes made through another of its names.
  const bool entries = f.entries && isDir;
  int wd = watchOf(dir, kFileMask | (entries ? kEntriesMask : 0));
  if (wd < 0) return fail();
  step(wd, "");
  if (entries) step(wd, std::string(kEntries));
  f.armed = true;
}

}  // namespace panel::base
