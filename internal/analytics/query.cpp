#include "internal/analytics/query.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

#include "internal/analytics/collector.h"

namespace panel::analytics {

std::array<int64_t, 3> latPercentiles(const std::array<int64_t, latClasses.size()>& counts) {
  int64_t total = 0;
  for (int64_t c : counts) total += c;
  std::array<int64_t, 3> out{};
  if (total == 0) return out;
  constexpr std::array<double, 3> kPs = {0.5, 0.95, 0.99};
  for (size_t i = 0; i < kPs.size(); i++) {
    auto target = static_cast<int64_t>(kPs[i] * static_cast<double>(total));
    out[i] = latClasses.back().Bound;
    int64_t run = 0;
    for (size_t c = 0; c < counts.size(); c++) {
      run += counts[c];
      if (run >= target) {
        out[i] = latClasses[c].Bound;
        break;
      }
    }
  }
  return out;
}

namespace {

void addAll(Counts& into, const Counts& from) {
  for (const auto& [k, v] : from) {
    auto it = into.find(k);
    if (it == into.end()) {
      into.emplace(k, v);
    } else {
      it->second += v;
    }
  }
}

// A report over a long range merges the lists of thousands of hours, and the keys of pages,
// referrers and addresses are the requests' own: a list is cut back to this many entries when
// it reaches twice as many, the most counted kept, so a year of a busy site takes megabytes.
constexpr size_t kMaxRangeKeys = 10000;

void addCapped(Counts& into, const Counts& from) {
  addAll(into, from);
  if (into.size() > 2 * kMaxRangeKeys) shed(into, kMaxRangeKeys);
}

}  // namespace

namespace {

// The totals of one Query. Every entry of the hours merged is looked up once in its list's
// totals; mark is the serial of the last hour that counted the key, so that a key a damaged
// file names twice in one map counts once, as decodeDay reads it.
class queryAcc {
 public:
  void addHour(const flatDay& day, const flatDay::hour& b, Point& p, hll& stepSketch);
  void finish(Report& r) const;

 private:
  struct total {
    int64_t n = 0;
    uint32_t mark = 0;
  };
  using totals = std::unordered_map<std::string, total, countsHash, std::equal_to<>>;
  static constexpr size_t kMins = 11, kLat = 13;
  static_assert(kBucketLists[kMins].map == &Bucket::Mins && kBucketLists[kLat].map == &Bucket::Lat);
  std::array<totals, kBucketLists.size()> lists;
  uint32_t serial = 0;
  hll sketch;
  int64_t hits = 0, human = 0, bytes = 0, latSum = 0, latN = 0, peak = 0;

