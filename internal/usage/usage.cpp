/*
 * Measures web traffic and disk use per account, keeps the totals across restarts and acts on
 * them. Collect copies the log positions, reads the logs and homes without holding the data lock,
 * merges the results under it and then saves a copy. EnforceTraffic and LimitWatch::Check read the
 * totals through Get, so they need a Collect before them to see new bytes or a new month. One
 * mutex keeps passes apart, and a second, shared one guards the data the getters read.
 */
#include "internal/usage/usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/json_parse.h"
#include "internal/sysinfo/walk.h"

namespace panel::usage {
namespace {

constexpr size_t kMaxLine = 1 << 20;  // a longer line ends the reading of its log for the pass
constexpr int64_t kMiB = 1048576;

// Zero padding gives one spelling per month, such as "2026-03", which Collect compares as text
// with the stored one.
std::string monthOf(const base::Time& t) {
  auto c = t.ToCivil();
  return fmt::format("{:04}-{:02}", c.year, c.month);
}

// A fixed set, independent of the locale; unlike std::isspace it needs no cast for negative char
// values.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

template <class Map>
nlohmann::ordered_json table(const Map& m) {
  // Starting from an object makes an empty map save as {} and not null, which load could not
  // convert back to a map.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace

// For "GET / HTTP/1.1" 200 512 the opening quote is passed over because G follows it, the closing
// one is found by its blank, 200 is read as status and 512 is returned.
int64_t ResponseBytes(std::string_view line) {
  const char* p = line.data();
  const char* end = p + line.size();
  // The closing quote of the request: the first quote followed by a blank.
  for (;;) {
    p = static_cast<const char*>(std::memchr(p, '"', end - p));
    // Also covers a quote that is the last character, so reading p[1] below stays inside the line.
    if (p == nullptr || p + 1 >= end) return 0;
    if (p[1] == ' ') break;
    ++p;
  }
  p += 2;
  auto field = [&](std::string_view& out) {
    while (p < end && isSpace(*p)) ++p;
    const char* start = p;
    while (p < end && !isSpace(*p)) ++p;
    out = std::string_view(start, p - start);
    return !out.empty();
  };
  std::string_view status, size;
  if (!field(status) || !field(size)) return 0;
  // std::from_chars does not accept a leading plus sign. A lone "+" leaves an empty field, which
  // fails below and gives 0.
  if (size.front() == '+') size.remove_prefix(1);
  int64_t n = 0;
  auto [q, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
  // The whole field must be a number that fits: "-", "12a", a negative or an overflowing value all
  // count as 0.
  if (ec != std::errc() || q != size.data() + size.size() || n < 0) return 0;
  return n;
}

namespace {

// A pass measures every home in turn: a home of more entries, or slower to read, than this is
// reported as far as it was measured, a lower bound, instead of holding the pass.
constexpr sysinfo::WalkLimits kHomeWalk{.MaxEntries = 20'000'000,
                                        .MaxTime = std::chrono::minutes(2),
                                        .OneFileSystem = true,
                                        .StopOnError = true};

}  // namespace

std::optional<int64_t> DuBytes(const std::string& home) {
  struct stat st {};
  if (::lstat(home.c_str(), &st) != 0) return std::nullopt;
  // A home that is a link or a plain file counts its own blocks only. st_blocks is in units of 512
  // bytes, whatever the file system's block size.
  if (!S_ISDIR(st.st_mode)) return static_cast<int64_t>(st.st_blocks) * 512;
  int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat opened {};
  // The sum starts from the opened descriptor, not from the earlier lstat, because the path may
  // name another directory by now.
  if (::fstat(fd, &opened) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // As du counts: allocated blocks of every entry, links never followed, a file of several
  // names once, nothing on another file system.
  std::unordered_set<ino_t> linked;
  int64_t bytes = static_cast<int64_t>(opened.st_blocks) * 512;
  sysinfo::WalkResult res = sysinfo::WalkTree(fd, kHomeWalk, [&](const sysinfo::WalkEntry& e) {
    bool dir = S_ISDIR(e.St.st_mode);
    // Directories bypass the set because their link count does not mean several names for the same
    // data. Files with one name need no entry, so the set grows only with hard-linked files. The
    // inode alone is a sufficient key since the walk stays on one file system.
    if (dir || e.St.st_nlink <= 1 || linked.insert(e.St.st_ino).second) {
      bytes += static_cast<int64_t>(e.St.st_blocks) * 512;
    }
    return sysinfo::Visit::Next;
  });
  ::close(fd);
  if (res.End != sysinfo::WalkEnd::Done && res.End != sysinfo::WalkEnd::Budget) return std::nullopt;
  return bytes;
}

// Empty callbacks are replaced here, so the other methods can call now and log without testing
// them. Inside the initialisers these names mean the parameters, not the members.
Collector::Collector(std::string path, SitesFn sites, AccountsFn accounts, Clock now, LogFn log)
    : path(std::move(path)),
      sitesFn(std::move(sites)),
      accountsFn(std::move(accounts)),
      now(now ? std::move(now) : Clock([] { return base::Time::Now(); })),
      log(log ? std::move(log) : LogFn([](std::string_view) {})) {
  load();
}

// Everything is parsed into a local value and moved into d at the end, so a file that fails
// halfway leaves no partial state behind.
void Collector::load() {
  auto text = base::ReadFile(path);
  std::string why;
  if (!text) {
    why = base::IsNotExist(text.error()) ? "there is none" : text.error().message();
  } else {
    try {
      auto j = base::ParseJSONText(*text);
      // contains is false for anything but an object, so without this check an array would pass as
      // a valid empty state and the logs would be counted from 0.
      if (!j.is_object()) throw std::runtime_error("not a JSON object");
      Data nd;
      if (j.contains("month")) nd.Month = j["month"].get<std::string>();
      if (j.contains("traffic")) nd.Traffic = j["traffic"].get<std::map<std::string, int64_t>>();
      if (j.contains("disk")) nd.Disk = j["disk"].get<std::map<std::string, int64_t>>();
      if (j.contains("logs")) {
        for (const auto& [k, v] : j["logs"].items()) {
          nd.Logs[k] = LogState{v.value("dev", uint64_t{0}), v.value("ino", uint64_t{0}),
                                v.value("off", int64_t{0})};
        }
      }
      d = std::move(nd);
      return;
    } catch (const std::exception& e) {
      why = e.what();
    }
  }
  // Reached for a missing file as well as for one that fails to parse; d is still empty here.
  startAtEnd = true;
  log(fmt::format("usage: no usable {} ({}): traffic counts from the access logs' current ends",
                  path, why));
}

// Works on a copy handed in by the caller, so no data lock is needed while writing. The key names
// must match those in load, which takes an absent key as empty.
base::Result<void> Collector::save(const Data& data) const {
  nlohmann::ordered_json j;
  j["month"] = data.Month;
  j["traffic"] = table(data.Traffic);
  j["disk"] = table(data.Disk);
  nlohmann::ordered_json logs = nlohmann::ordered_json::object();
  for (const auto& [k, st] : data.Logs) {
    logs[k] = nlohmann::ordered_json{{"dev", st.Dev}, {"ino", st.Ino}, {"off", st.Off}};
  }
  j["logs"] = std::move(logs);
  TRY_WRAP(base::WriteFileAtomic(path, j.dump(2) + "\n", 0600), "save usage");
  return {};
}

std::optional<int64_t> Collector::readNew(const std::string& logPath, LogState& st,
                                          bool fromEnd) const {
  // Non-blocking and checked to be a plain file: a FIFO planted as a log must not hang a pass.
  int fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // The state is left as it was, so a log that comes back unchanged resumes at its old offset.
  if (fd < 0) return std::nullopt;
  struct stat sb;
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // The size is taken once and bounds this pass; lines appended during the read are left for the
  // next one.
  const int64_t size = sb.st_size;
  const uint64_t dev = sb.st_dev, ino = sb.st_ino;
  int64_t start = st.Off;
  // Another device or inode means the log was rotated, and a size below the offset means it was
  // truncated: with offset 500 and size 200, reading starts at 0. A log without state has offset 0
  // and is read whole.
  if (st.Dev != dev || st.Ino != ino || size < st.Off) start = 0;
  // Starting at the size skips the loop: nothing is counted, but the position is still recorded.
  if (fromEnd) start = size;

  int64_t total = 0;
  std::vector<char> buf(2 * kMaxLine + 4096);
  size_t have = 0;
  int64_t pos = start;
  // At the top of each round at most kMaxLine bytes are carried over, so the buffer has room for
  // at least another line of that length and each read can make progress.
  while (pos < size || have > 0) {
    bool eof = pos >= size;
    if (!eof) {
      size_t want = std::min<int64_t>(buf.size() - have, size - pos);
      ssize_t n = ::pread(fd, buf.data() + have, want, pos);
      // A file cut short during the read returns 0 here; treating that as the end lets the loop
      // finish with what is buffered.
      if (n <= 0) {
        eof = true;
        pos = size;
      } else {
        have += n;
        pos += n;
        eof = pos >= size;
      }
    }
    const char* p = buf.data();
    const char* end = p + have;
    bool overlong = false;
    while (const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p))) {
      if (static_cast<size_t>(nl - p) > kMaxLine) {
        overlong = true;
        break;
      }
      total += ResponseBytes(std::string_view(p, nl - p));
      p = nl + 1;
    }
    size_t rest = end - p;
    // An overlong line ends this log's pass; the next pass starts after the size measured now.
    if (overlong || rest > kMaxLine) break;
    if (eof) {
      if (rest > 0) total += ResponseBytes(std::string_view(p, rest));
      break;
    }
    // Moves the incomplete last line to the front so the next read completes it. The ranges may
    // overlap, hence memmove.
    std::memmove(buf.data(), p, rest);
    have = rest;
  }
  ::close(fd);
  st = LogState{dev, ino, size};
  return total;
}

base::Result<void> Collector::Collect() {
  // Held through the save, so two passes cannot count the same bytes twice or write an older state
  // over a newer one.
  std::lock_guard one(pass);
  std::map<std::string, LogState> logs;
  bool atEnd;
  {
    std::shared_lock r(mu);
    logs = d.Logs;
    atEnd = startAtEnd;
  }
  // Read once, so all bytes found in this pass go to one month, even if the pass runs past
  // midnight.
  std::string month = monthOf(now());
  std::map<std::string, int64_t> added, disk;
  std::map<std::string, LogState> seen;
  for (const SiteInfo& s : sitesFn()) {
    if (s.AccessLog.empty()) continue;
    auto it = logs.find(s.AccessLog);
    LogState st = it == logs.end() ? LogState{} : it->second;
    auto n = readNew(s.AccessLog, st, atEnd && it == logs.end());
    if (!n) continue;
    seen[s.AccessLog] = st;
    // If two sites share a log, the second starts where the first stopped, and the bytes are
    // counted once, for the first owner.
    logs[s.AccessLog] = st;
    if (*n > 0) added[s.Owner] += *n;
  }
  for (const AccountInfo& a : accountsFn()) {
    if (a.Home.empty()) continue;
    // A home that cannot be measured gets no entry, so the merge keeps its previous figure.
    if (auto b = DuBytes(a.Home)) disk[a.Name] = *b;
  }
  Data snapshot;
  {
    std::unique_lock w(mu);
    // Must come before the additions, or this pass's bytes would be cleared with the old month.
    // Disk figures and log positions carry over.
    if (d.Month != month) {
      d.Month = month;
      d.Traffic.clear();
    }
    for (const auto& [owner, n] : added) d.Traffic[owner] += n;
    for (const auto& [name, b] : disk) d.Disk[name] = b;
    for (const auto& [p, st] : seen) d.Logs[p] = st;
    // From the next pass on, a log without state is new and is counted from its beginning.
    startAtEnd = false;
    // Copied under the lock so the file is written after its release. As the whole state is
    // written each time, a later save makes up for a failed one.
    snapshot = d;
  }
  return save(snapshot);
}

// Month and figures are read under one lock and so belong together. An unknown user gets zeros.
Figures Collector::Get(std::string_view user) const {
  std::shared_lock r(mu);
  Figures f;
  f.Month = d.Month;
  if (auto it = d.Traffic.find(std::string(user)); it != d.Traffic.end()) f.Traffic = it->second;
  if (auto it = d.Disk.find(std::string(user)); it != d.Disk.end()) f.Disk = it->second;
  return f;
}

std::map<std::string, int64_t> Collector::DiskAll() const {
  std::shared_lock r(mu);
  return d.Disk;
}

Data Collector::Snapshot() const {
  std::shared_lock r(mu);
  return d;
}

void EnforceTraffic(account::Manager& accounts, const Collector& usage, const Hooks& hooks) {
  auto list = accounts.List();
  if (!list) return;
  auto logLine = [&](const std::string& s) {
    if (hooks.log) hooks.log(s);
  };
  auto notify = [&](const std::string& user, const char* level, const char* title,
                    const std::string& body) {
    if (hooks.notifyUser) hooks.notifyUser(user, "acct_suspended", level, title, body);
  };
  for (const model::Account& a : *list) {
    model::Plan eff = accounts.EffectivePlan(a);
    if (eff.TrafficMB <= 0) continue;
    int64_t traffic = usage.Get(a.Username).Traffic;
    // Reaching the limit counts as over: with 100 MB that is 104,857,600 bytes.
    bool over = traffic >= eff.TrafficMB * kMiB;
    // The first flag leaves an administrator's suspension alone, the second keeps later passes
    // from repeating the hooks and the notice.
    if (over && !a.Suspended && !a.TrafficSuspended) {
      // The account is changed before any hook runs. On an error its hooks are skipped and the
      // loop goes on with the next account.
      if (auto r = accounts.SetTrafficSuspended(a.Username, true); !r) {
        logLine(
            fmt::format("traffic: suspend {}: {}", base::Quote(a.Username), r.error().message()));
        continue;
      }
      if (hooks.applyWeb) hooks.applyWeb();
      if (hooks.applyMailSuspension) hooks.applyMailSuspension(a.Username, true);
      if (hooks.killUnit) hooks.killUnit("hosting-" + a.Username + ".slice");
      logLine(fmt::format("traffic: auto-suspended {} ({}/{} MB this month)",
                          base::Quote(a.Username), traffic / kMiB, eff.TrafficMB));
      notify(a.Username, "error", "Account suspended",
             fmt::format("Your account was suspended after reaching its monthly traffic limit "
                         "({} MB). It lifts automatically next month, or ask your "
                         "administrator.",
                         eff.TrafficMB));
    } else if (!over && a.TrafficSuspended) {
      // Only the traffic flag leads here, so an account suspended by an administrator alone is not
      // lifted.
      if (auto r = accounts.SetTrafficSuspended(a.Username, false); !r) {
        logLine(fmt::format("traffic: lift {}: {}", base::Quote(a.Username), r.error().message()));
        continue;
      }
      if (hooks.applyWeb) hooks.applyWeb();
      if (hooks.applyMailSuspension) hooks.applyMailSuspension(a.Username, false);
      logLine(fmt::format("traffic: lifted auto-suspend for {}", base::Quote(a.Username)));
      notify(a.Username, "info", "Account restored",
             "Your account is active again — its monthly traffic is back under the limit.");
    }
  }
}

void LimitWatch::Check(account::Manager& accounts, const Collector& usage, int64_t thresholdPct,
                       const Hooks& hooks) {
  auto list = accounts.List();
  if (!list) return;
  for (const model::Account& a : *list) {
    model::Plan eff = accounts.EffectivePlan(a);
    Figures f = usage.Get(a.Username);
    auto row = [&](const char* key, const char* label, int64_t used, int64_t limit) {
      if (limit <= 0) return;
      // Multiplying first keeps the precision; dividing first would give 0 for anything below the
      // limit. The result is cut down, so 79.9% is 79 and does not reach a threshold of 80.
      int64_t p = used * 100 / limit;
      int level = p >= 100 ? 2 : (p >= thresholdPct ? 1 : 0);
      fire(a.Username, key, label, level, p, hooks);
    };
    auto counted = [&](const char* key, const char* label, int64_t limit) {
      if (limit <= 0 || !hooks.count) return;
      // The same key asks the hook and names the remembered level. Without an answer, that level
      // stays as it was.
      if (auto n = hooks.count(a.Username, key)) row(key, label, *n, limit);
    };
    // The disk limit comes from the account's own limits, the others from its effective plan.
    row("disk", "Disk usage", f.Disk, a.Limits.DiskQuotaMB * kMiB);
    row("traffic", "Monthly traffic", f.Traffic, eff.TrafficMB * kMiB);
    counted("sites", "Sites", eff.MaxSites);
    counted("databases", "Databases", eff.MaxDatabases);
    counted("mailboxes", "Mailboxes", eff.MaxMailboxes);
  }
}

void LimitWatch::fire(const std::string& user, const std::string& key, const std::string& label,
                      int level, int64_t pct, const Hooks& hooks) {
  {
    std::lock_guard l(mu);
    // A first lookup creates level 0, so an account already near a limit is announced on its first
    // check. The levels live in memory only, so a new LimitWatch announces again.
    int& prev = last[user + "|" + key];
    // A fall from 2 to 1 is stored without a notice, and a later return to 2 notifies again.
    if (level <= prev) {
      prev = level;
      return;
    }
    prev = level;
  }
  // The lock is released by now, so a slow hook does not hold it. A jump from 0 to 2 sends only
  // the limit notice, not the warning.
  if (!hooks.notifyUser) return;
  if (level == 1) {
    hooks.notifyUser(user, "limits", "warning", label + " nearing its limit",
                     fmt::format("{} is at {}% of its limit.", label, pct));
  } else {
    hooks.notifyUser(user, "limits", "error", label + " limit reached",
                     fmt::format("{} has reached its limit ({}% used).", label, pct));
  }
}

}  // namespace panel::usage
