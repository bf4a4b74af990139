#pragma once
// One site's traffic in one UTC hour (Bucket), a day of them (dayRoll) stored as one gzip JSON
// file per site and day, the ranking of count maps (topKV, topK) and the HyperLogLog sketch
// (hll) that estimates distinct visitors across hours, days and restarts.
//
//   dayRoll day = loadDay(path);
//   day.Hours[hour].add(hit);
//   TRY(saveDay(path, day));

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/analytics/parse.h"
#include "internal/base/error.h"

namespace panel::analytics {

// Hashes a key of a count map as a std::string or a std::string_view alike, so that counting
// a request looks its keys up without copying them.
struct countsHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Counts = std::unordered_map<std::string, int64_t, countsHash, std::equal_to<>>;

// One ranked entry of a count map.
struct KV {
  std::string Key;
  int64_t Count = 0;
  bool operator==(const KV&) const = default;
};

// The entries of m, highest count first and equal counts by key; at most n when n > 0.
std::vector<KV> topKV(const Counts& m, int n);
// m with at most cap entries, the first cap of topKV.
Counts topK(const Counts& m, size_t cap);
// Cuts m back to cap entries while counting: the highest counts stay and, of the entries at
// the lowest count kept, those met first. Only the counts are ranked, no key is compared, so
// a flood of new keys cutting a map often stays cheap; what is saved or shown is ranked by
// topKV and topK. shedBy does the same for a map whose values hold their count elsewhere
// (countOf gives it).
template <class Map, class CountOf>
void shedBy(Map& m, size_t cap, CountOf countOf) {
  if (m.size() <= cap) return;
  if (cap == 0) return m.clear();
  thread_local std::vector<int64_t> counts;
  counts.clear();
  counts.reserve(m.size());
  for (const auto& [k, v] : m) counts.push_back(countOf(v));
  auto nth = counts.begin() + static_cast<std::ptrdiff_t>(cap - 1);
  std::nth_element(counts.begin(), nth, counts.end(), std::greater<>());
  const int64_t least = *nth;
  size_t above = 0;
  for (int64_t n : counts) above += n > least ? 1 : 0;
  size_t ties = cap - above;  // entries at least that stay
  for (auto it = m.begin(); it != m.end();) {
    const int64_t n = countOf(it->second);
    bool keep = n > least || (n == least && ties > 0);
    if (keep && n == least) ties--;
    it = keep ? std::next(it) : m.erase(it);
  }
}
inline void shed(Counts& m, size_t cap) {
  shedBy(m, cap, [](int64_t n) { return n; });
}

// A latency class: its name and its exclusive upper bound in milliseconds.
struct latClass {
  std::string_view Name;
  int64_t Bound;
};
inline constexpr std::array<latClass, 9> latClasses = {{{"<10ms", 10},
                                                        {"10-50ms", 50},
                                                        {"50-100ms", 100},
                                                        {"100-250ms", 250},
                                                        {"250-500ms", 500},
                                                        {"500ms-1s", 1000},
                                                        {"1-2.5s", 2500},
                                                        {"2.5-5s", 5000},
                                                        {">5s", 10000}}};

// The distinct-visitor sketch: 4096 one-byte registers, absent (empty) until the first value
// or merge. A register array of any other length (a damaged file) counts as absent.
struct hll {
  static constexpr size_t kRegisters = 4096;
  std::string reg;

  void addString(std::string_view s);
  int64_t count() const;
  // Register-wise maximum of other into this sketch.
  void merge(const hll& other);
  bool present() const { return reg.size() == kRegisters; }
};

// What add remembers between the requests it counts into one bucket: where the counts of the
// texts from fixed tables live (status and latency classes, minutes, agent classes, country
// codes), found by the text's address instead of its hash. It holds only while add alone
// changes the bucket, and only for hits whose class and country texts are the classifiers'
// and the country table's own texts, as parseLine and the collector give them.
class addMemo {
 public:
  int64_t& count(Counts& m, int which, std::string_view key);

 private:
  struct slot {
    const char* key = nullptr;
    size_t len = 0;
    int which = -1;
    int64_t* n = nullptr;
  };
  std::array<slot, 256> slots{};
};

struct Bucket {
  int64_t Hits = 0, Human = 0, Bytes = 0;
  Counts Status, Pages, Refs, Brows, OS, Dev, Geo;
  hll HLL;
  Counts Methods, IPs, Err4, Err5, Mins, Bots, Lat;
  int64_t LatSum = 0, LatN = 0;

