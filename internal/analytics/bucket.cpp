#include "internal/analytics/bucket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/gzip.h"
#include "internal/base/json_pull.h"

namespace panel::analytics {

std::vector<KV> topKV(const Counts& m, int n) {
  std::vector<KV> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back({k, v});
  std::sort(out.begin(), out.end(), [](const KV& a, const KV& b) {
    return a.Count != b.Count ? a.Count > b.Count : a.Key < b.Key;
  });
  if (n > 0 && static_cast<size_t>(n) < out.size()) out.resize(static_cast<size_t>(n));
  return out;
}

namespace {

// Cuts m in place to the first cap entries of topKV, in time linear in its size. The ranking
// runs over copies of the counts and key views, not through the map's nodes, and in a scratch
// list kept between calls: a flood of new addresses cuts a map every cap requests.
void cutTo(Counts& m, size_t cap) {
  if (m.size() <= cap) return;
  struct entry {
    int64_t n;
    uint64_t head;  // eight bytes of the key past the common prefix, zero-padded, big-endian
    std::string_view key;
  };
  // The prefix all keys share ("/articles/", "https://") orders none of them, so the heads
  // start after it.
  std::string_view first = m.begin()->first;
  size_t common = first.size();
  for (const auto& [k, n] : m) {
    size_t i = 0;
    while (i < common && i < k.size() && k[i] == first[i]) i++;
    common = i;
  }
  thread_local std::vector<entry> entries;
  entries.clear();
  entries.reserve(m.size());
  for (auto it = m.begin(); it != m.end(); ++it) {
    const std::string& k = it->first;
    uint64_t head = 0;
    for (size_t i = common; i < common + 8; i++) {
      head = head << 8 | (i < k.size() ? static_cast<unsigned char>(k[i]) : 0u);
    }
    entries.push_back({it->second, head, k});
  }
  // Heads that differ order their keys as the bytes do; most ties are settled by them.
  std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(cap),
                   entries.end(), [](const entry& a, const entry& b) {
                     if (a.n != b.n) return a.n > b.n;
                     return a.head != b.head ? a.head < b.head : a.key < b.key;
                   });
  // The kept entries go into a map of their own, allocated together: the nodes of a map
  // counted into for an hour lie scattered among those of every other map, and each later walk
  // through them (the day file's text, freeing the day) waited on memory node by node.
  Counts kept;
  kept.reserve(cap);
  for (auto e = entries.begin(); e != entries.begin() + static_cast<std::ptrdiff_t>(cap); ++e) {
    kept.emplace(e->key, e->n);
  }
  m = std::move(kept);
}

}  // namespace

Counts topK(const Counts& m, size_t cap) {
  Counts out = m;
  cutTo(out, cap);
  return out;
}

namespace {

// FNV-1a over the text, finished with the SplitMix64 mixer: FNV alone leaves the top bits,
// which pick the register, poorly mixed for short texts such as addresses.
uint64_t hash64(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return h;
}

}  // namespace

void hll::addString(std::string_view s) {
  if (!present()) reg.assign(kRegisters, '\0');
  uint64_t h = hash64(s);
  size_t idx = static_cast<size_t>(h >> 52);
  auto rank = static_cast<unsigned char>(std::countl_zero((h << 12) | 2048) + 1);
  auto& r = reinterpret_cast<unsigned char&>(reg[idx]);
  if (rank > r) r = rank;
}

int64_t hll::count() const {
  if (!present()) return 0;
  double sum = 0;
  int zeros = 0;
  for (char c : reg) {
    auto v = static_cast<unsigned char>(c);
    sum += std::ldexp(1.0, -static_cast<int>(v));
    if (v == 0) zeros++;
  }
  double est = 12098218.894406674 / sum;
  if (est <= 2.5 * kRegisters && zeros > 0) {
    est = kRegisters * std::log(static_cast<double>(kRegisters) / zeros);
  }
  return static_cast<int64_t>(est + 0.5);
}

void hll::merge(const hll& other) {
  if (!other.present()) return;
  if (!present()) reg.assign(kRegisters, '\0');
  for (size_t i = 0; i < kRegisters; i++) {
    auto a = static_cast<unsigned char>(reg[i]), b = static_cast<unsigned char>(other.reg[i]);
    if (b > a) reg[i] = static_cast<char>(b);
  }
}

