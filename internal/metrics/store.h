#pragma once
// The daily JSON-lines store the metric collectors share: one file per UTC day in a collector's
// directory ("2026-03-07.jsonl"), one sample a line, each appended in one write so that a reader
// running beside the sampler sees whole lines or a partial last line, which does not decode.
// Reading a range visits only the days that can hold files (retention and one day of slack on
// either side), so a range asked for from a form never loops over years of missing days.
//
//   metrics::appendLocked(dir, now, line);          // the sampler, under its own mutex
//   metrics::pruneLocked(dir, now, 30);
//   for (auto& path : metrics::rangeFiles(dir, from, to, now, 30))
//     metrics::readDay(path, 4 << 20, [&](std::string_view line) { ... });
//
// Buckets: bucketsFor gives the time buckets of a query; only buckets that received a sample
// exist.
//
// Old days are compacted once: compactLocked rewrites a day file to one line per period (an
// hour for the account and application stores, a day for the size store), each the mean the
// collector makes of that period's lines, so that a month of one account's curve reads a few
// hundred lines instead of forty thousand.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace panel::metrics {

inline constexpr size_t kLineLimit = 4 << 20;      // the account, application and counter stores
inline constexpr size_t kSizeLineLimit = 8 << 20;  // the database size store

// "YYYY-MM-DD" of the UTC date of Unix second t, whatever the host's time zone.
std::string utcDate(int64_t t);
// The day file of time t in dir.
std::string dayPath(std::string_view dir, int64_t t);
// Appends line and a newline to the day file of t in one write, creating it with mode 0640;
// a file that cannot be opened (or a link at its name) loses the line without a report.
void appendLocked(std::string_view dir, int64_t t, std::string_view line);
// Deletes the "*.jsonl" files of dir whose name is a date before now minus retentionDays
// calendar days; other files stay.
void pruneLocked(std::string_view dir, int64_t now, int retentionDays);
// The day files of the range [from, to] (from minus one day to to plus one day), clamped to the
// days that can exist: from no earlier than now − retention − 1 day, to no later than now + 1 day.
std::vector<std::string> rangeFiles(std::string_view dir, int64_t from, int64_t to, int64_t now,
                                    int retentionDays);
// Hands each line of the file at path to line (without its newline; a partial last line too).
// A line longer than limit ends the reading of the file; a missing file gives nothing.
void readDay(const std::string& path, size_t limit,
             const std::function<void(std::string_view)>& line);

// The "t" of a line in the shape the collectors write ({"t":N,...}), without decoding the rest;
// false for any other shape, which the caller then decodes whole.
bool peekTime(std::string_view line, int64_t& t);
// The "t" of any line that decodes as an object with a number "t"; false otherwise.
bool lineTime(std::string_view line, int64_t& t);

// The name as a line spells it, quotes included (a name that is not UTF-8 with replacement
// characters, as the collectors write it).
std::string quotedKey(std::string_view name);
// One member of a line in the shape the collectors write, {"<group>":{"<name>":<value>,...},
// "t":N}: the line's time and the text of the value named by quoted (quotedKey), a number or
// an object of numbers, found without decoding the other members, so that reading one name out
// of lines naming thousands stays cheap. value is empty when the line has no such member. False
// for any other shape, which the caller then decodes whole.
bool scanMember(std::string_view line, std::string_view group, std::string_view quoted, int64_t& t,
                std::string_view& value);

// The line standing for the lines of one period starting at start; empty drops the period.
using MeanLine =
    std::function<std::string(int64_t start, const std::vector<std::string_view>& lines)>;
// Rewrites each day file of dir dated keepDays or more days before today (UTC) to one line per
// period of width seconds, made by mean (lines longer than limit are not read, as in a query),
// through a temporary file renamed over it. A file whose lines already stand one per period at the
// period's start is left as it is. Names in done are not looked at again, and every file settled
// joins them. Today's file, the only one the sampler appends to, is never rewritten. At most one
// file is rewritten a call, so that the first pass after days without compaction stays short;
// the others follow in later passes.
void compactLocked(std::string_view dir, int64_t now, int keepDays, int64_t width, size_t limit,
                   const MeanLine& mean, std::set<std::string>& done);

// The width of a query's buckets: max(to − from, 1) / points (defaultPoints when points < 1),
// at least 1.
int64_t bucketWidth(int64_t from, int64_t to, int points, int defaultPoints);
// The time buckets of a query: Start(t) is the start of the bucket holding t. A sample at the
// very end of the range (or in the remainder the integer width leaves) joins the last of the
// points buckets, so that a query never answers more buckets than it asked for.
struct Buckets {
  int64_t from = 0, width = 1, count = 1, to = 0;
  int64_t Start(int64_t t) const;
  // The start of the width-wide bucket holding t, past the last of the points buckets too: every
  // bucket is as wide as the others, and the remainder of a range that is not a multiple of the
  // width opens a bucket of its own. The range's closing instant, where it ends on a bucket's
  // edge, belongs to the bucket it closes, so that a whole range gives points buckets.
  int64_t EvenStart(int64_t t) const;
};
Buckets bucketsFor(int64_t from, int64_t to, int points, int defaultPoints);
// v rounded to one decimal: the integer part of v × 10 + 0.5, divided by 10.
double round1(double v);

}  // namespace panel::metrics
