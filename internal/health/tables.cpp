/*
 * Grades measured percentages and turns repeated observations of a key into notices when its state
 * changes. The Alerts methods read the last state from Tables and store a changed one before
 * calling notify, so a failed notice is not retried on the next pass. Each table call takes and
 * releases the lock itself, so notify runs without it and may use the tables.
 */
#include "internal/health/tables.h"

#include <string>

namespace panel::health {

int freeLevel(int64_t freePct, int64_t threshold) {
  // The lower bound goes first because it also satisfies the second test. With threshold 15, 15 /
  // 2 is 7: 7 is critical, 8 to 15 warn, 16 is fine.
  if (freePct <= threshold / 2) return kCritical;
  if (freePct <= threshold) return kWarning;
  return kFine;
}

int usedLevel(int64_t usedPct, int64_t warn, int64_t crit) {
  if (usedPct >= crit) return kCritical;
  if (usedPct >= warn) return kWarning;
  return kFine;
}

int Tables::Level(std::string_view key) const {
  std::scoped_lock lock(mu);
  auto it = healthBucket.find(key);
  return it == healthBucket.end() ? kFine : it->second;
}

bool Tables::HasLevel(std::string_view key) const {
  std::scoped_lock lock(mu);
  return healthBucket.find(key) != healthBucket.end();
}

void Tables::SetLevel(std::string_view key, int level) {
  std::scoped_lock lock(mu);
  healthBucket.insert_or_assign(std::string(key), level);
}

std::optional<bool> Tables::Flag(std::string_view key) const {
  std::scoped_lock lock(mu);
  auto it = svcUp.find(key);
  if (it == svcUp.end()) return std::nullopt;
  return it->second;
}

void Tables::SetFlag(std::string_view key, bool value) {
  std::scoped_lock lock(mu);
  svcUp.insert_or_assign(std::string(key), value);
}

std::optional<std::string> Tables::Text(std::string_view key) const {
  std::scoped_lock lock(mu);
  auto it = texts.find(key);
  if (it == texts.end()) return std::nullopt;
  return it->second;
}

void Tables::SetText(std::string_view key, std::string value) {
  std::scoped_lock lock(mu);
  texts.insert_or_assign(std::string(key), std::move(value));
}

bool Tables::throttled(std::string_view key, Clock::duration window, Clock::time_point now) {
  std::scoped_lock lock(mu);
  auto it = throttle.find(key);
  // A throttled call keeps the stored time, so the window runs from the last notice let through:
  // with ten minutes, calls at 0, 6 and 12 give false, true, false.
  if (it != throttle.end() && now - it->second < window) return true;
  throttle.insert_or_assign(std::string(key), now);
  return false;
}

void Alerts::fireHealth(std::string_view key, std::string_view category, std::string_view title,
                        int level, std::string_view detail) {
  int last = tables.Level(key);
  // An unknown key reads as fine, so a first fine reading returns here unstored and HasLevel stays
  // false.
  if (level == last) return;
  tables.SetLevel(key, level);
  // The lower level is already stored, so going 2, 1, 2 announces critical again.
  if (level < last) return;
  std::string body = std::string(title) + ": " + std::string(detail);
  if (level >= kCritical) {
    notify(category, "error", std::string(title) + " \u2014 critical", body);
  } else {
    notify(category, "warning", std::string(title) + " \u2014 warning", body);
  }
}

void Alerts::certFlag(std::string_view key, bool problem, std::string_view title,
                      std::string_view body) {
  std::optional<bool> last = tables.Flag(key);
  tables.SetFlag(key, problem);
  if (!last || *last == problem) return;
  if (problem) {
    notify("cert_expiry", "error", title, body);
  } else {
    notify("cert_expiry", "info", "Certificate issue cleared",
           "A previously reported certificate problem has cleared.");
  }
}

void Alerts::transition(std::string_view key, bool good, std::string_view category,
                        const Notice& bad, const Notice& recovered) {
  std::optional<bool> last = tables.Flag(key);
  // True means good here but a problem in certFlag, so the two must not share a key.
  tables.SetFlag(key, good);
  if (!last || *last == good) return;
  const Notice& n = good ? recovered : bad;
  notify(category, n.level, n.title, n.body);
}

}  // namespace panel::health