namespace {

// The longest text a std::string holds without allocating.
const size_t kShortKey = std::string().capacity();

void bump(Counts& m, std::string_view key) {
  // A key as short as a string holds without allocating (an address, most paths) is looked up
  // and put in with one hash; a longer one is copied only when the map lacks it.
  if (key.size() <= kShortKey) {
    m.try_emplace(std::string(key), 0).first->second++;
    return;
  }
  auto it = m.find(key);
  if (it == m.end()) {
    m.emplace(std::string(key), 1);
  } else {
    it->second++;
  }
}

std::string_view statusClass(int64_t s) {
  if (s >= 500) return "5xx";
  if (s >= 400) return "4xx";
  if (s >= 300) return "3xx";
  if (s >= 200) return "2xx";
  return "1xx";
}

std::string_view minuteKey(int m) {
  static const std::array<std::string, 60> kKeys = [] {
    std::array<std::string, 60> k;
    for (int i = 0; i < 60; i++) k[static_cast<size_t>(i)] = std::to_string(i);
    return k;
  }();
  return kKeys[static_cast<size_t>(m)];
}

int64_t floorMod(int64_t a, int64_t b) { return ((a % b) + b) % b; }

// The caps of the maps whose keys come from the requests themselves.
constexpr size_t kPagesCap = 300, kRefsCap = 150, kIPsCap = 100, kErrCap = 100, kMethodsCap = 100;

// bump of a map that may hold at most cap entries once saved. Between saves it may grow to
// twice its cap and is then cut back to it, so a flood of distinct keys costs bounded memory
// and one ranking per cap new keys; keys seen more than the flood's stay, with their counts.
void bumpCapped(Counts& m, std::string_view key, size_t cap) {
  bump(m, key);
  if (m.size() > 2 * cap) shed(m, cap);
}

}  // namespace

namespace {

template <typename CountFn>
void addHit(Bucket& b, const logHit& h, CountFn&& bumpFixed) {
  b.Hits++;
  b.Bytes = addBytes(b.Bytes, h.Bytes);
  bumpFixed(b.Status, 0, statusClass(h.Status));
  bumpCapped(b.Methods, h.Method, kMethodsCap);
  bumpCapped(b.IPs, h.IP, kIPsCap);
  // The minute in the line's own offset (a +0530 log counts its own minutes).
  bumpFixed(b.Mins, 1, minuteKey(static_cast<int>(floorMod(h.Time + h.Offset, 3600) / 60)));
  if (h.Status >= 500 && !h.Path.empty()) {
    bumpCapped(b.Err5, h.Path, kErrCap);
  } else if (h.Status >= 400 && !h.Path.empty()) {
    bumpCapped(b.Err4, h.Path, kErrCap);
  }
  if (h.ReqMs > 0) {
    std::string_view cls = latClasses.back().Name;
    for (const latClass& c : latClasses) {
      if (c.Bound > h.ReqMs) {
        cls = c.Name;
        break;
      }
    }
    bumpFixed(b.Lat, 2, cls);
    b.LatSum += h.ReqMs;
    b.LatN++;
  }
  if (h.Bot) {
    bumpFixed(b.Bots, 3, h.Family.empty() ? botFamily(h.UA) : h.Family);
    return;
  }
  b.Human++;
  b.HLL.addString(h.IP);
  if (!h.Path.empty()) bumpCapped(b.Pages, h.Path, kPagesCap);
  if (!h.Ref.empty()) bumpCapped(b.Refs, h.Ref, kRefsCap);
  bumpFixed(b.Brows, 4, h.Browser.empty() ? browser(h.UA) : h.Browser);
  bumpFixed(b.OS, 5, h.OS);
  bumpFixed(b.Dev, 6, h.Device);
  if (!h.Country.empty()) bumpFixed(b.Geo, 7, h.Country);
}

}  // namespace

void Bucket::add(const logHit& h) {
  addHit(*this, h, [](Counts& m, int, std::string_view key) { bump(m, key); });
}

void Bucket::add(const logHit& h, addMemo& memo) {
  addHit(*this, h,
         [&memo](Counts& m, int which, std::string_view key) { memo.count(m, which, key)++; });
}

int64_t& addMemo::count(Counts& m, int which, std::string_view key) {
  auto at = reinterpret_cast<uintptr_t>(key.data()) ^ (static_cast<uintptr_t>(which) << 3);
  slot& s = slots[static_cast<size_t>((at * 0x9E3779B97F4A7C15ull) >> 56)];
  if (s.key == key.data() && s.len == key.size() && s.which == which) return *s.n;
  auto it = m.find(key);
  if (it == m.end()) it = m.emplace(std::string(key), 0).first;
  s = {key.data(), key.size(), which, &it->second};
  return it->second;
}

