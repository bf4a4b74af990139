#include "internal/metrics/dbsizes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/json_parse.h"
#include "internal/metrics/collector.h"
#include "internal/metrics/store.h"

namespace panel::metrics {
std::string ToJSON(const DBSizeSeries& s) {
  nlohmann::ordered_json j;
  j["t"] = s.T;
  j["v"] = s.V;
  return j.dump();
}

std::string pgSizeKey(std::string_view name) { return "pg:" + std::string(name); }

namespace {

// The last whole line (one that ends in a newline: the sampler writes a line and its newline in
// one write) of the day file at path, read backwards from its end, so that start-up reads one
// sample rather than a day of them; empty when there is none or it is longer than limit.
std::string lastLine(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "";
  }
  constexpr size_t kChunk = 64 << 10;
  // The chunks read back from the end, the last first, each scanned once as it comes: the
  // line is copied out of them once its start is found.
  std::vector<std::string> chunks;
  size_t held = 0;
  off_t end = st.st_size;  // where the bytes read so far start in the file
  // File offsets: stop, the newline that ends the line (the first of the newlines at the end);
  // from, where the line starts. A partial line after the last newline is not one.
  off_t stop = -1, from = -1;
  bool inRun = false;  // stop is set and the bytes before it are still newlines
  while (from < 0) {
    if (end == 0) {
      // The file's start ends the line, if one has begun.
      if (stop > 0 && !inRun) from = 0;
      break;
    }
    if (held > limit + 2) break;
    size_t n = std::min<size_t>(kChunk, static_cast<size_t>(end));
    std::string chunk(n, '\0');
    ssize_t got = ::pread(fd, chunk.data(), n, end - static_cast<off_t>(n));
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(n)) break;
    end -= static_cast<off_t>(n);
    held += n;
    for (size_t i = n; i-- > 0;) {
      bool newline = chunk[i] == '\n';
      off_t at = end + static_cast<off_t>(i);
      if (stop < 0) {
        if (newline) {
          stop = at;
          inRun = true;
        }
      } else if (inRun) {
        if (newline)
          stop = at;
        else
          inRun = false;
      } else if (newline) {
        from = at + 1;
        break;
      }
    }
    chunks.push_back(std::move(chunk));
  }
  ::close(fd);
  std::string out;
  if (from < 0 || static_cast<size_t>(stop - from) > limit) return out;
  out.reserve(static_cast<size_t>(stop - from));
  // From the first chunk in the file to the last.
  off_t at = end;
  for (auto c = chunks.rbegin(); c != chunks.rend(); ++c) {
    off_t lo = std::max(at, from), hi = std::min(at + static_cast<off_t>(c->size()), stop);
    if (lo < hi) out.append(*c, static_cast<size_t>(lo - at), static_cast<size_t>(hi - lo));
    at += static_cast<off_t>(c->size());
  }
  return out;
}

// The sample of a line as the collector writes it; null for any other text.
std::shared_ptr<const DBSizeSample> sampleOf(std::string_view line) {
  nlohmann::json j = base::ParseJSONText(line, false);
  if (j.is_discarded() || !j.is_object()) return nullptr;
  auto at = j.find("t");
  auto s = j.find("s");
  if (at == j.end() || !at->is_number() || s == j.end() || !s->is_object()) return nullptr;
  auto out = std::make_shared<DBSizeSample>();
  out->T = at->get<int64_t>();
  for (auto it = s->begin(); it != s->end(); ++it)
    if (it->is_number()) out->S[it.key()] = it->get<int64_t>();
  return out;
}

}  // namespace

DBSizeCollector::DBSizeCollector(std::string dirIn, std::function<DBSizeReading()> readIn,
                                 int retentionIn, std::function<base::Time()> nowIn)
    : dir(std::move(dirIn)),
      read(std::move(readIn)),
      retention(retentionIn),
      now(std::move(nowIn)) {
  if (!now) now = base::Time::Now;
}

void DBSizeCollector::Run(std::chrono::seconds period, std::stop_token stop) {
  if (stop.stop_requested()) return;
  sample();
  while (waitPeriod(period, stop)) sample();
}

