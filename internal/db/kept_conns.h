#pragma once
// The connections a process keeps open between requests, each under the key of the identity it
// was opened with, so that a request does not pay for a connection's set-up and log-in each
// time: the root connections of the listings under one key, the studio's under the account,
// database user and password they logged in with. A connection is lent only to a taker of its
// own key, to one taker at a time, and not once it has been idle for a minute, is five minutes
// old or is no longer sound (as the connection tells). A forked child shares the sockets of its
// parent's connections, so it neither uses nor closes them.
//
//   static auto* kept = new KeptConns<Conn>(4, 4);  // never destroyed: a lease may end at exit
//   if (auto c = kept->Take(key)) ...;
//   kept->Give(key, std::move(c), opened);

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace panel::db {

template <class C>  // C has bool Sound(): whether it can still serve a taker
class KeptConns {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kIdle = std::chrono::minutes(1);
  static constexpr auto kAge = std::chrono::minutes(5);

  // At most perKey connections of one key and total of all keys are kept.
  KeptConns(size_t perKey, size_t total) : perKey(perKey), total(total) {}

  // A kept connection of key, the one given back last first, with the time it was opened;
  // null when none is sound.
  std::pair<std::unique_ptr<C>, Clock::time_point> Take(const std::string& key) {
    for (;;) {
      Entry e;
      {
        std::lock_guard lock(mu);
        forgetForeign();
        auto it = idle.end();
        while (it != idle.begin() && (it - 1)->key != key) --it;
        if (it == idle.begin()) return {std::unique_ptr<C>(), Clock::time_point()};
        e = std::move(*(it - 1));
        idle.erase(it - 1);
      }
      Clock::time_point t = Clock::now();
      if (t - e.since < kIdle && t - e.opened < kAge && e.conn->Sound())
        return {std::move(e.conn), e.opened};
    }
  }

  // Keeps c under key; the oldest of the key (or of all) is let go to make room.
  void Give(std::string key, std::unique_ptr<C> c, Clock::time_point opened) {
    std::vector<Entry> gone;
    {
      std::lock_guard lock(mu);
      forgetForeign();
      while (!idle.empty()) {
        size_t mine = 0;
        for (const Entry& e : idle) mine += e.key == key;
        if (mine < perKey && idle.size() < total) break;
        auto oldest = idle.begin();
        if (mine >= perKey)
          while (oldest->key != key) ++oldest;
        gone.push_back(std::move(*oldest));
        idle.erase(oldest);
      }
      idle.push_back({std::move(key), std::move(c), opened, Clock::now()});
    }
  }

  // Closes the kept connections whose key which picks.
  void Drop(const std::function<bool(const std::string& key)>& which) {
    std::vector<Entry> gone;
    std::lock_guard lock(mu);
    forgetForeign();
    for (auto it = idle.begin(); it != idle.end();) {
      if (which(it->key)) {
        gone.push_back(std::move(*it));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }

 private:
  struct Entry {
    std::string key;
    std::unique_ptr<C> conn;
    Clock::time_point opened, since;  // since: given back
  };

  // In a forked child, its parent's connections let go without a word on their sockets.
  void forgetForeign() {
    if (pid == ::getpid()) return;
    for (Entry& e : idle) (void)e.conn.release();
    idle.clear();
    pid = ::getpid();
  }

  const size_t perKey, total;
  std::mutex mu;  // guards the two below
  pid_t pid = ::getpid();
  std::vector<Entry> idle;
};

}  // namespace panel::db
