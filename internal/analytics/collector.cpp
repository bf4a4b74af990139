#include "internal/analytics/collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/json_parse.h"

namespace panel::analytics {

base::Result<int> openPlainLog(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Err("{} is not a file", path);
  }
  return fd;
}

Collector::Collector(std::string dir, SitesFn sites, OpenFn open)
    : dir(dir), sitesFn(std::move(sites)), openFn(std::move(open)) {}

std::unique_ptr<Collector> Collector::New(std::string dir, const std::string& geoPath,
                                          SitesFn sites, OpenFn open,
                                          std::chrono::nanoseconds settle) {
  if (!open) open = [](const SiteInfo& s) { return openPlainLog(s.AccessLog); };
  std::unique_ptr<Collector> c(new Collector(std::move(dir), std::move(sites), std::move(open)));
  c->settle = settle;
  if (!geoPath.empty()) {
    if (auto g = LoadGeo(geoPath)) c->geo.emplace(std::move(*g));
  }
  c->loadOffsets();
  (void)c->recover();
  return c;
}

std::string Collector::offsetsPath() const { return dir + "/offsets.json"; }

std::string siteDirName(std::string_view siteID) {
  std::string id(siteID);
  for (char& ch : id) {
    if (ch == '\0' || ch == '/' || ch == '\\') ch = '_';
  }
  // "." and ".." would name the sites directory itself or its parent.
  if (id == "." || id == "..") id = std::string(id.size(), '_');
  return id;
}

namespace {

// Replaces path with text through path + ".tmp" and a rename (not synced, as the day files).
bool replaceFile(const std::string& path, std::string_view text) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Whether s is a day as day files name it ("2027-01-01").
bool isDayText(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (i != 4 && i != 7 && (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

}  // namespace

std::string Collector::siteDir(std::string_view siteID) const {
  return dir + "/sites/" + siteDirName(siteID);
}

std::string Collector::dayPath(std::string_view siteID, int64_t unix) const {
  return siteDir(siteID) + "/" + dayText(unix) + ".json.gz";
}

std::string Collector::commitPath(std::string_view siteID) const {
  return dir + "/commits/" + siteDirName(siteID) + ".json";
}

void Collector::loadOffsets() {
  offsets.clear();
  auto text = base::ReadFile(offsetsPath());
  if (!text) return;
  auto j = base::ParseJSONText(*text, false);
  if (j.is_discarded() || !j.is_object()) return;
  for (const auto& [path, v] : j.items()) {
    if (!v.is_object()) continue;
    logState st;
    if (auto it = v.find("dev"); it != v.end() && it->is_number_unsigned()) st.Dev = *it;
    if (auto it = v.find("ino"); it != v.end() && it->is_number_unsigned()) st.Ino = *it;
    if (auto it = v.find("off"); it != v.end() && it->is_number_integer()) st.Off = *it;
    offsets[path] = st;
  }
}

bool Collector::saveOffsets() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [path, st] : offsets) {
    j[path] = {{"dev", st.Dev}, {"ino", st.Ino}, {"off", st.Off}};
  }
  std::string text = j.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (!base::MkdirAll(dir, 0750)) return false;
  return replaceFile(offsetsPath(), text);
}

Bucket& Collector::bucketFor(std::string_view siteID, int64_t utc, dayMap& days, dayMemo& memo) {
  int64_t start = dayStart(utc);
  int hour = static_cast<int>((utc - start) / 3600);
  // The bucket the lines leave (its hour is mostly over) is cut to its caps now, while its maps
  // are in the cache, rather than when its day is written.
  if (memo.bucket != nullptr && (start != memo.start || hour != memo.hour)) memo.bucket->trim();
  if (start != memo.start || memo.roll == nullptr) {
    std::string path = dayPath(siteID, utc);
    auto it = days.find(path);
    if (it == days.end()) {
      dayRoll day;
      if (auto data = base::ReadFile(path); data && !data->empty()) {
        bool ok = false;
        day = decodeDay(*data, ok);
        // A damaged day is kept beside the new one instead of being overwritten.
        if (!ok) {
          (void)::rename(path.c_str(), (path + ".bad").c_str());
          forgetSummary(path);
        }
      }
      it = days.emplace(std::move(path), std::move(day)).first;
    }
    memo.start = start;
    memo.roll = &it->second;
    memo.bucket = nullptr;
  }
  if (hour != memo.hour || memo.bucket == nullptr) {
    memo.hour = hour;
    memo.bucket = &memo.roll->Hours[hour];
    memo.counts = {};
  }
  return *memo.bucket;
}

namespace {

constexpr size_t kReadChunk = 64 << 10;
constexpr size_t kMaxLogLine = 1 << 20;

}  // namespace

std::optional<logState> Collector::ingest(const SiteInfo& s, dayMap& days) {
  auto opened = openFn(s);
  if (!opened) return std::nullopt;
  int fd = *opened;
  struct stat st {};
  // Whatever the opener, only a regular file is read: a FIFO or a device would block the pass.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  logState now{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
               static_cast<int64_t>(st.st_size)};
  logState saved;
  if (auto it = offsets.find(s.AccessLog); it != offsets.end()) saved = it->second;
  int64_t pos =
      saved.Dev == now.Dev && saved.Ino == now.Ino && now.Off >= saved.Off ? saved.Off : 0;