  const totals& list(Counts Bucket::*map) const {
    for (size_t i = 0; i < kBucketLists.size(); i++) {
      if (kBucketLists[i].map == map) return lists[i];
    }
    return lists[0];
  }
  std::vector<KV> top(Counts Bucket::*map, int n) const {
    Counts c;
    const totals& t = list(map);
    c.reserve(t.size());
    for (const auto& [k, v] : t) c.emplace(k, v.n);
    return topKV(c, n);
  }
};

}  // namespace

void queryAcc::addHour(const flatDay& day, const flatDay::hour& b, Point& p, hll& stepSketch) {
  p.Hits += b.Hits;
  p.Human += b.Human;
  p.Bytes = addBytes(p.Bytes, b.Bytes);
  stepSketch.merge(b.HLL);
  sketch.merge(b.HLL);
  hits += b.Hits;
  human += b.Human;
  bytes = addBytes(bytes, b.Bytes);
  latSum += b.LatSum;
  latN += b.LatN;
  serial++;
  for (size_t i = b.begin; i < b.end; i++) {
    const flatDay::entry& e = day.entries[i];
    totals& m = lists[e.list];
    auto it = m.find(e.key);
    if (it == m.end()) it = m.emplace(std::string(e.key), total{}).first;
    if (it->second.mark == serial) continue;
    it->second.mark = serial;
    if (e.list == kMins) {
      peak = std::max(peak, e.n);
    } else {
      it->second.n += e.n;
    }
  }
  // The minutes are kept only to tell a key twice in one hour; the other lists are cut back as
  // they grow, as addCapped cuts them.
  lists[kMins].clear();
  for (totals& m : lists) {
    if (m.size() > 2 * kMaxRangeKeys) shedBy(m, kMaxRangeKeys, [](const total& t) { return t.n; });
  }
}

void queryAcc::finish(Report& r) const {
  r.Hits = hits;
  r.Human = human;
  r.Bytes = bytes;
  r.Uniq = sketch.count();
  r.Bots = hits - human;
  // Each ranked list of the report, the bucket list it ranks and how many entries it shows (0:
  // all).
  struct ranked {
    std::vector<KV> Report::*out;
    Counts Bucket::*list;
    int n;
  };
  static constexpr ranked kRanked[] = {
      {&Report::Status, &Bucket::Status, 0},   {&Report::Browsers, &Bucket::Brows, 0},
      {&Report::OS, &Bucket::OS, 0},           {&Report::Devices, &Bucket::Dev, 0},
      {&Report::Methods, &Bucket::Methods, 0}, {&Report::Pages, &Bucket::Pages, 25},
      {&Report::Refs, &Bucket::Refs, 25},      {&Report::IPs, &Bucket::IPs, 25},
      {&Report::BotList, &Bucket::Bots, 25},   {&Report::Err4, &Bucket::Err4, 25},
      {&Report::Err5, &Bucket::Err5, 25},      {&Report::Geo, &Bucket::Geo, 30}};
  for (const ranked& k : kRanked) r.*k.out = top(k.list, k.n);
  const totals& lat = lists[kLat];
  std::array<int64_t, latClasses.size()> classes{};
  for (size_t i = 0; i < latClasses.size(); i++) {
    auto it = lat.find(latClasses[i].Name);
    classes[i] = it == lat.end() ? 0 : it->second.n;
    if (classes[i] > 0) r.Latency.push_back({std::string(latClasses[i].Name), classes[i]});
  }
  auto ps = latPercentiles(classes);
  r.LatP50 = ps[0];
  r.LatP95 = ps[1];
  r.LatP99 = ps[2];
  r.LatAvgMs = latN > 0 ? latSum / latN : 0;
  r.PeakRPM = peak;
}

namespace {

// The stored hours of one site that count for [from, to], asked for in time order, as a
// range's steps ask for them: one day is held at a time, however long the range.
class hourReader {
 public:
  hourReader(const Collector& c, std::string_view siteID, int64_t from, int64_t to)
      : c(c), siteID(siteID), from(from), to(to) {}

  // The bucket of the hour starting at hs when it has one and counts, else null.
  const Bucket* at(int64_t hs) {
    if (hs < from || hs > to) return nullptr;
    int64_t d = dayStart(hs);
    if (d != loaded) {
      day = loadDay(c.dayPath(siteID, d));
      loaded = d;
    }
    auto it = day.Hours.find(static_cast<int>((hs - d) / 3600));
    return it == day.Hours.end() ? nullptr : &it->second;
  }

