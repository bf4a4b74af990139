/*
 * Stores periodic readings of database counters as one JSON line per sample in day files, and
 * turns a time range of them back into a series for display. Writing goes from the reader callback
 * through the encoder to an append and a prune. Reading decodes the lines, sorts them by time, and
 * folds each neighbouring pair into a bucket that becomes one point. The counters are stored raw,
 * so rates exist only between two samples and are computed at query time.
 */
#include "internal/metrics/dbcounters.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/json_parse.h"
#include "internal/metrics/collector.h"
#include "internal/metrics/store.h"

namespace panel::metrics {
namespace {

// The key of every field of a DBSample, in the order of the day file.
struct dbField {
  const char* key;
  int64_t DBSample::*field;
};
// Encoder and decoder both walk this table, so a field added here is written and read alike.
// Changing a key makes lines already stored under the old one lose that value.
constexpr dbField kDBFields[] = {
    {"myup", &DBSample::MyUp},       {"myq", &DBSample::MyQuestions},
    {"mys", &DBSample::MySlow},      {"myt", &DBSample::MyTmpDisk},
    {"myc", &DBSample::MyConns},     {"myr", &DBSample::MyRunning},
    {"myrd", &DBSample::MyReads},    {"mywr", &DBSample::MyWrites},
    {"mybq", &DBSample::MyBufReq},   {"mybr", &DBSample::MyBufRead},
    {"pgup", &DBSample::PgUp},       {"pgx", &DBSample::PgXacts},
    {"pgc", &DBSample::PgConns},     {"pgbh", &DBSample::PgBlksHit},
    {"pgbr", &DBSample::PgBlksRead},
};

// Per-second rate between two readings: 600 then 1200 over 60 s gives 10. A counter that went down
// has restarted and yields 0, as does a pair with no time between.
double counterRate(int64_t a, int64_t b, int64_t dt) {
  if (dt <= 0 || b < a) return 0;
  return static_cast<double>(b - a) / static_cast<double>(dt);
}

int64_t increase(int64_t a, int64_t b) { return b < a ? 0 : b - a; }

}  // namespace

std::string encodeDBSample(const DBSample& s) {
  nlohmann::ordered_json j;
  j["t"] = s.T;
  for (const dbField& f : kDBFields) j[f.key] = s.*(f.field);
  return j.dump();
}

// Returns false, leaving out untouched, for a line that is not a JSON object with a numeric "t". A
// missing or non-numeric counter keeps its default, so lines lacking a newer key still load.
bool decodeDBSample(std::string_view line, DBSample& out) {
  nlohmann::json j = base::ParseJSONText(line, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto t = j.find("t");
  if (t == j.end() || !t->is_number()) return false;
  out = DBSample{};
  out.T = t->get<int64_t>();
  for (const dbField& f : kDBFields) {
    auto it = j.find(f.key);
    if (it != j.end() && it->is_number()) out.*(f.field) = it->get<int64_t>();
  }
  return true;
}

std::string ToJSON(const DBSeries& s) {
  nlohmann::ordered_json j;
  j["t"] = s.T;
  j["my_qps"] = s.MyQPS;
  j["my_reads"] = s.MyReads;
  j["my_writes"] = s.MyWrites;
  j["my_slow"] = s.MySlow;
  j["my_tmp"] = s.MyTmp;
  j["my_conns"] = s.MyConns;
  j["my_running"] = s.MyRunning;
  j["my_cache_hit"] = s.MyCacheHit;
  j["pg_tps"] = s.PgTPS;
  j["pg_conns"] = s.PgConns;
  j["pg_cache_hit"] = s.PgCacheHit;
  return j.dump();
}

void accumulateDB(dbAcc& acc, const DBSample& a, const DBSample& b) {
  const int64_t dt = b.T - a.T;
  acc.qps += counterRate(a.MyQuestions, b.MyQuestions, dt);
  acc.slow += counterRate(a.MySlow, b.MySlow, dt);
  acc.tmp += counterRate(a.MyTmpDisk, b.MyTmpDisk, dt);
  acc.tps += counterRate(a.PgXacts, b.PgXacts, dt);
  // An earlier sample without counters (server unreachable) would make the whole counter look
  // like one interval's reads and buffer traffic.
  if (a.MyReads > 0) {
    acc.reads += counterRate(a.MyReads, b.MyReads, dt);
    acc.writes += counterRate(a.MyWrites, b.MyWrites, dt);
    acc.myBufReadD += increase(a.MyBufRead, b.MyBufRead);
    acc.myBufReqD += increase(a.MyBufReq, b.MyBufReq);
  }
  if (a.PgBlksHit > 0) {
    acc.pgHitD += increase(a.PgBlksHit, b.PgBlksHit);
    acc.pgReadD += increase(a.PgBlksRead, b.PgBlksRead);
  }
  // Gauges are taken from the later sample alone, since they are levels and need no difference.
  acc.myConns += static_cast<double>(b.MyConns);
  acc.myRun += static_cast<double>(b.MyRunning);
  acc.pgConn += static_cast<double>(b.PgConns);
  ++acc.n;
  ++acc.gn;
}

// Expects samples in ascending time. Each pair counts towards the bucket of its later sample, so a
// single sample gives an empty series.
DBSeries buildDBSeries(const std::vector<DBSample>& sorted, int64_t from, int64_t to, int points) {
  const Buckets bk = bucketsFor(from, to, points, 360);
  std::map<int64_t, dbAcc> buckets;
  for (size_t i = 1; i < sorted.size(); ++i)
    accumulateDB(buckets[bk.EvenStart(sorted[i].T)], sorted[i - 1], sorted[i]);
  DBSeries out;
  for (const auto& [start, acc] : buckets) {
    // A bucket exists only once a pair was added to it, so neither divisor is 0.
    const double n = acc.n, gn = acc.gn;
    out.T.push_back(start);
    out.MyQPS.push_back(round1(acc.qps / n));
    out.MyReads.push_back(round1(acc.reads / n));
    out.MyWrites.push_back(round1(acc.writes / n));
    out.MySlow.push_back(round1(acc.slow / n));
    out.MyTmp.push_back(round1(acc.tmp / n));
    out.PgTPS.push_back(round1(acc.tps / n));
    // Requests here include those that went to disk: 1000 requests with 50 reads give 95. The
    // PostgreSQL hits and reads below are separate counts and are summed first.
    out.MyCacheHit.push_back(
        acc.myBufReqD > 0
            ? round1(static_cast<double>(acc.myBufReqD - acc.myBufReadD) / acc.myBufReqD * 100)
            : 0);
    int64_t pgAll = acc.pgHitD + acc.pgReadD;
    out.PgCacheHit.push_back(pgAll > 0 ? round1(static_cast<double>(acc.pgHitD) / pgAll * 100) : 0);
    out.MyConns.push_back(round1(acc.myConns / gn));
    out.MyRunning.push_back(round1(acc.myRun / gn));
    out.PgConns.push_back(round1(acc.pgConn / gn));
  }
  return out;
}

DBCollector::DBCollector(std::string dirIn, std::function<DBSample()> readIn,
                         std::function<base::Time()> nowIn)
    : dir(std::move(dirIn)), read(std::move(readIn)), now(std::move(nowIn)) {
  if (!now) now = base::Time::Now;
}

// Waits before the first sample, and ends when the wait reports a stop.
void DBCollector::Run(std::chrono::seconds period, std::stop_token stop) {
  while (waitPeriod(period, stop)) sample();
}

void DBCollector::sample() {
  DBSample s = read ? read() : DBSample{};
  // The collector's clock replaces any time set by the reader, so line, day file and pruning
  // agree.
  s.T = now().Unix();
  appendLocked(dir, s.T, encodeDBSample(s));
  pruneLocked(dir, s.T, 30);
}

DBSeries DBCollector::Query(int64_t from, int64_t to, int points) const {
  std::vector<DBSample> samples;
  for (const std::string& path : rangeFiles(dir, from, to, now().Unix(), 30)) {
    readDay(path, kLineLimit, [&](std::string_view line) {
      DBSample s;
      if (decodeDBSample(line, s) && s.T >= from && s.T <= to) samples.push_back(s);
    });
  }
  // Rates need neighbours in time order; samples with equal times keep their file order.
  std::stable_sort(samples.begin(), samples.end(),
                   [](const DBSample& a, const DBSample& b) { return a.T < b.T; });
  return buildDBSeries(samples, from, to, points);
}

}  // namespace panel::metrics
