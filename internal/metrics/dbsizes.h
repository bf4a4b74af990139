#pragma once
// The database size collector: the size of every MySQL-family and PostgreSQL database at start
// and every 30 minutes, one line in the day store in "var/dbsizes" (400 days). MySQL databases
// are keyed by their name, PostgreSQL databases by "pg:" and their name, so that two engines'
// databases of one name keep separate histories. Query returns the history of one key.
//
//   metrics::DBSizeCollector c(root + "/var/dbsizes", dbSizesByName, 400);
//   metrics::DBSizeSeries s = c.Query(now - 365 * 86400, now, "pg:alice_shop", 240);

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/time.h"

namespace panel::metrics {

struct DBSizeSample {
  int64_t T = 0;
  std::map<std::string, int64_t> S;
  // The number of tables of each database as the same pass counted them. Held in memory alone
  // (the day files keep the sizes), so a sample read back from them has none.
  std::map<std::string, int64_t> Tables;
};

// What the collector's source gives for one pass: the sizes and, where it counted them, the
// tables of each database. A map of sizes alone converts to it (not explicit: a source that
// counts no tables returns its map as it is).
struct DBSizeReading {
  DBSizeReading() = default;
  DBSizeReading(std::map<std::string, int64_t> sizes) : Sizes(std::move(sizes)) {}
  std::map<std::string, int64_t> Sizes;
  std::map<std::string, int64_t> Tables;
};

struct DBSizeSeries {
  std::vector<int64_t> T;
  std::vector<double> V;  // MiB
};
// "t", "v".
std::string ToJSON(const DBSizeSeries& s);
// The key of a PostgreSQL database in the size store.
std::string pgSizeKey(std::string_view name);

class DBSizeCollector {
 public:
  DBSizeCollector(std::string dir, std::function<DBSizeReading()> read, int retention,
                  std::function<base::Time()> now = {});

  // A sample at once, then one on each tick of period until stop.
  void Run(std::chrono::seconds period, std::stop_token stop);
  // Writes nothing (and prunes nothing) when the source has no sizes. Days older than 30 are
  // rewritten once to one sample each.
  void sample();
  DBSizeSeries Query(int64_t from, int64_t to, std::string_view name, int points) const;
  // The latest sample when it lies in today's or yesterday's day file; none without one. It is
  // held in memory: replaced by each sample the collector writes, and read from the end of the
  // day files only when today's file is not as the collector last saw it (at start, or after
  // another writer appended to it), so that a view costs one stat of the file.
  std::optional<DBSizeSample> Last() const;
  // Which figure of a sample a view reads.
  enum class Figure { Sizes, Tables };
  using Figures = std::map<std::string, int64_t>;
  using Measure = std::function<Figures(const std::vector<std::string>&)>;
  // A sample at most this old stands for the databases: two of the collector's 30-minute
  // periods.
  static constexpr int64_t kRecentAge = 3600;
  // The figure of each of names, stored under keyPrefix + name, from the last sample of
  // collector where it is at most kRecentAge old, with measure asked for the names it lacks
  // (made since) alone; measure asked for all of them without such a sample, also where
  // collector is null or, for the tables, where the sample was read back from the day files
  // rather than taken by this collector. *at (when given) is the sample's time, 0 when no figure
  // came from it.
  //
  //   auto sizes = DBSizeCollector::RecentOr(c, Figure::Sizes, names, "pg:", measure);
  static Figures RecentOr(const DBSizeCollector* collector, Figure figure,
                          const std::vector<std::string>& names, std::string_view keyPrefix,
                          const Measure& measure, int64_t* at = nullptr);

 private:
  std::string dir;
  std::function<DBSizeReading()> read;
  int retention;
  std::function<base::Time()> now;
  std::set<std::string> compacted;  // day files already rewritten to a daily mean (sample only)
  mutable std::mutex lastMu;        // guards the three below
  // The last sample of the day files; null when they hold none.
  mutable std::shared_ptr<const DBSizeSample> last;
  // Today's day file as it was when last was read or written; last is not known before.
  mutable std::string seenPath;
  mutable base::FileStamp seenStamp;

  // The last sample, shared with the readers that copy it out; null when none is recent.
  std::shared_ptr<const DBSizeSample> recent() const;
  // The figures of names from figure (one of the last sample's maps) as RecentOr gives them;
  // none without a recent sample that holds that figure.
  std::optional<Figures> keptOf(Figures DBSizeSample::*figure,
                                const std::vector<std::string>& names, std::string_view keyPrefix,
                                const Measure& measure, int64_t& at) const;
};

// The daily mean of the size store's lines of one day, as a line at start: each database's mean
// size over the lines holding it, in whole bytes.
std::string sizeMeanLine(int64_t start, const std::vector<std::string_view>& lines);

}  // namespace panel::metrics