namespace {

// The maps whose keys the requests choose, with their caps.
struct cappedMap {
  Counts Bucket::*map;
  size_t cap;
};
constexpr cappedMap kCappedMaps[] = {{&Bucket::Pages, kPagesCap}, {&Bucket::Refs, kRefsCap},
                                     {&Bucket::IPs, kIPsCap},     {&Bucket::Err4, kErrCap},
                                     {&Bucket::Err5, kErrCap},    {&Bucket::Methods, kMethodsCap}};

}  // namespace

void Bucket::trim() {
  for (const cappedMap& c : kCappedMaps) cutTo(this->*c.map, c.cap);
}

const Counts* Bucket::dim(std::string_view name) const {
  struct Row {
    std::string_view name;
    const Counts Bucket::*map;
  };
  static constexpr Row kDims[] = {
      {"status", &Bucket::Status},  {"pages", &Bucket::Pages},     {"refs", &Bucket::Refs},
      {"browsers", &Bucket::Brows}, {"os", &Bucket::OS},           {"devices", &Bucket::Dev},
      {"geo", &Bucket::Geo},        {"methods", &Bucket::Methods}, {"ips", &Bucket::IPs},
      {"bots", &Bucket::Bots},      {"err4", &Bucket::Err4},       {"err5", &Bucket::Err5},
  };
  for (const Row& r : kDims) {
    if (r.name == name) return &(this->*r.map);
  }
  return nullptr;
}

