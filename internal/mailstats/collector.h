#pragma once
// The mail statistics collector: turns what the active MTA appends to its log (Postfix's
// syslog-style lines or Exim's main log) into per-domain daily counters, one gzip-compressed
// JSON file per domain and calendar day (UTC), and answers range queries over them.
//
//   mailstats::Collector c(root + "/var/mailstats", srcHook, localDomainsHook);
//   c.Collect();                                   // one pass; Run(120s, stop) repeats it
//   mailstats::Report r = c.Query("example.com", from, to);
//
// The collector never fails: an unreadable log, offsets file or day file only means that the
// pass or the line contributes nothing.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace panel::mailstats {

// Which log to read and in which dialect ("exim" or "postfix").
struct Source {
  std::string Path;
  std::string MTA;
};

struct logState {
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  int64_t Off = 0;
};

struct MBox {
  int64_t Sent = 0;
  int64_t Recv = 0;
  int64_t Bytes = 0;
};

inline constexpr size_t kSizeBuckets = 7;
// The labels of the size buckets, in order.
extern const std::array<std::string, kSizeBuckets> kSizeLabels;
// The bucket of a message of size bytes.
size_t sizeBucket(int64_t size);

// The counters of one domain on one day.
struct Day {
  int64_t RecvCount = 0, RecvBytes = 0, SentCount = 0, SentBytes = 0;
  int64_t Delivered = 0, Deferred = 0, Bounced = 0, Rejected = 0, Spam = 0;
  std::map<std::string, MBox> Boxes;
  std::array<int64_t, kSizeBuckets> Sizes{};
  std::array<int64_t, 24> Hourly{};

  void addRecv(const std::string& addr, int64_t size, int hour);
  void addSent(const std::string& addr, int64_t size, int hour);
  void merge(const Day& o);
};

// The n busiest mailboxes (by Sent plus Recv) of boxes.
std::map<std::string, MBox> topBoxes(const std::map<std::string, MBox>& boxes, size_t n);

// The day file at path; an empty Day for a missing, unreadable or undecodable file.
Day loadDay(const std::string& path);
// Writes the day (its 500 busiest mailboxes) through a temporary file and a rename.
base::Result<void> saveDay(const std::string& path, const Day& day);
// The JSON text of a day file (before compression).
std::string dayJSON(const Day& day);

// What tells one version of a file from another (its inode, size and change times), so that a
// sum read from a day file notices the file replaced outside the collector: by a restore, a
// migration or an administrator's copy.
struct FileStamp {
  uint64_t Ino = 0;
  int64_t Size = 0, MTimeNs = 0, CTimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file at path; none when it cannot be read.
std::optional<FileStamp> fileStamp(const std::string& path);

struct Point {
  int64_t T = 0;  // Unix seconds of 00:00 UTC
  int64_t Recv = 0, Sent = 0, RecvBytes = 0, SentBytes = 0;
};

struct MBoxKV {
  std::string Addr;
  int64_t Sent = 0, Recv = 0, Bytes = 0;
};

struct Report {
  std::vector<Point> Series;
  int64_t Recv = 0, Sent = 0, RecvBytes = 0, SentBytes = 0;
  int64_t Delivered = 0, Deferred = 0, Bounced = 0, Rejected = 0, Spam = 0;
  std::vector<MBoxKV> Boxes;  // the 12 busiest
  std::array<int64_t, kSizeBuckets> Sizes{};
  std::array<int64_t, 24> Hourly{};
};
// The report as JSON: series, totals, boxes, sizes, sizeLabels and hourly.
std::string reportJSON(const Report& r);

// Line helpers of the two log dialects.
// A traditional syslog stamp ("Mmm dd HH:MM:SS") at the start of line: its time (the current
// UTC year, one year back when that would lie more than a day ahead of now) and the rest.
bool splitSyslogTS(std::string_view line, int64_t nowUnix, int64_t& when, std::string_view& rest);
// The queue identifier before the first ":" and the key=value pairs after it.
bool qidAndKV(std::string_view text, std::string_view& qid,
              std::vector<std::pair<std::string_view, std::string_view>>& kv);
void parseKV(std::string_view text, std::vector<std::pair<std::string_view, std::string_view>>& kv);
std::string_view afterKey(std::string_view text, std::string_view key);
std::string trimTo(std::string_view addr);
std::string_view firstWord(std::string_view text);
std::string domainOf(std::string_view addr);
// Whether name is a host name, the only names that name a directory of day files.
bool validDomain(std::string_view name);

class Collector {
 public:
  using SourceFn = std::function<Source()>;
  using LocalFn = std::function<std::set<std::string, std::less<>>()>;

  // Reads the saved offsets of dir.
  Collector(std::string dir, SourceFn srcFn, LocalFn localFn);

  // Collect at once, then on every tick of period until stop is requested.
  void Run(std::chrono::seconds period, std::stop_token stop);
  // One pass over what the log gained since the last.
  void Collect();
  Report Query(std::string_view domain, base::Time from, base::Time to);
  // The received and sent counts over the days Query would read.
  std::pair<int64_t, int64_t> Summary(std::string_view domain, base::Time from, base::Time to);

  std::string dayPath(std::string_view domain, std::string_view date) const;
  std::string offsetsPath() const { return dir + "/offsets.json"; }
  void loadOffsets();
  void saveOffsets() const;

  // The clock; the system's by default.
  void setNow(std::function<base::Time()> fn) { now = std::move(fn); }
  // The saved position of a log.
  logState offsetOf(const std::string& path) const;

 private:
  struct txn {
    std::string from, box;
    int64_t size = 0;
    int64_t seen = 0;
  };
  using Touched = std::unordered_map<std::string, Day>;

  void ingest(const Source& src, Touched& touched);
  void parsePostfix(std::string_view line, const std::set<std::string, std::less<>>& local,
                    Touched& touched, int64_t nowUnix);
  void parseExim(std::string_view line, const std::set<std::string, std::less<>>& local,
                 Touched& touched);
  void deliver(Touched& touched, const std::set<std::string, std::less<>>& local, const txn* t,
               const std::string& rcpt, std::string_view status, int64_t when);
  void reject(Touched& touched, const std::set<std::string, std::less<>>& local,
              const std::string& rcpt, bool spam, int64_t when);
  Day& touch(Touched& touched, const std::string& domain, int64_t when);
  template <class F>
  void walkDays(std::string_view domain, base::Time from, base::Time to, F&& f) const;

  std::string dir;
  SourceFn srcFn;
  LocalFn localFn;
  mutable std::mutex mu;
  std::map<std::string, logState> offsets;
  std::unordered_map<std::string, txn> pending;
  std::function<base::Time()> now;
  // Received and sent counts of a day file as it was when read or written, by "domain|date";
  // a file whose stamp differs now is read again.
  struct DaySum {
    std::optional<FileStamp> stamp;
    int64_t recv = 0, sent = 0;
  };
  std::unordered_map<std::string, DaySum> sums;
};

}  // namespace panel::mailstats