  uaCache cache;
  dayMemo memo;
  auto count = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto hit = parseLine(line, cache);
    if (!hit) return;
    if (geo && !hit->Bot) hit->Country = geo->Lookup(hit->IP);
    bucketFor(s.ID, hit->Time, days, memo).add(*hit, memo.counts);
  };
  // Lines are counted where they were read; only a line cut by the end of a read moves to the
  // front of the buffer, which grows up to the longest line read.
  std::string buf(kReadChunk, '\0');
  size_t have = 0;
  bool tooLong = false;
  while (pos < now.Off) {
    if (have == buf.size()) {
      // A line past 1 MiB ends this log's reading for the pass; its position still moves on.
      if (buf.size() >= kMaxLogLine) {
        tooLong = true;
        break;
      }
      buf.resize(std::min(buf.size() * 2, kMaxLogLine));
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(buf.size() - have, now.Off - pos));
    ssize_t n = ::pread(fd, buf.data() + have, want, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pos += n;
    have += static_cast<size_t>(n);
    const char* data = buf.data();
    size_t start = 0;
    while (const void* nl = std::memchr(data + start, '\n', have - start)) {
      size_t end = static_cast<size_t>(static_cast<const char*>(nl) - data);
      count(std::string_view(data + start, end - start));
      start = end + 1;
    }
    std::memmove(buf.data(), data + start, have - start);
    have -= start;
  }
  if (!tooLong && have > 0) count(std::string_view(buf.data(), have));
  ::close(fd);
  return now;
}

// A site's commit record, written once all its day files of a pass are staged: the staged
// days and the log position they count up to. Once it is in place the pass counts as done for
// the site, whatever happens next: the renames that did not happen and the position that was
// not saved are redone from it (rollForward) before the site's log is read again.
struct Collector::commitRecord {
  std::string path;  // of the record itself
  std::string log;
  logState state;
  std::vector<std::string> days;  // day file paths
};

