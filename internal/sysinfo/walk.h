#pragma once
// The walk of a directory tree that an account may own, run by root: the file manager's copies
// and removals, the home measurements, the antivirus listing and the Statistics tab all walk
// trees whose depth the account decides. A walk that kept a descriptor per level would let
// 30,000 nested folders use up the panel's descriptors, so this one keeps at most four open
// whatever the depth: the start, the folder being read, and for a moment its listing or its
// parent. Going back up reopens the parent through ".." and checks that it is still the folder
// it came down from (device and inode); when it is not (the folder was moved meanwhile), it
// reopens the parent from the start by the names it came down, checking each the same way, and
// ends the walk as Changed when that fails too. No link is followed on the way down, and the
// walk ends early, saying so, after MaxEntries entries or MaxTime.
//
//   sysinfo::WalkResult res = sysinfo::WalkTree(fd, {.MaxEntries = 100000},
//       [&](const sysinfo::WalkEntry& e) { bytes += e.St.st_size; return sysinfo::Visit::Next; });
//   if (res.End != sysinfo::WalkEnd::Done) ...  // partial

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace panel::sysinfo {

// A position in a tree: the open folder and the way down to it from the start. It holds two
// descriptors (the start and the current folder) at any depth.
class DirCursor {
 public:
  // Starts at the folder open as fd, which stays the caller's; ok() is false when it cannot be
  // duplicated or is no folder.
  explicit DirCursor(int fd);
  ~DirCursor();
  DirCursor(const DirCursor&) = delete;
  DirCursor& operator=(const DirCursor&) = delete;

  bool ok() const { return cur >= 0; }
  // The current folder.
  int fd() const { return cur; }
  // The levels below the start.
  size_t depth() const { return path.size(); }
  // Into the folder name of the current one, never through a link. When seen is given, the
  // folder opened must be the one that stat saw (else ENOENT: it was swapped meanwhile). 0, or
  // the errno of the failure (the cursor stays where it was).
  int Down(const std::string& name, const struct stat* seen = nullptr);
  // Back to the parent folder; false when it can no longer be reached as the folder it was (the
  // cursor is then unusable).
  bool Up();

 private:
  struct Level {
    std::string name;
    dev_t dev;
    ino_t ino;
  };
  // The folder open as fd is the one identified by dev and ino.
  static bool is(int fd, dev_t dev, ino_t ino);
  int start = -1, cur = -1;
  dev_t startDev = 0;
  ino_t startIno = 0;
  std::vector<Level> path;
};

// What a visitor wants after seeing an entry: Next walks on (into a folder too), Skip does not
// walk into the folder, Stop ends the walk.
enum class Visit { Next, Skip, Stop };

struct WalkEntry {
  int Dir;                  // the open folder holding the entry
  const std::string& Name;  // a single name in it
  const struct stat& St;    // its lstat
  std::string_view Rel;     // its path relative to the start ("a/b/name")
  size_t Depth;             // 1 for the start's own entries
};

struct WalkLimits {
  int64_t MaxEntries = 0;                         // entries seen before the walk ends; 0: no bound
  std::chrono::steady_clock::duration MaxTime{};  // zero: no bound
  bool OneFileSystem = false;  // entries on another file system than the start are not seen
  bool StopOnError = false;    // a folder or entry that cannot be read ends the walk as Failed
};

enum class WalkEnd {
  Done,     // every entry seen
  Budget,   // MaxEntries or MaxTime reached
  Stopped,  // the visitor said Stop
  Changed,  // the tree moved under the walk so that it could not go back up
  Failed,   // the start could not be read, or (StopOnError) an entry
};

struct WalkResult {
  WalkEnd End = WalkEnd::Done;
  int64_t Entries = 0;  // entries seen
  int64_t Errors = 0;   // folders and entries that could not be read, skipped
  bool complete() const { return End == WalkEnd::Done; }
};

using Visitor = std::function<Visit(const WalkEntry&)>;

// Visits every entry below the folder open as fd (which stays the caller's) depth first, the
// names of each folder in byte order, a folder before what it holds. leave, when given, is
// called for each folder that visit let through after what it holds (nothing when it could
// not be opened), with Dir its parent, open: the place to remove it. An entry removed while
// the walk runs is not seen and is no error.
WalkResult WalkTree(int fd, const WalkLimits& limits, const Visitor& visit,
                    const std::function<void(const WalkEntry&)>& leave = {});

}  // namespace panel::sysinfo
