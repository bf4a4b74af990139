#pragma once
// What the traffic queries of the collector answer: a full report of one site over a range
// with its time series (Report), the series of one dimension's top categories (DimSeries) and
// four totals (Totals), with their JSON forms for the statistics pages. The queries themselves
// are methods of Collector, whose lock they take.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/analytics/bucket.h"

namespace panel::analytics {

// One step of a series.
struct Point {
  int64_t T = 0;  // step start, Unix seconds
  int64_t Hits = 0, Human = 0, Uniq = 0, Bytes = 0;
};

struct Report {
  std::vector<Point> Series;
  bool Daily = false;
  int64_t Hits = 0, Human = 0, Uniq = 0, Bytes = 0, Bots = 0;
  std::vector<KV> Status, Pages, Refs, Browsers, OS, Devices, Geo, Methods, IPs, BotList, Err4,
      Err5, Latency;
  int64_t LatAvgMs = 0, LatP50 = 0, LatP95 = 0, LatP99 = 0, PeakRPM = 0;
};

struct DimCat {
  std::string Key;
  int64_t Total = 0;
  std::vector<int64_t> Vals;
};

struct DimSeries {
  std::vector<int64_t> Times;
  bool Daily = false;
  std::vector<DimCat> Cats;
};

// What Summary answers.
struct Totals {
  int64_t Hits = 0, Human = 0, Uniq = 0, Bytes = 0;
};

// The 50th, 95th and 99th percentile bounds of latency-class counts (in latClasses order).
std::array<int64_t, 3> latPercentiles(const std::array<int64_t, latClasses.size()>& counts);

// The JSON the statistics pages send: an empty series, latency, times or cats is null, every
// other empty list [].
std::string ReportJSON(const Report& r);
std::string DimSeriesJSON(const DimSeries& d);

}  // namespace panel::analytics
