/*
 * Keeps size and time details of folder entries in memory for as long as inotify reports no change
 * to them. Watch gives out a ticket, Fill copies details still kept into the slots, and Keep
 * stores freshly read ones unless the ticket has gone stale. Each of the three takes the lock and
 * checks the inotify instance before it asks for pending events to be applied. One map holds both
 * listed folders and shown subfolders, joined both ways: a kept entry names its subfolder's watch,
 * and that watch lists where it is shown.
 */
#include "internal/files/folder_watch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include "internal/base/time.h"
#include "internal/base/watch.h"

namespace panel::files {
namespace {

// A listed folder: every change of one of its entries, which the kernel reports on the folder's
// watch with the entry's name (IN_MODIFY and IN_CLOSE_WRITE for writes to its files), and the
// folder itself going.
constexpr uint32_t kListedMask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                 IN_ONLYDIR | IN_MASK_ADD;
// A shown subfolder: what changes its own time and size, its entries coming and going (its own
// attributes are reported on its parent's watch).
constexpr uint32_t kEntriesChanged = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
// One folder can be both listed and shown, and the kernel then gives a single watch for both.
// IN_MASK_ADD widens that watch; without it the second call would replace the first mask.
constexpr uint32_t kShownMask =
    kEntriesChanged | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
// A move is not among these: the watch follows the folder, so its kept entries stay valid and only
// its detail in the parent is dropped.
constexpr uint32_t kWatchGone = IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT;
constexpr unsigned kDetailFields = STATX_TYPE | STATX_NLINK | STATX_SIZE | STATX_MTIME;

// Whether the folder open as fd lies on a file system whose every change this host makes, so
// that its events tell of all of them (not a network or user-space one).
bool onLocalFileSystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (fs.f_type) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// Local time to the minute, seconds cut to zero, or empty if it can't be converted. A tm_year of
// 124 and tm_mon of 0 give year 2024, month 1.
std::string wallTime(const struct timespec& t) {
  std::tm tm{};
  time_t secs = t.tv_sec;
  if (!::localtime_r(&secs, &tm)) return "";
  return base::Time::Wall({.year = tm.tm_year + 1900,
                           .month = tm.tm_mon + 1,
                           .day = tm.tm_mday,
                           .hour = tm.tm_hour,
                           .minute = tm.tm_min,
                           .second = 0,
                           .nanosecond = 0});
}

void setDetail(const struct statx& sx, EntryDetail& out) {
  out.known = true;
  out.size = static_cast<int64_t>(sx.stx_size);
  out.mtime = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
  out.shown = wallTime(out.mtime);
}

}  // namespace

// Fills out even when the answer is No, which only means the detail must not be kept; after a
// failed statx out is reset.
Keepable ReadDetail(int folder, std::string_view name, uint64_t folderDev, EntryDetail& out) {
  std::string n(name);
  struct statx sx {};
  if (::statx(folder, n.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kDetailFields, &sx) != 0) {
    out = {};
    return Keepable::No;
  }
  setDetail(sx, out);
  // A kernel that can't tell whether this is a mount root counts as a yes, so the entry is not
  // kept.
  bool mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
                   (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  if (mountRoot || makedev(sx.stx_dev_major, sx.stx_dev_minor) != folderDev) return Keepable::No;
  // A folder's time changes with its own entries, which the parent's watch doesn't report, so it
  // needs a watch of its own.
  if (S_ISDIR(sx.stx_mode)) return Keepable::ItsOwn;
  // With a second hard link the file could be written through another folder, and this folder's
  // watch would not tell.
  if ((S_ISREG(sx.stx_mode) || S_ISLNK(sx.stx_mode)) && sx.stx_nlink == 1) return Keepable::AsIs;
  return Keepable::No;
}

FolderWatch& FolderWatch::Process() {
  // Never destroyed: listings may run while the process ends.
  static FolderWatch* const shared = new FolderWatch();
  return *shared;
}

FolderWatch::FolderWatch() : forkSeen(base::ForkCount()) {
  fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

FolderWatch::~FolderWatch() {
  if (fd >= 0) ::close(fd);
}

bool FolderWatch::ready() {
  if (uint64_t now = base::ForkCount(); now != forkSeen) {
    forkSeen = now;
    reset();  // the parent's queue and watches stay as they were: closing lets go of neither
  }
  return fd >= 0;
}

// seq goes on rather than restarting: a new instance may hand out the same watch numbers, and a
// ticket from before must still compare as older.
void FolderWatch::reset() {
  if (fd >= 0) ::close(fd);
  fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  watches.clear();
  lru.clear();
  details = 0;
  ++seq;
}

// Going through the open handle watches the very folder the caller opened, even if its path has
// since been renamed or replaced.
int FolderWatch::addWatch(int handle, uint32_t mask) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", handle);
  return ::inotify_add_watch(fd, path, mask);
}

FolderWatch::Watched* FolderWatch::listedOf(const Ticket& t) {
  auto it = watches.find(t.wd);
  if (it == watches.end() || !it->second.listed || it->second.dev != t.dev ||
      it->second.ino != t.ino)
    return nullptr;
  return &it->second;
}

// To be called before the entries are read, since the ticket's seq marks the point after which a
// change makes those reads unfit to keep.
std::optional<FolderWatch::Ticket> FolderWatch::Watch(int folder, const struct stat& st) {
  const auto dev = static_cast<uint64_t>(st.st_dev), ino = static_cast<uint64_t>(st.st_ino);
  const uint64_t asked = reads.Asked();
  std::scoped_lock lock(mu);
  if (!ready()) return std::nullopt;
  reads.Since(asked, [this] { drain(); });
  for (int wd : lru) {
    Watched& w = watches.at(wd);
    if (w.dev != dev || w.ino != ino) continue;
    lru.splice(lru.begin(), lru, w.recent);
    return Ticket{.wd = wd, .dev = dev, .ino = ino, .seq = seq};
  }
  if (!onLocalFileSystem(folder)) return std::nullopt;
  while (lru.size() >= kFolders) unlist(lru.back());
  if (!makeRoom(-1, 1, 0)) return std::nullopt;
  int wd = addWatch(folder, kListedMask);
  if (wd < 0) return std::nullopt;
  auto [it, made] = watches.try_emplace(wd);
  Watched& w = it->second;
  // The number may already belong to a shown subfolder, which then becomes listed too, but only if
  // device and inode agree.
  if (!made && (w.dev != dev || w.ino != ino)) return std::nullopt;
  w.dev = dev;
  w.ino = ino;
  w.listed = true;
  // With seq at 7, touched and the ticket both become 8, so Keep accepts it. A later event sets
  // touched to 9, and 9 > 8 refuses it.
  w.touched = ++seq;
  lru.push_front(wd);
  w.recent = lru.begin();
  return Ticket{.wd = wd, .dev = dev, .ino = ino, .seq = seq};
}

// Slots without a kept detail are left untouched, for the caller to read.
void FolderWatch::Fill(const Ticket& t, std::span<const Slot> slots) {
  const uint64_t asked = reads.Asked();
  std::scoped_lock lock(mu);
  if (!ready()) return;
  reads.Since(asked, [this] { drain(); });
  Watched* w = listedOf(t);
  if (!w) return;
  const auto now = std::chrono::steady_clock::now();
  for (const Slot& s : slots) {
    auto k = w->kept.find(s.name);
    if (k == w->kept.end()) continue;
    if (now - k->second.at > kMaxAge) {
      dropKept(t.wd, s.name);
      continue;
    }
    *s.detail = k->second.detail;
  }
}

void FolderWatch::Keep(const Ticket& t, std::span<const Slot> slots) {
  const uint64_t asked = reads.Asked();
  std::scoped_lock lock(mu);
  if (!ready()) return;
  reads.Since(asked, [this] { drain(); });
  Watched* w = listedOf(t);
  // Something in the folder changed since the ticket: what was read may be older than that.
  if (!w || w->touched > t.seq) return;
  const auto now = std::chrono::steady_clock::now();
  for (const Slot& s : slots) {
    if (!s.detail->known) continue;
    // Passing t.wd spares this folder from eviction, so w stays valid. Slots stored before a
    // refusal remain kept.
    if (!makeRoom(t.wd, s.sub >= 0 ? 1 : 0, 1)) return;
    int sub = -1;
    if (s.sub >= 0) {
      // Watched first, then read again through the same handle, so that a change after this
      // read has an event.
      sub = addWatch(s.sub, kShownMask);
      if (sub < 0) continue;
      struct statx sx {};
      bool dir = ::statx(s.sub, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kDetailFields, &sx) == 0 &&
                 S_ISDIR(sx.stx_mode);
      const uint64_t dev = makedev(sx.stx_dev_major, sx.stx_dev_minor), ino = sx.stx_ino;
      auto [it, made] = watches.try_emplace(sub);
      if (made) {
        it->second.dev = dev;
        it->second.ino = ino;
        it->second.touched = seq;
      }
      // Refused if it isn't a folder, is the listed folder itself, or differs from what is
      // recorded under that number. The watch goes too, unless something else uses it.
      if (!dir || sub == t.wd || it->second.dev != dev || it->second.ino != ino) {
        releaseIfIdle(sub);
        continue;
      }
      setDetail(sx, *s.detail);
      it->second.shownIn.emplace_back(t.wd, std::string(s.name));
    }
    // Must follow the new shownIn pair. If the same subfolder was already kept under this name,
    // one of two equal pairs goes and the other holds the watch; dropped earlier, the watch could
    // be released.
    dropKept(t.wd, s.name);
    w->kept.emplace(std::string(s.name), Kept{.detail = *s.detail, .sub = sub, .at = now});
    ++details;
  }
}

void FolderWatch::drain() {
  base::ReadInotifyEvents(fd, [this](const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost: anything kept may be stale. The fresh queue is read at the next drain.
      reset();
      return false;
    }
    // Events can still arrive for a watch already released, such as the IN_IGNORED that follows
    // its removal.
    auto it = watches.find(ev.wd);
    if (it == watches.end()) return true;
    ++seq;
    const int wd = ev.wd;
    if (ev.mask & kWatchGone) {
      dropShown(wd);
      // Looked up again because dropShown may have erased the record.
      if (auto gone = watches.find(wd); gone != watches.end() && gone->second.listed) unlist(wd);
      return true;
    }
    if (ev.len == 0 || ev.name[0] == '\0') {
      // The folder itself: its own detail, which its parent's watch reports too.
      dropShown(wd);
      return true;
    }
    std::string_view name(ev.name);
    if (it->second.listed) {
      // Set even when the name isn't kept, since a listing may be reading that entry now and its
      // Keep must be refused.
      it->second.touched = seq;
      dropKept(wd, name);
    }
    // Entries coming or going change the folder's own time, so its detail is dropped wherever it
    // is shown; a write to a file inside doesn't.
    if (ev.mask & kEntriesChanged) dropShown(wd);
    return true;
  });
}

// wd must be in the map. Also takes back the entry's claim on its subfolder's watch, releasing
// that watch if it was the last.
void FolderWatch::dropKept(int wd, std::string_view name) {
  Watched& w = watches.at(wd);
  auto k = w.kept.find(name);
  if (k == w.kept.end()) return;
  const int sub = k->second.sub;
  w.kept.erase(k);
  --details;
  if (sub < 0) return;
  auto s = watches.find(sub);
  if (s == watches.end()) return;
  auto& shown = s->second.shownIn;
  auto held = std::find_if(shown.begin(), shown.end(),
                           [&](const auto& p) { return p.first == wd && p.second == name; });
  if (held != shown.end()) shown.erase(held);
  releaseIfIdle(sub);
}

void FolderWatch::dropShown(int wd) {
  auto it = watches.find(wd);
  if (it == watches.end() || it->second.shownIn.empty()) return;
  // Moved out first because dropKept edits shownIn, and may even erase this record, while the loop
  // runs.
  std::vector<std::pair<int, std::string>> shown = std::move(it->second.shownIn);
  it->second.shownIn.clear();
  for (const auto& [parent, name] : shown) {
    auto p = watches.find(parent);
    if (p == watches.end()) continue;
    p->second.touched = seq;
    dropKept(parent, name);
  }
  releaseIfIdle(wd);
}

void FolderWatch::unlist(int wd) {
  Watched& w = watches.at(wd);
  std::vector<std::string> names;
  names.reserve(w.kept.size());
  // Names are copied because dropKept erases the keys it is given.
  for (const auto& [name, kept] : w.kept) names.push_back(name);
  for (const std::string& name : names) dropKept(wd, name);
  lru.erase(w.recent);
  // Cleared only after the loop, so w can't be released under it. If the folder is still shown
  // elsewhere its watch stays, and drain ignores the extra file events.
  w.listed = false;
  releaseIfIdle(wd);
}

void FolderWatch::releaseIfIdle(int wd) {
  auto it = watches.find(wd);
  if (it == watches.end() || it->second.listed || !it->second.shownIn.empty()) return;
  ::inotify_rm_watch(fd, wd);
  watches.erase(it);
}

// Evicts the least recently used listed folders, never keep; -1 spares none. Each round shortens
// lru, so the loop ends, with false once no other folder is left to evict.
bool FolderWatch::makeRoom(int keep, size_t moreWatches, size_t moreDetails) {
  while (watches.size() + moreWatches > kWatches || details + moreDetails > kDetails) {
    auto victim = std::find_if(lru.rbegin(), lru.rend(), [&](int wd) { return wd != keep; });
    if (victim == lru.rend()) return false;
    unlist(*victim);
  }
  return true;
}

}  // namespace panel::files
