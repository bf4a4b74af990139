#pragma once
// What the health checks remember between passes, and the three ways they report. Every watched
// thing has a key; the tables hold its last level (0 fine, 1 warning, 2 critical), its last
// yes-or-no state, its last text, or the time a rate-limited notice last went out. They live in
// memory only and start empty with every process run, so a restart learns on/off states again
// silently while a level above 0 is reported again.
//
//   health::Tables tables;
//   health::Alerts alerts(tables, notifyAdmins);
//   alerts.fireHealth("disk|/", "disk_low", "Low disk space on /", 1, "6% free (...)");

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace panel::health {

// Levels of a measured quantity.
inline constexpr int kFine = 0;
inline constexpr int kWarning = 1;
inline constexpr int kCritical = 2;

// The level of a free percentage against threshold c: critical at or below c/2 (whole-number
// division), a warning at or below c, else fine.
int freeLevel(int64_t freePct, int64_t threshold);

// The level of a used percentage: critical from crit, a warning from warn.
int usedLevel(int64_t usedPct, int64_t warn, int64_t crit);

// Concurrent tables keyed by text. Each key is written by one check only, so a read followed by
// a store needs no lock of its own beyond the table's.
class Tables {
 public:
  using Clock = std::chrono::steady_clock;

  int Level(std::string_view key) const;
  void SetLevel(std::string_view key, int level);
  bool HasLevel(std::string_view key) const;

  std::optional<bool> Flag(std::string_view key) const;
  void SetFlag(std::string_view key, bool value);

  std::optional<std::string> Text(std::string_view key) const;
  void SetText(std::string_view key, std::string value);

  // Whether a notice under key went out less than window ago; when not, remembers now.
  bool throttled(std::string_view key, Clock::duration window,
                 Clock::time_point now = Clock::now());

 private:
  mutable std::mutex mu;  // guards the four maps
  std::map<std::string, int, std::less<>> healthBucket;
  std::map<std::string, bool, std::less<>> svcUp;
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, Clock::time_point, std::less<>> throttle;
};

// A notice to every administrator: category, level, title, body.
using NotifyAdmins =
    std::function<void(std::string_view, std::string_view, std::string_view, std::string_view)>;
// A notice to one user ("" for the first administrator): user, category, level, title, body.
using NotifyUser = std::function<void(std::string_view, std::string_view, std::string_view,
                                      std::string_view, std::string_view)>;

// The reporting rules over the tables.
class Alerts {
 public:
  Alerts(Tables& tables, NotifyAdmins notify) : tables(tables), notify(std::move(notify)) {}

  // Escalation: a level above the stored one is stored and announced ("— warning" or
  // "— critical" after the title; the body is the plain title, ": " and detail); a lower level is
  // stored silently; an equal one does nothing.
  void fireHealth(std::string_view key, std::string_view category, std::string_view title,
                  int level, std::string_view detail);

  // An on/off certificate problem: the first observation only sets the baseline; a change to a
  // problem announces title and body as an error, a change back announces that it cleared.
  void certFlag(std::string_view key, bool problem, std::string_view title, std::string_view body);

  // A yes-or-no condition (good is the normal state): stored on every call; a change from a
  // stored state announces bad (an error or warning notice) or good (an info notice).
  struct Notice {
    std::string level, title, body;
  };
  void transition(std::string_view key, bool good, std::string_view category, const Notice& bad,
                  const Notice& recovered);

  Tables& tables;
  NotifyAdmins notify;
};

}  // namespace panel::health
