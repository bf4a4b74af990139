#include "internal/metrics/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/base/json_parse.h"
#include "internal/base/time.h"

namespace panel::metrics {
namespace {

constexpr int64_t kDay = 86400;

// The Unix second of midnight UTC of a "YYYY-MM-DD" name; false when it is not such a date.
bool parseDayName(std::string_view name, int64_t& out) {
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
  int parts[3] = {0, 0, 0};
  size_t starts[3] = {0, 5, 8}, lens[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (size_t k = 0; k < lens[i]; ++k) {
      char c = name[starts[i] + k];
      if (c < '0' || c > '9') return false;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  if (parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || parts[2] > 31) return false;
  struct tm tm {};
  tm.tm_year = parts[0] - 1900;
  tm.tm_mon = parts[1] - 1;
  tm.tm_mday = parts[2];
  out = static_cast<int64_t>(::timegm(&tm));
  return true;
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string utcDate(int64_t t) { return base::Time::FromUnix(t).Date(); }

std::string dayPath(std::string_view dir, int64_t t) {
  return std::string(dir) + "/" + utcDate(t) + ".jsonl";
}

void appendLocked(std::string_view dir, int64_t t, std::string_view line) {
  std::string path = dayPath(dir, t);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return;
  std::string whole(line);
  whole.push_back('\n');
  // One write: readers beside the sampler see whole lines or a partial last line.
  ssize_t n;
  do {
    n = ::write(fd, whole.data(), whole.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

void pruneLocked(std::string_view dir, int64_t now, int retentionDays) {
  std::string d(dir);
  DIR* dp = ::opendir(d.c_str());
  if (!dp) return;
  const int64_t cutoff = now - static_cast<int64_t>(retentionDays) * kDay;
  std::vector<std::string> doomed;
  while (struct dirent* e = ::readdir(dp)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".jsonl")) continue;
    int64_t day = 0;
    if (!parseDayName(name.substr(0, name.size() - 6), day)) continue;
    if (day < cutoff) doomed.emplace_back(name);
  }
  ::closedir(dp);
  for (const std::string& name : doomed) ::unlink((d + "/" + name).c_str());
}

std::vector<std::string> rangeFiles(std::string_view dir, int64_t from, int64_t to, int64_t now,
                                    int retentionDays) {
  int64_t first = std::max(from - kDay, now - (static_cast<int64_t>(retentionDays) + 1) * kDay);
  int64_t last = std::min(to + kDay, now + kDay);
  std::vector<std::string> out;
  if (first > last) return out;
  // Step by calendar day from the first day's midnight, so that no date is skipped or doubled.
  int64_t day = floorDiv(first, kDay) * kDay;
  for (; day <= last; day += kDay) out.push_back(dayPath(dir, day));
  return out;
}

void readDay(const std::string& path, size_t limit,
             const std::function<void(std::string_view)>& line) {
  // O_NONBLOCK and a regular-file check: a FIFO at a day file's name must not hang a query.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  // Lines are handed out where they were read into buf; only the unfinished last line moves
  // to the front before the next read.
  constexpr size_t kChunk = 1 << 20;
  std::string buf(kChunk, '\0');
  size_t filled = 0;   // bytes of buf holding file data
  size_t scanned = 0;  // of those, bytes known to hold no newline
  bool stopped = false;
  for (;;) {
    if (buf.size() - filled < kChunk / 4) buf.resize(std::max(buf.size() * 2, filled + kChunk));
    ssize_t n = ::read(fd, buf.data() + filled, buf.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
    const char* data = buf.data();
    size_t start = 0;
    for (;;) {
      const void* hit =
          std::memchr(data + std::max(start, scanned), '\n', filled - std::max(start, scanned));
      if (hit == nullptr) break;
      size_t nl = static_cast<size_t>(static_cast<const char*>(hit) - data);
      if (nl - start > limit) {
        stopped = true;
        break;
      }
      line(std::string_view(data + start, nl - start));
      start = nl + 1;
    }
    if (stopped) break;
    std::memmove(buf.data(), data + start, filled - start);
    filled -= start;
    scanned = filled;
    if (filled > limit) {  // the unfinished line is already too long
      stopped = true;
      break;
    }
  }
  ::close(fd);
  if (!stopped && filled > 0) line(std::string_view(buf.data(), filled));
}

bool peekTime(std::string_view line, int64_t& t) {
  constexpr std::string_view kHead = "{\"t\":";
  if (!line.starts_with(kHead)) return false;
  const char* b = line.data() + kHead.size();
  const char* e = line.data() + line.size();
  auto [p, ec] = std::from_chars(b, e, t);
  return ec == std::errc() && p < e && (*p == ',' || *p == '}');
}

bool lineTime(std::string_view line, int64_t& t) {
  if (peekTime(line, t)) return true;
  nlohmann::json j = base::ParseJSONText(line, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("t");
  if (it == j.end() || !it->is_number()) return false;
  t = it->get<int64_t>();
  return true;
}

std::string quotedKey(std::string_view name) {
  return nlohmann::json(std::string(name))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The closing quote of the string that opens at from; npos when it does not end.
size_t stringEnd(std::string_view line, size_t from) {
  for (size_t q = from + 1;; ++q) {
    q = line.find('"', q);
    if (q == std::string_view::npos) return q;
    size_t slashes = 0;
    while (line[q - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return q;
  }
}

// The end of the value that starts at at: past a number, or past the "}" of an object of
// numbers; npos when it is neither.
size_t valueEnd(std::string_view line, size_t at) {
  if (at >= line.size()) return std::string_view::npos;
  if (line[at] == '{') {
    size_t close = line.find('}', at);
    if (close == std::string_view::npos) return close;
    // An object of numbers under plain keys: no string in it can hold a "}".
    std::string_view inner = line.substr(at, close - at);
    if (inner.find('\\') != std::string_view::npos || inner.find('{', 1) != std::string_view::npos)
      return std::string_view::npos;
    return close + 1;
  }
  size_t end = at;
  while (end < line.size() &&
         (std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == '-' ||
          line[end] == '+' || line[end] == '.' || line[end] == 'e' || line[end] == 'E'))
    ++end;
  return end == at ? std::string_view::npos : end;
}

}  // namespace

bool scanMember(std::string_view line, std::string_view group, std::string_view quoted, int64_t& t,
                std::string_view& value) {
  value = {};
  size_t at = 0;
  auto lit = [&](std::string_view s) {
    if (line.substr(at, s.size()) != s) return false;
    at += s.size();
    return true;
  };
  if (!lit("{\"") || !lit(group) || !lit("\":{")) return false;
  if (!lit("}")) {
    for (;;) {
      if (at >= line.size() || line[at] != '"') return false;
      const size_t end = stringEnd(line, at);
      if (end == std::string_view::npos) return false;
      const bool match = line.substr(at, end + 1 - at) == quoted;
      at = end + 1;
      if (!lit(":")) return false;
      const size_t stop = valueEnd(line, at);
      if (stop == std::string_view::npos) return false;
      if (match) value = line.substr(at, stop - at);
      at = stop;
      if (lit("}")) break;
      if (!lit(",")) return false;
    }
  }
  if (!lit(",\"t\":")) return false;
  auto [p, ec] = std::from_chars(line.data() + at, line.data() + line.size(), t);
  return ec == std::errc() && p + 1 == line.data() + line.size() && *p == '}';
}

namespace {

// Writes text to a temporary file of dir and renames it over path; false (and nothing changed)
// on any failure.
bool replaceFile(const std::string& dir, const std::string& path, const std::string& text) {
  std::string tmp = dir + "/.compact.tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == text.size() && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

}  // namespace

void compactLocked(std::string_view dirIn, int64_t now, int keepDays, int64_t width, size_t limit,
                   const MeanLine& mean, std::set<std::string>& done) {
  const std::string dir(dirIn);
  const int64_t cutoff = (floorDiv(now, kDay) - keepDays + 1) * kDay;  // first day kept raw
  std::vector<std::string> names;
  if (DIR* dp = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(dp)) {
      std::string_view name = e->d_name;
      int64_t day = 0;
      if (!name.ends_with(".jsonl") || !parseDayName(name.substr(0, name.size() - 6), day))
        continue;
      if (day < cutoff && !done.contains(std::string(name))) names.emplace_back(name);
    }
    ::closedir(dp);
  }
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    std::string out;
    bool compact = true;
    int64_t lastStart = 0;
    bool any = false;
    std::vector<std::string> group;
    int64_t groupStart = 0;
    auto flush = [&] {
      if (group.empty()) return;
      std::vector<std::string_view> views(group.begin(), group.end());
      std::string line = mean(groupStart, views);
      if (!line.empty()) out += line + "\n";
      group.clear();
    };
    readDay(path, limit, [&](std::string_view line) {
      int64_t t = 0;
      if (!lineTime(line, t)) {
        compact = false;  // an undecodable line is dropped by the rewrite
        return;
      }
      const int64_t start = floorDiv(t, width) * width;
      if (t != start || (any && start <= lastStart)) compact = false;
      any = true;
      lastStart = start;
      if (!group.empty() && start != groupStart) flush();
      groupStart = start;
      group.emplace_back(line);
    });
    flush();
    if (compact) {
      done.insert(name);
      continue;
    }
    if (replaceFile(dir, path, out)) done.insert(name);
    return;  // one rewrite a pass: a raw day of 1,000 accounts takes about a second
  }
}

int64_t bucketWidth(int64_t from, int64_t to, int points, int defaultPoints) {
  int64_t p = points < 1 ? defaultPoints : points;
  int64_t w = std::max<int64_t>(to - from, 1) / p;
  return w == 0 ? 1 : w;
}

Buckets bucketsFor(int64_t from, int64_t to, int points, int defaultPoints) {
  return Buckets{from, bucketWidth(from, to, points, defaultPoints),
                 points < 1 ? defaultPoints : points, to};
}

int64_t Buckets::Start(int64_t t) const {
  int64_t i = floorDiv(t - from, width);
  return from + width * std::min(i, count - 1);
}

int64_t Buckets::EvenStart(int64_t t) const {
  if (t == to && t > from && (t - from) % width == 0) return t - width;
  return from + width * floorDiv(t - from, width);
}

double round1(double v) { return static_cast<double>(static_cast<int64_t>(v * 10 + 0.5)) / 10; }

}  // namespace panel::metrics
