#pragma once
// The database counter collector: once a minute the cumulative counters and connection gauges
// of the MySQL-family server and the PostgreSQL cluster, one line in the day store in
// "var/dbmetrics" (30 days). Nothing is kept in memory: Query works out per-second rates,
// means and cache-hit percentages from consecutive stored samples, so a restart of the panel
// leaves only a gap.
//
//   metrics::DBCollector c(root + "/var/dbmetrics", readDBSample);
//   metrics::DBSeries s = c.Query(now - 21600, now, 240);

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/time.h"

namespace panel::metrics {

struct DBSample {
  int64_t T = 0;
  int64_t MyUp = 0, MyQuestions = 0, MySlow = 0, MyTmpDisk = 0, MyConns = 0, MyRunning = 0,
          MyReads = 0, MyWrites = 0, MyBufReq = 0, MyBufRead = 0;
  int64_t PgUp = 0, PgXacts = 0, PgConns = 0, PgBlksHit = 0, PgBlksRead = 0;
};
// The line of a sample ("t", "myup" ... "pgbr", every key written) and its decode.
std::string encodeDBSample(const DBSample& s);
bool decodeDBSample(std::string_view line, DBSample& out);

struct DBSeries {
  std::vector<int64_t> T;
  std::vector<double> MyQPS, MyReads, MyWrites, MySlow, MyTmp, MyConns, MyRunning, MyCacheHit,
      PgTPS, PgConns, PgCacheHit;
};
// "t", "my_qps", ... "pg_cache_hit".
std::string ToJSON(const DBSeries& s);

// One bucket's sums.
struct dbAcc {
  double qps = 0, reads = 0, writes = 0, slow = 0, tmp = 0, tps = 0;
  double myConns = 0, myRun = 0, pgConn = 0;
  int64_t myBufReqD = 0, myBufReadD = 0, pgHitD = 0, pgReadD = 0;
  int n = 0, gn = 0;
};
// Adds the pair of consecutive samples a (earlier) and b to acc.
void accumulateDB(dbAcc& acc, const DBSample& a, const DBSample& b);
// The series of samples sorted by time over [from, to] with the given points (360 below 1).
DBSeries buildDBSeries(const std::vector<DBSample>& sorted, int64_t from, int64_t to, int points);

class DBCollector {
 public:
  // read: the source, a sample without its time. now: the clock (tests).
  DBCollector(std::string dir, std::function<DBSample()> read,
              std::function<base::Time()> now = {});

  // One sample on each tick of period until stop; nothing before the first tick.
  void Run(std::chrono::seconds period, std::stop_token stop);
  void sample();
  DBSeries Query(int64_t from, int64_t to, int points) const;

 private:
  std::string dir;
  std::function<DBSample()> read;
  std::function<base::Time()> now;
};

}  // namespace panel::metrics
