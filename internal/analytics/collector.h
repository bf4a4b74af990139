#pragma once
// The web analytics collector: every few minutes it reads what each site's access log gained
// since its saved position, counts the requests into hourly buckets of one day file per site
// and UTC day, and answers the traffic queries (query.cpp) under the same lock. A site's day
// files and its log position are committed together: when a day file cannot be written, none
// of the site's days is replaced and its position stays, so the next pass counts the same
// lines once; once all are written, a commit record under "commits" holds the position until
// offsets.json does, so a crash between the two counts nothing twice.
//
//   auto c = analytics::Collector::New(root + "/var/analytics", geoPath, sites, open);
//   std::jthread loop([&](std::stop_token st) { c->Run(std::chrono::minutes(5), st); });
//   analytics::Report r = c->Query(siteID, from, to, /*daily=*/true);

#include <sys/types.h>

#include <array>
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
#include <unordered_map>
#include <vector>

#include "internal/analytics/bucket.h"
#include "internal/analytics/geo.h"
#include "internal/analytics/query.h"
#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/base/watch.h"

namespace panel::analytics {

// One site to read: its id, its access log and the account that owns it.
struct SiteInfo {
  std::string ID, AccessLog, Owner;
};

// How far one log file has been counted.
struct logState {
  uint64_t Dev = 0, Ino = 0;
  int64_t Off = 0;
  bool operator==(const logState&) const = default;
};

// The directory name of a site id under "sites" (and of its commit record).
std::string siteDirName(std::string_view siteID);

// Opens path for reading without following a link and without blocking (a FIFO must not
// stall a pass), and only when it is a regular file: a descriptor or an error.
base::Result<int> openPlainLog(const std::string& path);

class Collector {
 public:
  using SitesFn = std::function<std::vector<SiteInfo>()>;
  // Opens a site's access log for reading (the panel's opener also checks that the log lies
  // in the owner's root-owned log directory).
  using OpenFn = std::function<base::Result<int>(const SiteInfo&)>;

  // A collector over the analytics directory dir; geoPath (may be empty) is the country table,
  // read once here. open defaults to openPlainLog of the site's log path. settle: how long after
  // a change of a site's directory its times may still stand while it changes again. Never
  // fails.
  static std::unique_ptr<Collector> New(std::string dir, const std::string& geoPath, SitesFn sites,
                                        OpenFn open = {},
                                        std::chrono::nanoseconds settle = std::chrono::seconds(1));

  // Collects at once, then summarizes the latest days (warmSummaries), and collects again
  // every interval until stop is requested.
  void Run(std::chrono::nanoseconds interval, std::stop_token stop);
  // One pass over every site.
  void Collect();
  bool HasGeo() const { return geo.has_value(); }

  // The day file of a site id and the UTC day of a Unix time.
  std::string dayPath(std::string_view siteID, int64_t unix) const;
  // The directory of a site id's day files.
  std::string siteDir(std::string_view siteID) const;

  // The traffic report of a site over [from, to] (Unix seconds), in daily or hourly steps.
  Report Query(std::string_view siteID, int64_t from, int64_t to, bool daily);
  // The series of the top n categories of one dimension ("browsers", "status", ...).
  DimSeries DimReport(std::string_view siteID, int64_t from, int64_t to, bool daily,
                      std::string_view dim, int n);
  // Hits, human requests, distinct-visitor estimate and bytes of a site over [from, to].
  Totals Summary(std::string_view siteID, int64_t from, int64_t to);
  // Summary of each site of siteIDs over the same range, in their order: one look for changes
  // made to the stored days stands for all of them.
  std::vector<Totals> Summaries(const std::vector<std::string_view>& siteIDs, int64_t from,
                                int64_t to);
  // Human requests of a site over [from, to] from what the passes keep in memory, reading no
  // file: the figure a page ranks every site by. Days before yesterday (UTC) count whole when
  // the range reaches into them; today and yesterday count by the hour. Ranges older than 32
  // days count nothing. Until Run has read the stored days once after start, only what the
  // passes since counted.
  int64_t KeptVisits(std::string_view siteID, int64_t from, int64_t to) const;

 private:
  Collector(std::string dir, SitesFn sites, OpenFn open);