  // Counts one request.
  void add(const logHit& h);
  // Counts one request with the memo of the requests counted into this bucket before.
  void add(const logHit& h, addMemo& memo);
  // Cuts the maps whose keys the requests choose to their caps (pages 300, referrers 150,
  // addresses, methods and the two error maps 100). add keeps each below twice its cap.
  void trim();
  // The count map a dimension name reads ("browsers" is Brows, ...), or null for any other.
  const Counts* dim(std::string_view name) const;
};

// The count maps of a bucket with their names in the day file, in the file's order: the
// first kListsBeforeSketch come before the sketch ("u"), the others after it.
struct bucketList {
  const char* key;
  Counts Bucket::*map;
};
inline constexpr std::array<bucketList, 14> kBucketLists = {{{"s", &Bucket::Status},
                                                             {"p", &Bucket::Pages},
                                                             {"r", &Bucket::Refs},
                                                             {"br", &Bucket::Brows},
                                                             {"os", &Bucket::OS},
                                                             {"dv", &Bucket::Dev},
                                                             {"g", &Bucket::Geo},
                                                             {"m", &Bucket::Methods},
                                                             {"ip", &Bucket::IPs},
                                                             {"e4", &Bucket::Err4},
                                                             {"e5", &Bucket::Err5},
                                                             {"mn", &Bucket::Mins},
                                                             {"bt", &Bucket::Bots},
                                                             {"lt", &Bucket::Lat}}};
inline constexpr size_t kListsBeforeSketch = 7;

// One site's UTC day: hour (0-23) to its bucket, only hours that saw a request.
struct dayRoll {
  std::map<int, Bucket> Hours;
};

// A day file read flat, for a report that merges many days: each hour's sums and sketch, and
// the entries of its count maps in file order as (list, key, count), the keys viewing the
// file's own text (or kept in escaped when the file escaped them). No map is built per hour,
// so a month of busy days costs one look-up per entry in the report's own totals. The entries
// are as the file has them: a key twice in one map is there twice (decodeDay keeps the first).
struct flatDay {
  struct entry {
    std::string_view key;
    int64_t n = 0;
    uint8_t list = 0;  // index in kBucketLists
  };
  struct hour {
    bool present = false;
    int64_t Hits = 0, Human = 0, Bytes = 0, LatSum = 0, LatN = 0;
    hll HLL;
    size_t begin = 0, end = 0;  // its entries
  };
  std::array<hour, 24> hours;
  std::vector<entry> entries;
  std::string text;
  std::deque<std::string> escaped;

  flatDay() = default;
  // The keys view text: a copy would view the original's.
  flatDay(const flatDay&) = delete;
  flatDay& operator=(const flatDay&) = delete;
};

// The day file as stored (JSON, then gzip), trimming every bucket first. A day whose file
// would reach 300 KB even so keeps fewer entries of the trimmed maps, the least counted going,
// until it does not.
std::string encodeDay(dayRoll& day);
// The day held in file bytes; ok is false when they are not a gzip JSON day.
dayRoll decodeDay(std::string_view data, bool& ok);

// The day at path; an empty day when the file is missing, unreadable or not a day file.
dayRoll loadDay(const std::string& path);
// loadDay with only the sums and sketches of each hour, its count maps left empty: what the
// totals of a range need, without building thousands of map entries per busy day.
dayRoll loadDaySums(const std::string& path);
// The day at path read flat into day (emptied first); it stays empty when the file is missing,
// unreadable or not a day file, as loadDay's day does.
void loadFlatDay(const std::string& path, flatDay& day);
// Writes day to path + ".tmp" (trimmed, gzip JSON), leaving path as it is.
base::Result<void> stageDay(const std::string& path, dayRoll& day);
// Writes day to path through path + ".tmp" and a rename.
base::Result<void> saveDay(const std::string& path, dayRoll& day);

// "YYYY-MM-DD" of the UTC day of a Unix time.
std::string dayText(int64_t unix);
// The UTC start (Unix seconds) of a day as dayText writes it ("2027-01-01"); -1 for any other
// text.
int64_t dayOfText(std::string_view text);
// 00:00:00 UTC of the day of a Unix time.
int64_t dayStart(int64_t unix);

}  // namespace panel::analytics