namespace {

using nlohmann::json;

// Appends s as a JSON string: printable ASCII as it is, anything else as nlohmann's encoder
// writes it (escapes, and invalid UTF-8 replaced), so the day file reads back the same keys.
void putString(std::string& out, std::string_view s) {
  bool plain = std::all_of(s.begin(), s.end(),
                           [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void putInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Appends a bucket as its JSON object, in field order: "h", "hu" and "b" always, the other
// keys only when not empty or 0.
void putBucket(std::string& out, const Bucket& b) {
  out += "{\"h\":";
  putInt(out, b.Hits);
  out += ",\"hu\":";
  putInt(out, b.Human);
  out += ",\"b\":";
  putInt(out, b.Bytes);
  auto putMap = [&](const bucketList& f) {
    const Counts& m = b.*f.map;
    if (m.empty()) return;
    out += ",\"";
    out += f.key;
    out += "\":{";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ',';
      first = false;
      putString(out, k);
      out += ':';
      putInt(out, v);
    }
    out += '}';
  };
  for (size_t i = 0; i < kListsBeforeSketch; i++) putMap(kBucketLists[i]);
  if (b.HLL.present()) {
    out += ",\"u\":\"";
    out += base::Base64Encode(b.HLL.reg);
    out += '"';
  }
  for (size_t i = kListsBeforeSketch; i < kBucketLists.size(); i++) putMap(kBucketLists[i]);
  if (b.LatSum != 0) {
    out += ",\"ls\":";
    putInt(out, b.LatSum);
  }
  if (b.LatN != 0) {
    out += ",\"ln\":";
    putInt(out, b.LatN);
  }
  out += '}';
}

// Reads a day file's JSON in one pass over the text, without building the document: a busy
// day holds thousands of keys, and the statistics read a month of days at a time. The text
// must be one JSON object (any other text, or trailing text, is no day file); what inside it
// does not have the day file's shape is passed over as a document reader would pass over it
// (an hour that is not an object is an empty hour and a later one of the same hour replaces
// it, a map entry or field that is not an integer is left out). What it reads goes to the
// sink: hour(h) begins hour h afresh, field(name) is the sum a field name fills (or null),
// sketch(registers) and entry(list index, key, count) fill the current hour (the key stays
// valid until the next member name is read), and the count maps are passed over unless
// keepsLists().
template <class Sink>
class dayReader {
 public:
  dayReader(std::string_view text, Sink& sink) : in(text), sink(sink) {}

  bool read() {
    return in.object([&](std::string_view key) {
      if (key == "hours" && in.peek() == '{') return hours();
      return in.skip();
    }) && in.atEnd();
  }

 private:
  bool hours() {
    return in.object([&](std::string_view key) {
      int h = -1;
      if (!key.empty() && key.size() <= 2 &&
          std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        h = key.size() == 1 ? key[0] - '0' : (key[0] - '0') * 10 + (key[1] - '0');
      }
      if (h < 0 || h > 23) return in.skip();
      sink.hour(h);
      return in.peek() == '{' ? bucket() : in.skip();
    });
  }

  bool bucket() {
    return in.object([&](std::string_view field) {
      char next = in.peek();
      if (next == '{') {
        int list = listOf(field);
        return list >= 0 && sink.keepsLists() ? counts(static_cast<uint8_t>(list)) : in.skip();
      }
      if (next == '"') {
        std::string_view v;
        if (!in.string(v)) return false;
        if (field == "u") {
          auto reg = base::Base64Decode(v);
          // Anything but a full register array reads as no sketch.
          if (reg && reg->size() == hll::kRegisters) sink.sketch(std::move(*reg));
        }
        return true;
      }
      int64_t* slot = sink.field(field);
      std::optional<int64_t> v;
      if (!integerOrSkip(v)) return false;
      if (v && slot != nullptr) *slot = *v;
      return true;
    });
  }

  bool counts(uint8_t list) {
    return in.object([&](std::string_view key) {
      std::optional<int64_t> v;
      if (!integerOrSkip(v)) return false;
      if (v) sink.entry(list, key, *v);
      return true;
    });
  }

  // The next value: v holds it when it is an integer that fits 64 bits (a larger unsigned one
  // wraps, as the document reader's unsigned integers are cast); any other value is passed
  // over.
  bool integerOrSkip(std::optional<int64_t>& v) {
    char next = in.peek();
    if (!(next == '-' || (next >= '0' && next <= '9'))) return in.skip();
    std::string_view text;
    bool integral = false;
    if (!in.number(text, integral)) return false;
    if (!integral) return true;
    const char* end = text.data() + text.size();
    int64_t n = 0;
    if (text.front() == '-') {
      auto [at, ec] = std::from_chars(text.data(), end, n);
      if (ec != std::errc() || at != end) return true;
    } else {
      uint64_t u = 0;
      auto [at, ec] = std::from_chars(text.data(), end, u);
      if (ec != std::errc() || at != end) return true;
      n = static_cast<int64_t>(u);
    }
    v = n;
    return true;
  }

  static int listOf(std::string_view k) {
    for (size_t i = 0; i < kBucketLists.size(); i++) {
      if (k == kBucketLists[i].key) return static_cast<int>(i);
    }
    return -1;
  }

  base::JSONPull in;
  Sink& sink;
};

// The sums of a bucket-like record by their names in the day file.
template <class B>
int64_t* sumField(B& b, std::string_view field) {
  return field == "h"    ? &b.Hits
         : field == "hu" ? &b.Human
         : field == "b"  ? &b.Bytes
         : field == "ls" ? &b.LatSum
         : field == "ln" ? &b.LatN
                         : nullptr;
}

// Fills a dayRoll's buckets (their count maps only with lists); of two equal keys in one map
// the first counts.
struct rollSink {
  dayRoll& day;
  bool lists = true;
  Bucket* cur = nullptr;
  bool keepsLists() const { return lists; }
  void hour(int h) { cur = &(day.Hours[h] = Bucket{}); }
  int64_t* field(std::string_view name) { return sumField(*cur, name); }
  void sketch(std::string reg) { cur->HLL.reg = std::move(reg); }
  void entry(uint8_t list, std::string_view key, int64_t n) {
    (cur->*kBucketLists[list].map).emplace(std::string(key), n);
  }
};

// Fills a flatDay; a key the file escaped is kept in the day, any other views its text.
struct flatSink {
  flatDay& day;
  flatDay::hour* cur = nullptr;
  bool keepsLists() const { return true; }
  void hour(int h) {
    cur = &(day.hours[static_cast<size_t>(h)] = flatDay::hour{});
    cur->present = true;
    cur->begin = cur->end = day.entries.size();
  }
  int64_t* field(std::string_view name) { return sumField(*cur, name); }
  void sketch(std::string reg) { cur->HLL.reg = std::move(reg); }
  void entry(uint8_t list, std::string_view key, int64_t n) {
    const char* text = day.text.data();
    if (key.data() < text || key.data() + key.size() > text + day.text.size()) {
      key = day.escaped.emplace_back(key);
    }
    day.entries.push_back({key, n, list});
    cur->end = day.entries.size();
  }
};

// A day file decodes to at most this much JSON; the caps keep a real one far below it.
constexpr size_t kMaxDayJSON = 64 << 20;
// Every pass rewrites each day it counted into, and deflating them at zlib's default level
// took a third of a busy pass; the fastest level writes files a fifth larger.
constexpr int kDayGzipLevel = 1;

}  // namespace

namespace {

std::string gzipDay(const dayRoll& day) {
  std::string text;
  text.reserve(64 << 10);
  text = "{\"hours\":{";
  bool first = true;
  for (const auto& [h, b] : day.Hours) {
    if (!first) text += ',';
    first = false;
    text += '"';
    putInt(text, h);
    text += "\":";
    putBucket(text, b);
  }
  text += "}}\n";
  return base::GzipBytes(text, kDayGzipLevel);
}

// A day file is smaller than this, however busy its site.
constexpr size_t kMaxDayFile = 300 * 1000;

}  // namespace

std::string encodeDay(dayRoll& day) {
  for (auto& [h, b] : day.Hours) b.trim();
  std::string data = gzipDay(day);
  // The capped lists bound a day of ordinary keys far below the limit, but the keys are the
  // requests' own, and a scanner's long paths, unlike each other, can make them megabytes:
  // such a day keeps fewer of each capped list's least counted entries, halving until it fits
  // (with no such entries left, the rest of a day is a small fraction of the limit).
  for (size_t shift = 1; data.size() >= kMaxDayFile && (kPagesCap >> (shift - 1)) > 0; shift++) {
    for (auto& [h, b] : day.Hours) {
      for (const cappedMap& c : kCappedMaps) cutTo(b.*c.map, c.cap >> shift);
    }
    data = gzipDay(day);
  }
  return data;
}

namespace {

dayRoll decodeDayWith(std::string_view data, bool& ok, bool lists) {
  dayRoll day;
  auto text = base::GunzipBytes(data, kMaxDayJSON);
  ok = text.has_value();
  if (!ok) return day;
  rollSink sink{day, lists};
  if (!dayReader(*text, sink).read()) {
    ok = false;
    return {};
  }
  return day;
}

dayRoll loadDayWith(const std::string& path, bool lists) {
  auto data = base::ReadFile(path);
  if (!data) return {};
  bool ok = false;
  return decodeDayWith(*data, ok, lists);
}

}  // namespace

dayRoll decodeDay(std::string_view data, bool& ok) { return decodeDayWith(data, ok, true); }

dayRoll loadDay(const std::string& path) { return loadDayWith(path, true); }
dayRoll loadDaySums(const std::string& path) { return loadDayWith(path, false); }

void loadFlatDay(const std::string& path, flatDay& day) {
  day.hours = {};
  day.entries.clear();
  day.escaped.clear();
  day.text.clear();
  auto data = base::ReadFile(path);
  if (!data) return;
  auto text = base::GunzipBytes(*data, kMaxDayJSON);
  if (!text) return;
  day.text = std::move(*text);
  flatSink sink{day};
  if (!dayReader(day.text, sink).read()) {
    day.hours = {};
    day.entries.clear();
  }
}

base::Result<void> stageDay(const std::string& path, dayRoll& day) {
  std::string data = encodeDay(day);
  TRY(base::MkdirAll(path.substr(0, path.rfind('/')), 0750));
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return base::Err(base::ErrnoError("create " + tmp));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = base::ErrnoError("write " + tmp);
      ::close(fd);
      return base::Err(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Err(base::ErrnoError("close " + tmp));
  return {};
}

base::Result<void> saveDay(const std::string& path, dayRoll& day) {
  TRY(stageDay(path, day));
  std::string tmp = path + ".tmp";
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Err(base::ErrnoError("rename " + tmp));
  }
  return {};
}

std::string dayText(int64_t unix) {
  int64_t z = (unix >= 0 ? unix / 86400 : (unix - 86399) / 86400) + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y + (m <= 2)),
                static_cast<long long>(m), static_cast<long long>(d));
  return buf;
}

int64_t dayOfText(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return -1;
  auto num = [&](size_t at, size_t n) {
    int64_t v = 0;
    for (size_t i = at; i < at + n; i++) {
      if (text[i] < '0' || text[i] > '9') return int64_t{-1};
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  int64_t y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (y < 0 || m < 1 || m > 12 || d < 1 || d > 31) return -1;
  // Days from the civil date, the inverse of dayText's conversion.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return (era * 146097 + doe - 719468) * 86400;
}

int64_t dayStart(int64_t unix) {
  int64_t r = unix % 86400;
  if (r < 0) r += 86400;
  return unix - r;
}

}  // namespace panel::analytics