 private:
  const Collector& c;
  std::string_view siteID;
  int64_t from, to;
  int64_t loaded = -1;
  dayRoll day;
};

// The first step start and the step length of a range.
std::pair<int64_t, int64_t> firstStep(int64_t from, bool daily) {
  if (daily) return {dayStart(from), 86400};
  int64_t r = from % 3600;
  if (r < 0) r += 3600;
  return {from - r, 3600};
}

}  // namespace

Report Collector::Query(std::string_view siteID, int64_t from, int64_t to, bool daily) {
  std::scoped_lock lock(mu);
  Report r;
  r.Daily = daily;
  queryAcc acc;
  flatDay day;
  int64_t loaded = -1;
  auto [start, len] = firstStep(from, daily);
  // A start after the end has no steps at all (the first step could still begin before it).
  for (int64_t s = start; from <= to && s <= to; s += len) {
    // buildPoint
    Point p;
    p.T = s;
    hll stepSketch;
    for (int64_t hs = s; hs < s + len; hs += 3600) {
      if (hs < from || hs > to) continue;
      int64_t d = dayStart(hs);
      if (d != loaded) {
        loadFlatDay(dayPath(siteID, d), day);
        loaded = d;
      }
      const flatDay::hour& b = day.hours[static_cast<size_t>((hs - d) / 3600)];
      if (b.present) acc.addHour(day, b, p, stepSketch);
    }
    p.Uniq = stepSketch.count();
    r.Series.push_back(p);
  }
  acc.finish(r);
  return r;
}

DimSeries Collector::DimReport(std::string_view siteID, int64_t from, int64_t to, bool daily,
                               std::string_view dim, int n) {
  std::scoped_lock lock(mu);
  DimSeries out;
  out.Daily = daily;
  auto [start, len] = firstStep(from, daily);
  // Calls fn(step index, map) for the dimension's map of every counted hour, in time order.
  auto walk = [&](auto&& fn) {
    hourReader hours(*this, siteID, from, to);
    size_t i = 0;
    for (int64_t s = start; from <= to && s <= to; s += len, i++) {
      for (int64_t hs = s; hs < s + len; hs += 3600) {
        const Bucket* b = hours.at(hs);
        if (const Counts* m = b ? b->dim(dim) : nullptr) fn(i, *m);
      }
    }
  };
  for (int64_t s = start; from <= to && s <= to; s += len) out.Times.push_back(s);
  // dimPointMap: every step's map is kept while they hold few entries in all; past that only
  // the totals are, and the top categories' values are read again step by step.
  Counts totals;
  std::vector<Counts> steps(out.Times.size());
  size_t kept = 0;
  bool stepsKept = true;
  walk([&](size_t i, const Counts& m) {
    addCapped(totals, m);
    if (!stepsKept) return;
    kept -= steps[i].size();
    addAll(steps[i], m);
    kept += steps[i].size();
    if (kept > 4 * kMaxRangeKeys) {
      stepsKept = false;
      steps.assign(out.Times.size(), Counts{});
    }
  });
  std::vector<KV> top = topKV(totals, n);
  if (!stepsKept) {
    walk([&](size_t i, const Counts& m) {
      for (const KV& kv : top) {
        if (auto it = m.find(kv.Key); it != m.end()) steps[i][kv.Key] += it->second;
      }
    });
  }
  for (KV& kv : top) {
    DimCat c;
    c.Total = kv.Count;
    c.Vals.reserve(steps.size());
    for (const Counts& step : steps) {
      auto it = step.find(kv.Key);
      c.Vals.push_back(it == step.end() ? 0 : it->second);
    }
    c.Key = std::move(kv.Key);
    out.Cats.push_back(std::move(c));
  }
  return out;
}

void Collector::forgetSummary(const std::string& path) {
  auto it = summaries.find(path);
  if (it == summaries.end()) return;
  if (!it->second.hourSketches.empty()) hourSketchDays--;
  summaries.erase(it);
}

Collector::daySummary* Collector::summaryOf(const std::string& path, std::optional<dayRoll>& day) {
  base::FileStamp stamp = base::StampOf(path);
  auto it = summaries.find(path);
  if (it != summaries.end() && !stamp.missing && it->second.stamp == stamp) return &it->second;
  forgetSummary(path);
  if (stamp.missing) return nullptr;
  day = loadDaySums(path);
  return keepSummary(path, stamp, *day);
}

Collector::daySummary* Collector::keepSummary(const std::string& path, const base::FileStamp& stamp,
                                              const dayRoll& day) {
  forgetSummary(path);
  daySummary sum;
  sum.stamp = stamp;
  for (const auto& [h, b] : day.Hours) {
    sum.hours |= 1u << h;
    sum.hits[static_cast<size_t>(h)] = b.Hits;
    sum.human[static_cast<size_t>(h)] = b.Human;
    sum.bytes[static_cast<size_t>(h)] = b.Bytes;
    sum.all.merge(b.HLL);
  }
  // A flood of distinct days forgets all, so the summaries never outgrow their bound.
  if (summaries.size() >= kMaxSummaries) {
    summaries.clear();
    hourSketchDays = 0;
  }
  return &(summaries[path] = std::move(sum));
}

Totals Collector::Summary(std::string_view siteID, int64_t from, int64_t to) {
  return Summaries({siteID}, from, to).front();
}

std::vector<Totals> Collector::Summaries(const std::vector<std::string_view>& siteIDs, int64_t from,
                                         int64_t to) {
  std::vector<Totals> out;
  out.reserve(siteIDs.size());
  std::scoped_lock lock(mu);
  // The followed directories stay as few as the totals kept: past the bound, both start afresh.
  if (watch->Count() + siteIDs.size() > kMaxSummaries) {
    totals.clear();
    watch = std::make_unique<base::PathWatch>();
  }
  // Followed before their days are read, and asked with one read of the queue for all: a
  // change while the days are read shows at the next look.
  std::vector<base::PathWatch::Id> ids;
  ids.reserve(siteIDs.size());
  for (std::string_view id : siteIDs) ids.push_back(watch->Follow(siteDir(id), true));
  std::vector<uint64_t> versions(ids.size());
  watch->Versions(ids, versions);
  for (size_t i = 0; i < siteIDs.size(); i++)
    out.push_back(summaryOfSite(siteIDs[i], from, to, ids[i], versions[i]));
  return out;
}

Totals Collector::summaryOfSite(std::string_view siteID, int64_t from, int64_t to,
                                base::PathWatch::Id id, uint64_t version) {
  // The hours whose buckets the range counts: those starting at from or later, up to to.
  auto floorHour = [](int64_t t) { return t >= 0 ? t / 3600 : (t - 3599) / 3600; };
  const int64_t firstHour = -floorHour(-from), lastHour = floorHour(to);
  std::string name = siteDirName(siteID);
  auto kept = totals.find(name);
  if (kept != totals.end() && kept->second.firstHour == firstHour &&
      kept->second.lastHour == lastHour &&
      (kept->second.watched ? kept->second.version == version
                            : kept->second.dir.Holds(base::StampOf(siteDir(siteID))))) {
    return kept->second.totals;
  }
  const bool watched = watch->Following(id);
  const base::FileStamp stamp = watched ? base::FileStamp{} : base::StampOf(siteDir(siteID));
  Totals t = summarize(siteID, from, to);
  // A directory that has not settled may change again within the same tick of the clock its
  // times come from and look unchanged: unwatched, its totals are made afresh until it settles.
  keptTotals made{.watched = watched,
                  .version = version,
                  .firstHour = firstHour,
                  .lastHour = lastHour,
                  .totals = t};
  if (watched || made.dir.Mark(stamp, std::chrono::system_clock::now(), settle)) {
    totals[std::move(name)] = std::move(made);
  } else if (kept != totals.end()) {
    totals.erase(kept);
  }
  return t;
}

Totals Collector::summarize(std::string_view siteID, int64_t from, int64_t to) {
  Totals t;
  hll sketch;
  for (int64_t d = dayStart(from); d <= to; d += 86400) {
    std::string path = dayPath(siteID, d);
    std::optional<dayRoll> day;
    daySummary* sum = summaryOf(path, day);
    if (sum == nullptr) continue;
    bool whole = true, any = false;
    for (int h = 0; h < 24; h++) {
      if ((sum->hours & (1u << h)) == 0) continue;
      int64_t hs = d + int64_t{h} * 3600;
      if (hs < from || hs > to) {
        whole = false;
        continue;
      }
      any = true;
      t.Hits += sum->hits[static_cast<size_t>(h)];
      t.Human += sum->human[static_cast<size_t>(h)];
      t.Bytes = addBytes(t.Bytes, sum->bytes[static_cast<size_t>(h)]);
    }
    if (whole) {
      sketch.merge(sum->all);
      continue;
    }
    if (!any) continue;
    // A day the range cuts merges the sketches of its own hours in the range.
    if (sum->hourSketches.empty()) {
      if (hourSketchDays >= kMaxHourSketchDays) {
        for (auto& [p, other] : summaries) std::vector<hll>().swap(other.hourSketches);
        hourSketchDays = 0;
      }
      if (!day) day = loadDaySums(path);
      sum->hourSketches.resize(24);
      for (auto& [h, b] : day->Hours) sum->hourSketches[static_cast<size_t>(h)] = std::move(b.HLL);
      hourSketchDays++;
    }
    for (int h = 0; h < 24; h++) {
      int64_t hs = d + int64_t{h} * 3600;
      if (hs >= from && hs <= to) sketch.merge(sum->hourSketches[static_cast<size_t>(h)]);
    }
  }
  t.Uniq = sketch.count();
  return t;
}

namespace {

using ojson = nlohmann::ordered_json;

ojson kvList(const std::vector<KV>& l, bool nullWhenEmpty) {
  if (l.empty()) return nullWhenEmpty ? ojson(nullptr) : ojson::array();
  ojson a = ojson::array();
  for (const KV& kv : l) a.push_back(ojson{{"key", kv.Key}, {"count", kv.Count}});
  return a;
}

std::string dumpJSON(const ojson& j) {
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace

std::string ReportJSON(const Report& r) {
  ojson j;
  if (r.Series.empty()) {
    j["series"] = nullptr;
  } else {
    ojson a = ojson::array();
    for (const Point& p : r.Series) {
      a.push_back(ojson{
          {"t", p.T}, {"hits", p.Hits}, {"human", p.Human}, {"uniq", p.Uniq}, {"bytes", p.Bytes}});
    }
    j["series"] = std::move(a);
  }
  j["daily"] = r.Daily;
  j["hits"] = r.Hits;
  j["human"] = r.Human;
  j["uniq"] = r.Uniq;
  j["bytes"] = r.Bytes;
  j["bots"] = r.Bots;
  j["status"] = kvList(r.Status, false);
  j["pages"] = kvList(r.Pages, false);
  j["refs"] = kvList(r.Refs, false);
  j["browsers"] = kvList(r.Browsers, false);
  j["os"] = kvList(r.OS, false);
  j["devices"] = kvList(r.Devices, false);
  j["geo"] = kvList(r.Geo, false);
  j["methods"] = kvList(r.Methods, false);
  j["ips"] = kvList(r.IPs, false);
  j["bot_list"] = kvList(r.BotList, false);
  j["err4"] = kvList(r.Err4, false);
  j["err5"] = kvList(r.Err5, false);
  j["latency"] = kvList(r.Latency, true);
  j["lat_avg_ms"] = r.LatAvgMs;
  j["lat_p50"] = r.LatP50;
  j["lat_p95"] = r.LatP95;
  j["lat_p99"] = r.LatP99;
  j["peak_rpm"] = r.PeakRPM;
  return dumpJSON(j);
}

std::string DimSeriesJSON(const DimSeries& d) {
  ojson j;
  j["times"] = d.Times.empty() ? ojson(nullptr) : ojson(d.Times);
  j["daily"] = d.Daily;
  if (d.Cats.empty()) {
    j["cats"] = nullptr;
  } else {
    ojson a = ojson::array();
    for (const DimCat& c : d.Cats) {
      a.push_back(ojson{{"key", c.Key}, {"total", c.Total}, {"vals", c.Vals}});
    }
    j["cats"] = std::move(a);
  }
  return dumpJSON(j);
}

}  // namespace panel::analytics
