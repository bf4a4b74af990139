#pragma once
// Which site directories of the analytics directory changed, told without blocking and without
// a look at each of them: one inotify descriptor watches the analytics directory, its "sites"
// directory and each site directory asked about, and every change there (an entry created,
// removed, renamed, written or its attributes set, the directory itself moved or removed) is
// read at the next Changes. What a look at the site directory's stamp sees is seen as soon:
// the kernel queues the event before the change's call returns. A replaced ancestor of the
// analytics directory shows as its identity changing, one stat per Changes.
//
//   DirWatch w(dir);
//   w.Changes([&](std::string_view name) { drop(name); }, [&] { dropAll(); });
//   if (w.Watch(name)) keep(name);  // a change from here on shows in the next Changes
//
// Not safe for concurrent use.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace panel::analytics {

class DirWatch {
 public:
  // Watches dir (the analytics directory) and dir + "/sites" once asked.
  explicit DirWatch(std::string dir);
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Reads the changes since the last call: changed(name) for a site directory that changed or
  // went, all() when anything may have (the directories above the sites replaced, events lost,
  // the watches given up). False when nothing can be watched now: Watch fails until a later
  // call succeeds.
  bool Changes(const std::function<void(std::string_view)>& changed,
               const std::function<void()>& all);
  // Whether every change of the site directory name from now on (its creation, when there is
  // none) will show in a later Changes. False when it cannot be watched: a link, a directory
  // the watch limit leaves out, the same directory as another name's.
  bool Watch(const std::string& name);
  // Stops every watch; the next Changes starts again (and reports all()).
  void Reset();

 private:
  bool establish();
  void unwatch(const std::string& name);

  std::string dir;
  int fd = -1;
  int rootWd = -1, sitesWd = -1;
  dev_t rootDev = 0;
  ino_t rootIno = 0;
  std::unordered_map<int, std::string> names;   // wd -> site directory name
  std::unordered_map<std::string, int> byName;  // site directory name -> wd
};

}  // namespace panel::analytics