Collector::commitResult Collector::commitDays(const SiteInfo& s, dayMap& days, const logState& st) {
  std::vector<std::string> staged;
  auto unstage = [&] {
    for (const std::string& p : staged) ::unlink((p + ".tmp").c_str());
    return commitResult::Failed;
  };
  nlohmann::json dayNames = nlohmann::json::array();
  for (auto& [path, day] : days) {
    if (!stageDay(path, day)) return unstage();
    staged.push_back(path);
    std::string_view name(path);
    name.remove_prefix(name.rfind('/') + 1);
    dayNames.push_back(std::string(name.substr(0, name.find('.'))));
  }
  commitRecord rec{commitPath(s.ID), s.AccessLog, st, staged};
  nlohmann::json j = {{"site", siteDirName(s.ID)},
                      {"log", s.AccessLog},
                      {"dev", st.Dev},
                      {"ino", st.Ino},
                      {"off", st.Off},
                      {"days", dayNames}};
  if (!base::MkdirAll(dir + "/commits", 0750) ||
      !replaceFile(rec.path, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) {
    return unstage();
  }
  if (!rollForward(rec)) return commitResult::Pending;
  // The days just written are summarized as they are in memory: after every pass the Web tab
  // would otherwise read today's file of every busy site again.
  for (const auto& [path, day] : days) {
    if (base::FileStamp stamp = base::StampOf(path); !stamp.missing) keepSummary(path, stamp, day);
    keepVisits(s.ID, path, day);
  }
  return commitResult::Done;
}

bool Collector::rollForward(const commitRecord& rec) {
  bool done = true;
  for (const std::string& p : rec.days) {
    std::string tmp = p + ".tmp";
    // A missing copy was put in place before.
    if (::rename(tmp.c_str(), p.c_str()) != 0 && errno != ENOENT) done = false;
    forgetSummary(p);
  }
  if (done) offsets[rec.log] = rec.state;
  return done;
}

std::set<std::string> Collector::recover() {
  std::vector<commitRecord> recs;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir + "/commits", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string path = it->path().string();
    if (!path.ends_with(".json")) continue;
    auto text = base::ReadFile(path);
    auto j = base::ParseJSONText(text ? *text : "", false);
    bool ok = j.is_object() && j.contains("log") && j["log"].is_string() && j.contains("site") &&
              j["site"].is_string() && j.contains("days") && j["days"].is_array();
    std::string site = ok ? j["site"].get<std::string>() : "";
    if (!ok || site.empty() || site != siteDirName(site)) {
      // Records are put in place whole; anything else is kept aside, not acted on.
      (void)::rename(path.c_str(), (path + ".bad").c_str());
      continue;
    }
    commitRecord rec{path, j["log"].get<std::string>(), {}, {}};
    rec.state.Dev = j.value("dev", uint64_t{0});
    rec.state.Ino = j.value("ino", uint64_t{0});
    rec.state.Off = j.value("off", int64_t{0});
    for (const auto& d : j["days"]) {
      if (!d.is_string() || !isDayText(d.get<std::string>())) continue;
      rec.days.push_back(dir + "/sites/" + site + "/" + d.get<std::string>() + ".json.gz");
    }
    recs.push_back(std::move(rec));
  }
  std::set<std::string> blocked;
  std::vector<std::string> done;
  for (const commitRecord& rec : recs) {
    if (rollForward(rec)) {
      done.push_back(rec.path);
    } else {
      blocked.insert(rec.log);
      blocked.insert(rec.path);
    }
  }
  if (done.empty()) return blocked;
  if (!saveOffsets()) {
    // Until the positions are saved the records hold them, and their logs wait.
    for (const commitRecord& rec : recs) blocked.insert({rec.log, rec.path});
    return blocked;
  }
  for (const std::string& p : done) ::unlink(p.c_str());
  return blocked;
}

void Collector::Collect() {
  std::scoped_lock pass(passMu);
  std::vector<SiteInfo> sites = sitesFn ? sitesFn() : std::vector<SiteInfo>{};
  std::set<std::string> blocked;
  {
    std::scoped_lock lock(mu);
    blocked = recover();
  }
  std::vector<std::string> records;  // written by this pass, done once the positions are saved
  // Positions belong to the log path: a log that two sites name is counted by the first.
  std::set<std::string> seen;
  for (const SiteInfo& s : sites) {
    if (s.ID.empty() || s.AccessLog.empty() || !seen.insert(s.AccessLog).second) continue;
    // A log whose last counting is not yet wholly in place waits for it.
    if (blocked.count(s.AccessLog) != 0 || blocked.count(commitPath(s.ID)) != 0) continue;
    // The lock is taken per site, so a query waits for one site's ingest at most.
    std::scoped_lock lock(mu);
    dayMap days;
    std::optional<logState> st = ingest(s, days);
    if (!st) continue;
    if (days.empty()) {
      offsets[s.AccessLog] = *st;
      continue;
    }
    // Otherwise the position moves with the days (Done), stays (Failed: counted next pass)
    // or waits in the record (Pending).
    if (commitDays(s, days, *st) == commitResult::Done) records.push_back(commitPath(s.ID));
  }
  std::scoped_lock lock(mu);
  if (saveOffsets()) {
    for (const std::string& p : records) ::unlink(p.c_str());
  }
}

