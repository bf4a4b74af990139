#pragma once
// Whether what a path names may have changed since an answer drawn from it was kept, told by
// the kernel instead of a stat on every ask. The frame of every page checks a handful of files
// that almost never change (the web servers' programs, the shadow file, the login's profile);
// PathWatch follows each of them with inotify and answers each ask with one non-blocking read
// of its queue, which comes back empty while nothing changed.
//
// A path is followed the way the kernel looks it up: each directory on the way is watched for
// the next name (so a file created where there was none, renamed over, deleted or chmodded, and
// a directory on the way replaced, all count), symbolic links are followed into their targets,
// and the file reached is watched itself, so that a write through another name of it counts as
// well. A path followed with its entries counts, once it reaches a directory, every change of
// the directory's own entries as well: one made, removed, renamed, written or chmodded. The
// kernel queues an event before the writer's call returns, so an ask that follows a
// change always sees it, as a stat would. Two changes give no event: a filesystem mounted over a
// directory on the way after the path is followed, and a write through a shared mapping of the
// file until it is closed; neither is how programs, packages or records are changed. Whatever
// cannot be followed (no inotify instance, no watches left, a relative path) answers "changed"
// at every ask, which leaves the caller's own check doing the work. A forked child makes a
// queue of its own at its first ask, as it would otherwise read its parent's events.
//
//   base::PathWatch& watch = base::PathWatch::Process();
//   base::PathWatch::Id id = watch.Follow("/etc/shadow");
//   uint64_t version = watch.Version(id);  // before reading the file
//   if (version != kept.version) kept = {version, readShadow()};

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct inotify_event;

namespace panel::base {

// How many times this process has forked so far, as seen in the child. A child shares its
// parent's inotify queues, and a read in the child would take events the parent has not seen,
// so a queue made before a fork is made again in the child before it is read: compare the
// count taken when the queue was made.
uint64_t ForkCount();

// Hands each event the non-blocking inotify queue fd holds now to each, in order, until the
// queue is empty or each returns false.
void ReadInotifyEvents(int fd, const std::function<bool(const inotify_event&)>& each);

// Which asks of a watch must read its queue themselves. The kernel queues an event before the
// writer's call returns, so a read of the queue that began after an ask has taken every event
// the ask must see: asks that waited on the queue's lock while such a read ran need none of
// their own, and many requests at once read the queue about once, not once each.
//
//   uint64_t asked = reads.Asked();  // before the queue's lock
//   std::scoped_lock lock(mu);
//   reads.Since(asked, [&] { drain(); });
class QueueReads {
 public:
  uint64_t Asked() const { return begun.load(); }
  // Under the queue's lock: reads it unless a read begun after asked has ended.
  template <class Read>
  void Since(uint64_t asked, Read&& read) {
    if (ended > asked) return;
    const uint64_t mine = begun.fetch_add(1) + 1;
    read();
    ended = mine;
  }

 private:
  std::atomic<uint64_t> begun{0};  // the reads begun, each one's number
  uint64_t ended = 0;              // the number of the last read that ended
};

class PathWatch {
 public:
  using Id = size_t;

  // An instance of its own (tests); the process shares Process().
  PathWatch();
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // The process's instance, made at its first use.
  static PathWatch& Process();

  // Starts following path (absolute, as stat would take it); the same path gives the same id.
  // With entries, a change of any entry of the directory the path reaches counts too.
  Id Follow(const std::string& path, bool entries = false);
  // How many paths are followed: they stay followed while the instance lives.
  size_t Count();
  // Whether id is followed now, so that its version stays while nothing changes; otherwise it
  // changes at every ask.
  bool Following(Id id);

  // A number for what the paths name now: equal to an earlier answer for the same ids only when
  // nothing any of them depends on has changed in between. Ask before reading what the paths
  // name, so that a change made while reading gives a new number at the next ask. Safe for
  // concurrent use.
  uint64_t Version(Id id);
  uint64_t Version(std::span<const Id> ids);
  // Each id's own version into out (as large as ids), with one read of the queue for them all.
  void Versions(std::span<const Id> ids, std::span<uint64_t> out);

 private:
  struct Followed {
    std::string path;
    bool entries = false;  // the entries of the directory reached count too
    uint64_t version = 0;
    bool armed = false;  // every step of the path is watched
    // (watch, name); "" is the watched file, "/" any entry of the directory reached.
    std::vector<std::pair<int, std::string>> steps;
  };

  // Reads every queued event and marks what they touch as changed.
  void drain();
  // The version of id, the queue read (live: it could be).
  uint64_t versionOf(Id id, bool live);
  void changed(Followed& f);
  // Walks the path and watches each of its steps; armed only when every step is watched.
  void arm(Id id);
  // arm again after the path may have come to lead elsewhere.
  void rearm(Id id);
  // Lets go of steps of id, and of each watch no followed path needs any more.
  void release(Id id, const std::vector<std::pair<int, std::string>>& steps);
  int watchOf(const std::string& path, uint32_t mask);
  // Whether the queue can be read, after making one of its own in a forked child.
  bool ready();

  uint64_t forkSeen;  // the process's forks when the queue was made
  int fd = -1;
  QueueReads reads;
  std::mutex mu;         // guards what follows, and the reading of the queue
  uint64_t counter = 0;  // the last version given out
  std::vector<Followed> followed;
  std::map<std::string, Id, std::less<>> byPath[2];  // by entries, then path
  // For each watch, the followed paths that depend on each name under it.
  std::map<int, std::multimap<std::string, Id, std::less<>>> byWatch;
};

// An answer drawn from what some followed paths name, kept while the watch says none of them
// changed: the next Get after any change reads it again. Safe for concurrent use.
//
//   base::WatchedAnswer<bool> installed;
//   bool ok = installed.Get(watch, ids, [&] { return readRecord(); });
template <class T>
class WatchedAnswer {
 public:
  template <class Read>
  T Get(PathWatch& watch, std::span<const PathWatch::Id> ids, Read&& read) {
    // Asked before reading, so that a change made while reading shows as a new version at the
    // next Get.
    const uint64_t version = watch.Version(ids);
    {
      std::scoped_lock lock(mu);
      if (known && version == seen) return answer;
    }
    T fresh = read();
    std::scoped_lock lock(mu);
    // An answer read under an older version than the one kept is not kept over it.
    if (!known || version >= seen) {
      known = true;
      seen = version;
      answer = fresh;
    }
    return fresh;
  }

 private:
  std::mutex mu;  // guards what follows
  bool known = false;
  uint64_t seen = 0;
  T answer{};
};

}  // namespace panel::base
