#include "internal/analytics/dirwatch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace panel::analytics {
namespace {

constexpr uint32_t kSelf = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;
constexpr uint32_t kEntries = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// A site directory: its entries, their contents and attributes, and itself.
constexpr uint32_t kSiteMask = kEntries | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                               IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// The sites directory: its entries and itself.
constexpr uint32_t kSitesMask =
    kEntries | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// The analytics directory, which may be reached through a link as the site directories' paths
// are: a link put in its place shows as another directory at the next Changes.
constexpr uint32_t kRootMask = kEntries | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

DirWatch::DirWatch(std::string dir) : dir(std::move(dir)) {}

DirWatch::~DirWatch() { Reset(); }

void DirWatch::Reset() {
  if (fd >= 0) ::close(fd);
  fd = rootWd = sitesWd = -1;
  names.clear();
  byName.clear();
}

bool DirWatch::establish() {
  struct stat before {};
  if (::stat(dir.c_str(), &before) != 0 || !S_ISDIR(before.st_mode)) return false;
  fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  rootWd = ::inotify_add_watch(fd, dir.c_str(), kRootMask);
  struct stat after {};
  // The directory watched must be the one looked at: one put in its place meanwhile is not.
  if (rootWd < 0 || ::stat(dir.c_str(), &after) != 0 || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino) {
    Reset();
    return false;
  }
  rootDev = after.st_dev;
  rootIno = after.st_ino;
  return true;
}

bool DirWatch::Changes(const std::function<void(std::string_view)>& changed,
                       const std::function<void()>& all) {
  if (fd >= 0) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_dev != rootDev || st.st_ino != rootIno) {
      Reset();
      all();
    }
  }
  if (fd < 0 && !establish()) return false;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
      bool lost = (ev->mask & IN_Q_OVERFLOW) != 0 ||
                  (ev->wd == rootWd && ((ev->mask & kSelf) != 0 || name == "sites")) ||
                  (ev->wd == sitesWd && (ev->mask & kSelf) != 0);
      if (lost) {
        Reset();
        all();
        return establish();
      }
      if (ev->wd == sitesWd && !name.empty()) {
        // What now holds the name is another directory, or none.
        unwatch(std::string(name));
        changed(name);
        continue;
      }
      auto it = names.find(ev->wd);
      if (it == names.end()) continue;  // a watch given up, or the analytics directory's files
      changed(it->second);
      if ((ev->mask & IN_IGNORED) != 0) {
        byName.erase(it->second);
        names.erase(it);
      }
    }
  }
  return true;
}

bool DirWatch::Watch(const std::string& name) {
  if (fd < 0) return false;
  if (byName.count(name) != 0) return true;
  if (sitesWd < 0) {
    std::string sites = dir + "/sites";
    sitesWd = ::inotify_add_watch(fd, sites.c_str(), kSitesMask);
    // With no sites directory, its making shows on the analytics directory's watch.
    if (sitesWd < 0) return errno == ENOENT;
  }
  std::string path = dir + "/sites/" + name;
  int wd = ::inotify_add_watch(fd, path.c_str(), kSiteMask);
  // A site with no directory yet: its making shows on the sites directory's watch.
  if (wd < 0) return errno == ENOENT;
  if (wd == sitesWd || wd == rootWd || names.count(wd) != 0) return false;
  names[wd] = name;
  byName[name] = wd;
  return true;
}

void DirWatch::unwatch(const std::string& name) {
  auto it = byName.find(name);
  if (it == byName.end()) return;
  ::inotify_rm_watch(fd, it->second);
  names.erase(it->second);
  byName.erase(it);
}

}  // namespace panel::analytics