  using dayMap = std::unordered_map<std::string, dayRoll>;  // day file path -> its day
  // Reads the new lines of one site's log into days; the position to record, or nullopt
  // when the log could not be read.
  std::optional<logState> ingest(const SiteInfo& s, dayMap& days);
  // The last day and hour bucketFor found: a log's lines mostly fall in one.
  struct dayMemo {
    int64_t start = -1;
    dayRoll* roll = nullptr;
    int hour = -1;
    Bucket* bucket = nullptr;
    addMemo counts;  // of bucket
  };
  Bucket& bucketFor(std::string_view siteID, int64_t utc, dayMap& days, dayMemo& memo);
  struct commitRecord;
  enum class commitResult { Failed, Pending, Done };
  // Writes every day of days and, when all were written, the site's commit record, then puts
  // the days in place and moves the log's position to st. Failed: nothing changed. Pending: a
  // day could not be put in place; the record finishes it in a later pass.
  commitResult commitDays(const SiteInfo& s, dayMap& days, const logState& st);
  // Puts a record's days in place and its position into offsets; false when a day could not be.
  bool rollForward(const commitRecord& rec);
  // Finishes the commit records left by an earlier pass or run and removes those that are done
  // and saved; the logs and records that must wait.
  std::set<std::string> recover();
  // Summarizes the last 30 days of the first sites once (the Web tab's figures), so that the
  // first statistics page after a start does not read every one of their day files.
  void warmSummaries();
  // Reads the kept visits of every site's last 32 stored days (once, after the first pass).
  void warmVisits();
  // Puts the human requests of a site's day (the day file at path), whole or by the hour, into
  // the kept visits.
  void keepVisits(std::string_view siteID, const std::string& path, const dayRoll& day);
  void keepVisits(std::string_view siteID, const std::string& path,
                  const std::array<int64_t, 24>& byHour);
  void loadOffsets();
  bool saveOffsets();
  std::string offsetsPath() const;
  std::string commitPath(std::string_view siteID) const;

  std::string dir;
  SitesFn sitesFn;
  OpenFn openFn;
  std::optional<Geo> geo;
  std::chrono::nanoseconds settle = std::chrono::seconds(1);

  // What Summary needs of one stored day, kept between calls for the file as it was when read
  // (a rewrite of the day changes its stamp and drops it): per hour the sums, and the sketch
  // of all its hours, enough for a day the range covers whole.
  struct daySummary {
    base::FileStamp stamp;
    uint32_t hours = 0;  // bit h: hour h has a bucket
    std::array<int64_t, 24> hits{}, human{}, bytes{};
    hll all;
    // The sketch of each hour, kept once a range cut the day (a range's first day mostly).
    std::vector<hll> hourSketches;
  };
  static constexpr size_t kMaxSummaries = 8192;      // about 38 MiB at most
  static constexpr size_t kMaxHourSketchDays = 256;  // about 25 MiB at most
  // The summary of the day file at path, read again when the file changed; null when it does
  // not exist. day receives the day (its sums and sketches) when it had to be read.
  daySummary* summaryOf(const std::string& path, std::optional<dayRoll>& day);
  // Keeps the summary of day as the file at path, with its stamp.
  daySummary* keepSummary(const std::string& path, const base::FileStamp& stamp,
                          const dayRoll& day);
  void forgetSummary(const std::string& path);
  // Summary without the kept totals (under mu).
  Totals summarize(std::string_view siteID, int64_t from, int64_t to);
  // Summary under mu, given the directory's id in watch and its version asked before.
  Totals summaryOfSite(std::string_view siteID, int64_t from, int64_t to, base::PathWatch::Id id,
                       uint64_t version);

  std::mutex passMu;  // one pass at a time
  std::mutex mu;      // offsets and the day files, against the queries
  std::map<std::string, logState> offsets;
  std::unordered_map<std::string, daySummary> summaries;  // day file path -> its summary
  size_t hourSketchDays = 0;                              // summaries that keep hourSketches
  // The last Summary of each site directory, for the range's hours (a range counts the hours
  // that start within it), kept while watch tells of no change of the directory or its entries,
  // or, for one it cannot follow, while the directory's stamp stays as it was: each day file is
  // put in place or removed there, so one look at the directory stands for its thirty day files.
  struct keptTotals {
    bool watched = false;
    uint64_t version = 0;  // when watched
    base::StampCheck dir;  // when not watched
    int64_t firstHour = 0, lastHour = 0;
    Totals totals;
  };
  std::unordered_map<std::string, keptTotals> totals;  // site directory name -> its last Summary
  // Follows the site directories asked about, made anew with totals once they are too many.
  std::unique_ptr<base::PathWatch> watch = std::make_unique<base::PathWatch>();

  // The human requests of each site's recent days, as the passes wrote them.
  struct keptDays {
    std::map<int64_t, int64_t> days;                   // UTC day start -> human requests
    std::map<int64_t, std::array<int64_t, 24>> hours;  // today's and yesterday's, by hour
  };
  static constexpr int64_t kKeptDays = 32;
  mutable std::mutex visitsMu;                       // guards visits (taken after mu, never before)
  std::unordered_map<std::string, keptDays> visits;  // site id -> its recent days
};

}  // namespace panel::analytics
