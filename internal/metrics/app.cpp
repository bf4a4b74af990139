/*
 * Turns the systemd state of the applications' services into one JSON line per sample, and those
 * lines back into a charted series. Run calls prime once to record the CPU counters and the time,
 * then sample after each period, which works out the change since the previous reading, appends a
 * line and has old lines compacted through appMeanLine. Compacted lines keep the shape of fresh
 * ones, so Query reads both the same way. The member names "c", "m", "r" and "up" are shared by
 * sample, appMeanLine and appMetricOf and must change together. Query does not take mu; it works
 * from the day files alone.
 */
#include "internal/metrics/app.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "internal/base/json_parse.h"
#include "internal/metrics/collector.h"
#include "internal/metrics/store.h"

namespace panel::metrics {
namespace {

// Sums and the number of samples behind them. Entries are created only where a sample is added at
// once, so n is at least 1 when the means are taken.
struct appAcc {
  double c = 0, m = 0, r = 0, up = 0;
  int n = 0;
};

}  // namespace

// The arrays run in parallel: position i in each belongs to the time at position i in "t". With no
// samples all five are empty arrays.
std::string ToJSON(const AppSeries& s) {
  nlohmann::ordered_json j;
  j["t"] = s.T;
  j["cpu"] = s.CPU;
  j["mem"] = s.Mem;
  j["restarts"] = s.Restarts;
  j["up"] = s.Up;
  return j.dump();
}

namespace {

// A member that is absent reads as 0.
AppMetric appMetricOf(const nlohmann::json& j) {
  AppMetric m;
  m.C = j.value("c", 0.0);
  m.M = j.value("m", int64_t{0});
  // Compacted days hold means: numbers, not only integers.
  m.R = j.value("r", 0.0);
  m.Up = j.value("up", 0.0);
  return m;
}

}  // namespace

// On false, out is left as it was. A line with a time but no "a" object is still a valid sample,
// just one without applications.
bool readAppSample(std::string_view line, AppSample& out) {
  nlohmann::json j = base::ParseJSONText(line, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto t = j.find("t");
  if (t == j.end() || !t->is_number()) return false;
  out.T = t->get<int64_t>();
  // Callers reuse one sample for many lines, so applications of the previous line must not remain.
  out.A.clear();
  auto a = j.find("a");
  if (a == j.end() || !a->is_object()) return true;
  for (auto it = a->begin(); it != a->end(); ++it)
    if (it->is_object()) out.A[it.key()] = appMetricOf(*it);
  return true;
}

std::map<std::string, appsvc::Status> appStatuses(const std::vector<AppRef>& apps) {
  std::vector<std::string> units;
  for (const AppRef& a : apps) units.push_back(appsvc::UnitName(a.Owner, a.ID));
  std::map<std::string, std::string> blocks = showUnits(
      units, {"ActiveState", "SubState", "MainPID", "NRestarts", "MemoryCurrent", "CPUUsageNSec"});
  std::map<std::string, appsvc::Status> out;
  // units[i] is the unit of apps[i]; the blocks are looked up by unit name and the result is
  // stored under the application's identifier.
  for (size_t i = 0; i < apps.size(); ++i) {
    auto it = blocks.find(units[i]);
    out[apps[i].ID] = it == blocks.end() ? appsvc::Status{} : appsvc::parseStatus(it->second);
  }
  return out;
}

// Each mean is over the lines that name the application, not over all lines: one present in 30 of
// 60 lines is divided by 30. Active in 45 of 60 samples gives "up" 0.75. Lines that do not decode
// are skipped.
std::string appMeanLine(int64_t start, const std::vector<std::string_view>& lines) {
  std::map<std::string, appAcc> accs;
  AppSample s;
  for (std::string_view line : lines) {
    if (!readAppSample(line, s)) continue;
    for (const auto& [id, m] : s.A) {
      appAcc& b = accs[id];
      b.c += m.C;
      b.m += static_cast<double>(m.M);
      b.r += m.R;
      b.up += m.Up;
      ++b.n;
    }
  }
  nlohmann::json a = nlohmann::json::object();
  for (const auto& [id, b] : accs)
    a[id] = {{"c", round1(b.c / b.n)},
             {"m", std::llround(b.m / b.n)},
             {"r", b.r / b.n},
             {"up", b.up / b.n}};
  return nlohmann::json{{"t", start}, {"a", std::move(a)}}.dump();
}

AppCollector::AppCollector(std::string dirIn, Sources srcIn)
    : dir(std::move(dirIn)), src(std::move(srcIn)) {
  // statuses and now are filled in here and can be called without a check; apps has no default, so
  // prime and sample test it and treat its absence as no applications.
  if (!src.statuses) src.statuses = appStatuses;
  if (!src.now) src.now = base::Time::Now;
}

// prime writes no line, so the first one appears after a full period. waitPeriod returns false
// once a stop is requested, which ends the loop without another sample.
void AppCollector::Run(std::chrono::seconds period, std::stop_token stop) {
  prime();
  while (waitPeriod(period, stop)) sample();
}

// Records the starting point for the first sample; without it, every application would show 0 CPU
// there for want of an earlier counter.
void AppCollector::prime() {
  std::scoped_lock lock(mu);
  std::vector<AppRef> apps = src.apps ? src.apps() : std::vector<AppRef>{};
  std::map<std::string, appsvc::Status> states = src.statuses(apps);
  for (const AppRef& a : apps) lastCPU[a.ID] = states[a.ID].CPUNanos;
  lastAt = src.now();
}

void AppCollector::sample() {
  std::scoped_lock lock(mu);
  base::Time now = src.now();
  double e = static_cast<double>(now.Sub(lastAt).count()) / 1e9;
  std::vector<AppRef> apps = src.apps ? src.apps() : std::vector<AppRef>{};
  std::map<std::string, appsvc::Status> states = src.statuses(apps);
  nlohmann::json a = nlohmann::json::object();
  for (const AppRef& ref : apps) {
    const appsvc::Status& st = states[ref.ID];
    double cpu = 0;
    auto prev = lastCPU.find(ref.ID);
    // A new application, a clock that has not advanced or a counter that went down, as after a
    // service restart, gives 0; the unsigned subtraction would otherwise wrap. 30 s of CPU time in
    // 60 s gives 3e10 / 6e10 * 100 = 50, and work on several cores can exceed 100.
    if (prev != lastCPU.end() && e > 0 && st.CPUNanos >= prev->second)
      cpu = static_cast<double>(st.CPUNanos - prev->second) / (1e9 * e) * 100;
    lastCPU[ref.ID] = st.CPUNanos;
    a[ref.ID] = {
        {"c", round1(cpu)}, {"m", st.MemoryBytes}, {"r", st.Restarts}, {"up", st.Active ? 1 : 0}};
  }
  lastAt = now;
  nlohmann::json line = {{"t", now.Unix()}, {"a", std::move(a)}};
  appendLocked(dir, now.Unix(), line.dump());
  pruneLocked(dir, now.Unix(), 30);
  // Lines are combined per 3600 seconds by appMeanLine, and compacted remembers the files already
  // done so that they are not rewritten at each sample.
  compactLocked(dir, now.Unix(), 2, 3600, kLineLimit, appMeanLine, compacted);
}

AppSeries AppCollector::Query(std::string_view id, int64_t from, int64_t to, int points) const {
  std::vector<std::pair<int64_t, AppMetric>> samples;
  const std::string key(id), quoted = quotedKey(id);
  for (const std::string& path : rangeFiles(dir, from, to, src.now().Unix(), 30)) {
    readDay(path, kLineLimit, [&](std::string_view line) {
      // Only this application's member of a line naming every application is decoded.
      int64_t t = 0;
      std::string_view value;
      // When scanMember does not recognise the line, or the value it finds is not an object, the
      // line is decoded whole below. An empty value adds nothing.
      if (scanMember(line, "a", quoted, t, value)) {
        if (value.empty() || t < from || t > to) return;
        nlohmann::json m = base::ParseJSONText(value, false);
        if (m.is_object()) return samples.emplace_back(t, appMetricOf(m)), void();
      }
      AppSample s;
      if (!readAppSample(line, s) || s.T < from || s.T > to) return;
      auto it = s.A.find(key);
      if (it != s.A.end()) samples.emplace_back(s.T, it->second);
    });
  }
  std::stable_sort(samples.begin(), samples.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  const Buckets bk = bucketsFor(from, to, points, 360);
  std::map<int64_t, appAcc> buckets;
  for (const auto& [t, m] : samples) {
    // Only buckets that receive a sample exist, so a gap in the data has no point in the series. A
    // compacted hourly line weighs as much as a single fresh sample.
    appAcc& b = buckets[bk.Start(t)];
    b.c += m.C;
    b.m += static_cast<double>(m.M);
    b.r += m.R;
    b.up += m.Up;
    ++b.n;
  }
  AppSeries out;
  for (const auto& [start, b] : buckets) {
    out.T.push_back(start);
    out.CPU.push_back(round1(b.c / b.n));
    // Memory is stored in bytes and charted in MiB: a mean of 52428800 becomes 50.
    out.Mem.push_back(round1(b.m / b.n / 1048576));
    out.Restarts.push_back(round1(b.r / b.n));
    out.Up.push_back(round1(b.up / b.n));
  }
  return out;
}

}  // namespace panel::metrics
