#pragma once
// The account metrics collector: once a minute the CPU time, memory and disk I/O of every
// hosting account's slice, its disk use, the web traffic of its sites' access logs and its database
// storage, appended as one line to the day store in "var/metrics" (30 days). Query turns a
// time range into per-account series averaged over time buckets.
//
//   metrics::Collector c(root + "/var/metrics", {.accounts = ..., .sites = ...});
//   std::jthread loop([&](std::stop_token st) { c.Run(std::chrono::seconds(60), st); });
//   metrics::Series s = c.Query(now - 180, now, 360);
//
// Access logs are opened as the log viewer opens them (only in the account's root-owned log
// directory, no link followed, never blocking on a FIFO), and device, inode and size come from
// that descriptor, so that neither a planted FIFO nor a link makes the sampler wait or count
// another file.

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
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace panel::metrics {

struct Account {
  std::string Name;
};

struct SiteInfo {
  std::string Owner;
  std::string AccessLog;
};

struct UserSample {
  double C = 0;              // CPU percent of one processor since the previous sample
  std::optional<int64_t> M;  // memory bytes; none where the host gives no figure
  // Disk bytes; none before the usage collector has measured the account (a fresh panel's
  // first quarter of an hour), so that a chart says so rather than drawing 0.
  std::optional<int64_t> D;
  double X = 0;              // web traffic, bytes per second
  int64_t S = 0;             // database storage bytes
  double I = 0;              // disk I/O of its slice, bytes read and written per second
};

struct Sample {
  int64_t T = 0;
  std::map<std::string, UserSample> U;
};

struct Series {
  std::vector<int64_t> T;
  std::vector<std::string> Users;
  // Mem holds NaN for a bucket without a memory figure of the account (none of its samples there
  // has one); the others hold 0 for a bucket without its samples.
  std::map<std::string, std::vector<double>> CPU, Mem, Disk, Traffic, DBStore, IO;
};
// The series as its callers send it: "t", "users", "cpu", "mem", "disk", "traffic", "dbStorage",
// "io" (KiB read and written per second); a memory value without a figure is null.
std::string ToJSON(const Series& s);

// The counters of one slice or service: CPU nanoseconds and memory bytes, none where the service
// manager gives no memory figure (no control group to count it), and the bytes read and written
// (0 where it does not count them).
struct SliceCounters {
  uint64_t cpu = 0;
  std::optional<int64_t> mem;
  uint64_t io = 0;
};
// The properties of many units from one "systemctl show -p Id -p <prop>... -- <unit>...", keyed
// by unit: each unit's block of "key=value" lines. Units systemd does not report are missing.
std::map<std::string, std::string> showUnits(const std::vector<std::string>& units,
                                             const std::vector<std::string>& props);
// The blocks of that output: each starts at its "Id=" line and ends at a blank line or the next
// "Id=".
std::map<std::string, std::string> splitShowBlocks(std::string_view text);
// The slices "hosting-<name>.slice" of all accounts in one systemctl run: CPU nanoseconds and
// memory bytes, zero CPU and no memory for a slice the command does not report or whose
// accounting is off.
std::map<std::string, SliceCounters> sliceStats(const std::vector<std::string>& accounts);
// The parse of one slice's "CPUUsageNSec=", "MemoryCurrent=", "IOReadBytes=" and
// "IOWriteBytes=" lines.
SliceCounters parseSliceStat(std::string_view text);
// The response bytes of the combined-format lines of fd between offset s and size z (the tenth
// field of each line with at least ten); 0 when the descriptor cannot be read there.
int64_t sumBytes(int fd, int64_t s, int64_t z);

class Collector {
 public:
  struct Sources {
    std::function<std::vector<Account>()> accounts{};
    std::function<std::vector<SiteInfo>()> sites{};
    std::function<std::map<std::string, int64_t>()> disk{};    // may be empty
    std::function<std::map<std::string, int64_t>()> dbSize{};  // may be empty
    // Tests replace these: the slice counters of all accounts at once, the log opener (a
    // read-only descriptor or an error) and the clock.
    std::function<std::map<std::string, SliceCounters>(const std::vector<std::string>&)> slices{};
    std::function<base::Result<int>(const std::string& path, const std::string& owner)> openLog{};
    std::function<base::Time()> now{};
  };

  Collector(std::string dir, Sources src);

  // Primes, then samples every period until stop.
  void Run(std::chrono::seconds period, std::stop_token stop);
  void prime();
  void sample();
  // Takes no lock: reads the day files of the range.
  Series Query(int64_t from, int64_t to, int points) const;
  // The same series for one account only (its curve in the statistics), which reads only that
  // account's entry of each line.
  Series Query(int64_t from, int64_t to, int points, std::string_view only) const;

 private:
  struct logState {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t off = 0;
  };
  std::map<std::string, int64_t> trafficDeltaLocked();
  Series query(int64_t from, int64_t to, int points, const std::string* only) const;

  std::string dir;
  Sources src;
  std::mutex mu;  // guards lastCPU, lastIO, lastAt, logOff, compacted and a whole prime or sample
  std::map<std::string, uint64_t> lastCPU, lastIO;
  base::Time lastAt;
  std::map<std::string, logState> logOff;
  std::set<std::string> compacted;  // day files already rewritten to hourly means
};

// One line of the account store decoded; false when it does not decode.
bool decodeAccountSample(std::string_view line, Sample& out);
// The hourly mean of the account store's lines of one hour, as a line at start: each account's
// means over the lines holding it (CPU to one decimal, bytes as integers, "s" and "i" left out at
// 0, "m"
// over the lines that have it and left out where none has).
std::string accountMeanLine(int64_t start, const std::vector<std::string_view>& lines);

// Sleeps in steps of at most one second until period has passed or stop is asked; false when
// stopped. The collectors' loops share it.
bool waitPeriod(std::chrono::seconds period, const std::stop_token& stop);

}  // namespace panel::metrics