void DBSizeCollector::sample() {
  DBSizeReading got = read ? read() : DBSizeReading{};
  if (got.Sizes.empty()) return;
  int64_t t = now().Unix();
  nlohmann::json line = {{"t", t}, {"s", got.Sizes}};
  appendLocked(dir, t, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  {
    auto written = std::make_shared<const DBSizeSample>(
        DBSizeSample{t, std::move(got.Sizes), std::move(got.Tables)});
    std::string path = dayPath(dir, t);
    base::FileStamp stamp = base::StampOf(path);
    std::scoped_lock lock(lastMu);
    last = std::move(written);
    seenPath = std::move(path);
    seenStamp = stamp;
  }
  pruneLocked(dir, t, retention);
  compactLocked(dir, t, 30, 86400, kSizeLineLimit, sizeMeanLine, compacted);
}

std::string sizeMeanLine(int64_t start, const std::vector<std::string_view>& lines) {
  std::map<std::string, std::pair<double, int>> sums;
  for (std::string_view text : lines) {
    nlohmann::json j = base::ParseJSONText(text, false);
    if (j.is_discarded() || !j.is_object()) continue;
    auto s = j.find("s");
    if (s == j.end() || !s->is_object()) continue;
    for (auto it = s->begin(); it != s->end(); ++it) {
      if (!it->is_number()) continue;
      auto& [sum, n] = sums[it.key()];
      sum += it->get<double>();
      ++n;
    }
  }
  if (sums.empty()) return "";
  nlohmann::json s = nlohmann::json::object();
  for (const auto& [name, v] : sums) s[name] = std::llround(v.first / v.second);
  return nlohmann::json{{"t", start}, {"s", std::move(s)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::shared_ptr<const DBSizeSample> DBSizeCollector::recent() const {
  const int64_t t = now().Unix();
  std::string today = dayPath(dir, t);
  base::FileStamp stamp = base::StampOf(today);
  std::shared_ptr<const DBSizeSample> held;
  {
    std::scoped_lock lock(lastMu);
    if (today == seenPath && stamp == seenStamp) {
      held = last;
    } else {
      // Read under the lock: the views that find the file changed wait for one reading of it.
      for (int64_t day : {t, t - 86400}) {
        held = sampleOf(lastLine(dayPath(dir, day), kSizeLineLimit));
        if (held) break;
      }
      last = held;
      seenPath = std::move(today);
      seenStamp = stamp;
    }
  }
  if (!held) return nullptr;
  // As the day files answer: a sample of the day before yesterday is none.
  std::string day = utcDate(held->T);
  if (day != utcDate(t) && day != utcDate(t - 86400)) return nullptr;
  return held;
}

std::optional<DBSizeSample> DBSizeCollector::Last() const {
  auto held = recent();
  if (!held) return std::nullopt;
  return *held;
}

DBSizeCollector::Figures DBSizeCollector::RecentOr(const DBSizeCollector* collector, Figure figure,
                                                   const std::vector<std::string>& names,
                                                   std::string_view keyPrefix,
                                                   const Measure& measure, int64_t* at) {
  int64_t sampled = 0;
  std::optional<Figures> kept;
  if (collector != nullptr)
    kept = collector->keptOf(figure == Figure::Sizes ? &DBSizeSample::S : &DBSizeSample::Tables,
                             names, keyPrefix, measure, sampled);
  if (at != nullptr) *at = sampled;
  if (kept) return std::move(*kept);
  return measure(names);
}

std::optional<DBSizeCollector::Figures> DBSizeCollector::keptOf(
    Figures DBSizeSample::*figure, const std::vector<std::string>& names,
    std::string_view keyPrefix, const Measure& measure, int64_t& at) const {
  at = 0;
  std::shared_ptr<const DBSizeSample> last = recent();
  if (!last || now().Unix() - last->T > kRecentAge || ((*last).*figure).empty())
    return std::nullopt;
  const std::map<std::string, int64_t>& kept = (*last).*figure;
  std::map<std::string, int64_t> out;
  std::vector<std::string> fresh;
  for (const std::string& name : names) {
    auto it = kept.find(std::string(keyPrefix) + name);
    if (it == kept.end()) {
      fresh.push_back(name);
      continue;
    }
    out[name] = it->second;
    at = last->T;
  }
  if (!fresh.empty() && measure) out.merge(measure(fresh));
  return out;
}

DBSizeSeries DBSizeCollector::Query(int64_t from, int64_t to, std::string_view name,
                                    int points) const {
  std::vector<std::pair<int64_t, int64_t>> found;
  const std::string quoted = quotedKey(name);
  const std::string key = base::ParseJSONText(quoted).get<std::string>();  // as stored
  for (const std::string& path : rangeFiles(dir, from, to, now().Unix(), retention)) {
    readDay(path, kSizeLineLimit, [&](std::string_view text) {
      int64_t when = 0;
      std::string_view value;
      if (scanMember(text, "s", quoted, when, value)) {
        if (value.empty() || when < from || when > to) return;
        int64_t bytes = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), bytes);
        if (ec == std::errc() && p == value.data() + value.size())
          return found.emplace_back(when, bytes), void();
      }
      nlohmann::json j = base::ParseJSONText(text, false);
      if (j.is_discarded() || !j.is_object()) return;
      auto t = j.find("t");
      auto s = j.find("s");
      if (t == j.end() || !t->is_number() || s == j.end() || !s->is_object()) return;
      int64_t at = t->get<int64_t>();
      if (at < from || at > to) return;
      auto v = s->find(key);
      if (v != s->end() && v->is_number()) found.emplace_back(at, v->get<int64_t>());
    });
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const Buckets bk = bucketsFor(from, to, points, 240);
  std::map<int64_t, std::pair<double, int>> buckets;
  for (const auto& [t, bytes] : found) {
    auto& b = buckets[bk.Start(t)];
    b.first += static_cast<double>(bytes) / 1048576;
    ++b.second;
  }
  DBSizeSeries out;
  for (const auto& [start, b] : buckets) {
    out.T.push_back(start);
    out.V.push_back(round1(b.first / b.second));
  }
  return out;
}

}  // namespace panel::metrics
