#pragma once
// The details (size and time) of the entries a listing showed, kept for the next listings of
// their folder while the kernel says they stand. The file manager lists a large folder again at
// every page, order and change made beside it, and reading each shown entry's details again,
// as the owner, was most of a listing's cost. Sizes and times change without the folder's own
// stamp, so they are kept under an inotify watch of each listed folder instead: an entry made,
// removed, renamed, written (by any process, closed or not), truncated, chmodded or touched
// drops what was kept of it, and the kernel queues the event before the writer's call returns.
//
// A folder is watched through its open handle, never by path, which the account may swap for a
// link at any moment. A subfolder's time and size change with its own entries, which its
// parent's watch does not see, so a subfolder's details are kept only under a watch of the
// subfolder itself. What no watch would tell of is never kept: an entry with other names (a
// hard link written through another folder), a mount point, anything on a file system whose
// changes may come from another host (only local file systems are watched). Two changes still
// give no event: a write through a shared mapping of a file until it is closed, and a hard link
// made later from another folder and written through; a kept detail is read again once it is
// kMaxAge old, so that neither shows for longer. When the queue overflows everything kept goes;
// when a folder cannot be watched nothing of it is kept. The watched folders are bounded: the
// least recently listed ones are let go first, with their subfolders' watches.
//
// Nothing kept says who may see it: a listing opens its folder as the lister and checks that
// the lister may search it (and so stat its entries) before it asks for anything kept.
//
//   FolderWatch& watch = FolderWatch::Process();
//   auto ticket = watch.Watch(folder.get(), st);  // after opening the folder as the lister
//   watch.Fill(*ticket, slots);                   // the kept details of the slots' names
//   ... read the others as the lister ...
//   watch.Keep(*ticket, fresh);                   // kept for the next listings

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/watch.h"

namespace panel::files {

// One entry's details as a listing shows them.
struct EntryDetail {
  bool known = false;
  int64_t size = 0;
  struct timespec mtime {};
  std::string shown;  // mtime in local time, "YYYY-MM-DD HH:MM"
};

// How a detail just read may be kept.
enum class Keepable {
  No,      // read again at every listing
  AsIs,    // its folder's watch tells of every change
  ItsOwn,  // a subfolder: kept only under a watch of its own
};

// Reads the details of the entry name of folder (whose device is folderDev) without following a
// link, as the calling thread's ids may; how they may be kept.
Keepable ReadDetail(int folder, std::string_view name, uint64_t folderDev, EntryDetail& out);

class FolderWatch {
 public:
  // A kept detail older than this is read again: see the header's comment.
  static constexpr std::chrono::seconds kMaxAge{30};
  // The folders watched as listed, the watches in all (the listed folders' and their shown
  // subfolders'), and the details kept: well within the kernel's watches for root, which other
  // programs share.
  static constexpr size_t kFolders = 32;
  static constexpr size_t kWatches = 1024;
  static constexpr size_t kDetails = 100'000;

  // A listing's hold on one watched folder, taken after it opened the folder.
  struct Ticket {
    int wd = -1;
    uint64_t dev = 0, ino = 0;
    uint64_t seq = 0;  // the events seen when it was taken
  };
  // An entry of the ticket's folder and its detail; sub, for Keep, is a handle (O_PATH will do)
  // of the subfolder of that name whose detail is ItsOwn.
  struct Slot {
    std::string_view name;
    EntryDetail* detail;
    int sub = -1;
  };

  // The process's instance, made at its first use.
  static FolderWatch& Process();
  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches the folder open as folder (st its stat) for a listing: none when it cannot be.
  std::optional<Ticket> Watch(int folder, const struct stat& st);
  // Sets each slot's detail that is kept, and still stands, as known.
  void Fill(const Ticket& t, std::span<const Slot> slots);
  // Keeps the slots' details, read after t was taken, unless something in the folder changed
  // since; an ItsOwn detail is read again through its handle once the subfolder is watched.
  void Keep(const Ticket& t, std::span<const Slot> slots);

 private:
  struct Kept {
    EntryDetail detail;
    int sub = -1;  // the subfolder's own watch
    std::chrono::steady_clock::time_point at;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // One watch: a folder listed, a subfolder whose detail a listed folder keeps, or both.
  struct Watched {
    uint64_t dev = 0, ino = 0;
    uint64_t touched = 0;  // the seq of the last change to what it keeps
    bool listed = false;
    std::list<int>::iterator recent;  // its place in lru while listed
    std::unordered_map<std::string, Kept, Hash, std::equal_to<>> kept;
    // The listed folders (their watches) whose detail of an entry (the name) is this folder's.
    std::vector<std::pair<int, std::string>> shownIn;
  };

  // Reads the queue, dropping what its events say changed.
  void drain();
  // Drops everything kept and every watch, with a queue of its own from here on.
  void reset();
  // The listed folder of the ticket, unless it is no longer watched.
  Watched* listedOf(const Ticket& t);
  // Drops what the listed folder wd keeps of its entry name, with the subfolder's watch it held.
  void dropKept(int wd, std::string_view name);
  // Drops what wd keeps as a listed folder.
  void unlist(int wd);
  // Drops the details of the folder wd that the folders which show it keep.
  void dropShown(int wd);
  // Removes the watch wd once it has no role left.
  void releaseIfIdle(int wd);
  // Lets go of the least recently listed folders but keep until watches more watches and
  // details more details fit; false when they cannot.
  bool makeRoom(int keep, size_t watches, size_t details);
  // A watch of the folder open as handle, with mask added to what it had.
  int addWatch(int handle, uint32_t mask);
  // Whether the queue can be read, after making one of its own in a forked child.
  bool ready();

  std::mutex mu;  // guards what follows and the reading of the queue
  int fd = -1;
  base::QueueReads reads;
  uint64_t forkSeen = 0;
  uint64_t seq = 0;    // counts the events read and the watches made
  size_t details = 0;  // kept, in all folders
  std::unordered_map<int, Watched> watches;
  std::list<int> lru;  // the listed folders' watches, the latest listed first
};

}  // namespace panel::files