void Collector::warmSummaries() {
  std::vector<SiteInfo> sites = sitesFn ? sitesFn() : std::vector<SiteInfo>{};
  // At most half the summaries kept, so that the warming does not push itself out.
  sites.resize(std::min(sites.size(), kMaxSummaries / 2 / 31));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  for (const SiteInfo& s : sites) {
    if (!s.ID.empty()) (void)Summary(s.ID, now - 30 * 86400, now);
  }
}

namespace {

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Collector::keepVisits(std::string_view siteID, const std::string& path, const dayRoll& day) {
  std::array<int64_t, 24> byHour{};
  for (const auto& [h, b] : day.Hours) {
    if (h >= 0 && h < 24) byHour[static_cast<size_t>(h)] = b.Human;
  }
  keepVisits(siteID, path, byHour);
}

void Collector::keepVisits(std::string_view siteID, const std::string& path,
                           const std::array<int64_t, 24>& byHour) {
  std::string_view name(path);
  name.remove_prefix(name.rfind('/') + 1);
  int64_t start = dayOfText(name.substr(0, name.find('.')));
  int64_t today = dayStart(nowUnix());
  if (start < 0 || start <= today - kKeptDays * 86400) return;
  int64_t human = 0;
  for (int64_t n : byHour) human += n;
  std::scoped_lock lock(visitsMu);
  keptDays& kept = visits[std::string(siteID)];
  kept.days[start] = human;
  if (start >= today - 86400) kept.hours[start] = byHour;
  // What has aged out of the window goes as the window moves.
  kept.days.erase(kept.days.begin(), kept.days.upper_bound(today - kKeptDays * 86400));
  kept.hours.erase(kept.hours.begin(), kept.hours.lower_bound(today - 86400));
}

int64_t Collector::KeptVisits(std::string_view siteID, int64_t from, int64_t to) const {
  const int64_t yesterday = dayStart(nowUnix()) - 86400;
  std::scoped_lock lock(visitsMu);
  auto it = visits.find(std::string(siteID));
  if (it == visits.end()) return 0;
  int64_t sum = 0;
  for (auto d = it->second.days.lower_bound(dayStart(from)); d != it->second.days.end(); ++d) {
    if (d->first > to) break;
    auto hours = d->first >= yesterday ? it->second.hours.find(d->first) : it->second.hours.end();
    if (hours == it->second.hours.end()) {
      sum += d->second;
      continue;
    }
    for (int h = 0; h < 24; h++) {
      int64_t hs = d->first + int64_t{h} * 3600;
      if (hs + 3599 >= from && hs <= to) sum += hours->second[static_cast<size_t>(h)];
    }
  }
  return sum;
}

void Collector::warmVisits() {
  std::vector<SiteInfo> sites = sitesFn ? sitesFn() : std::vector<SiteInfo>{};
  int64_t today = dayStart(nowUnix());
  for (const SiteInfo& s : sites) {
    if (s.ID.empty()) continue;
    // Per site, so that the queries and a pass wait for one site's days at most.
    std::scoped_lock lock(mu);
    for (int64_t d = today - (kKeptDays - 1) * 86400; d <= today; d += 86400) {
      std::string path = dayPath(s.ID, d);
      std::optional<dayRoll> day;
      if (const daySummary* sum = summaryOf(path, day)) keepVisits(s.ID, path, sum->human);
    }
  }
}

void Collector::Run(std::chrono::nanoseconds interval, std::stop_token stop) {
  std::mutex waitMu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now();
  bool first = true;
  while (!stop.stop_requested()) {
    Collect();
    if (std::exchange(first, false)) {
      warmVisits();
      warmSummaries();
    }
    next += interval;
    auto now = std::chrono::steady_clock::now();
    // A pass longer than the interval is followed at once by the next; ticks do not pile up.
    if (next < now) next = now;
    std::unique_lock lock(waitMu);
    cv.wait_until(lock, stop, next, [] { return false; });
  }
}

}  // namespace panel::analytics
