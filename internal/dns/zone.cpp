/*
 * Pure rules for zone names and SOA data, with the clock read in just one NextSerial overload.
 * Names are first brought to canonical form and then checked against the host-name pattern. A
 * serial is derived from the current one and a UTC date number, so the three-argument NextSerial
 * can be run for any day.
 */
#include "internal/dns/zone.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cctype>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"

namespace panel::dns {

std::string canon(std::string_view name) {
  std::string s(base::TrimSpace(name));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool matchesHostnamePattern(std::string_view text) {
  static const re2::RE2 pattern(
      R"(^(?i)[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)+$)");
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

base::Result<void> ValidHostname(std::string_view name) {
  if (name.empty()) return base::Err("hostname is required");
  // 253 characters is the longest a DNS name can be in text form; the pattern itself sets no
  // length limit.
  if (name.size() > 253 || !matchesHostnamePattern(name)) {
    return base::Err("invalid hostname {} — use a fully-qualified name like ns1.example.com",
                     base::Quote(name));
  }
  return {};
}

namespace {

bool leapYear(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; nextDay checks the month before it calls this.
uint32_t daysInMonth(uint32_t y, uint32_t m) {
  static const uint32_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// The calendar day after date (YYYYMMDD), or 0 when date is not a calendar date.
uint32_t nextDay(uint32_t date) {
  // 20240131 splits into 2024, 1 and 31.
  uint32_t y = date / 10000, m = date / 100 % 100, d = date % 100;
  if (y == 0 || m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return 0;
  if (d < daysInMonth(y, m)) return date + 1;
  if (m < 12) return y * 10000 + (m + 1) * 100 + 1;
  // Adding 101 gives January 1st: 20241231 becomes 20250101.
  return (y + 1) * 10000 + 101;
}

}  // namespace

uint32_t DateNumber(const base::Time& t) {
  auto c = t.UTC().ToCivil();
  return static_cast<uint32_t>(c.year * 10000 + c.month * 100 + c.day);
}

uint32_t NextSerial(uint32_t current, std::string_view format, uint32_t today) {
  if (format == "counter") return current == 0 ? 1000000001u : current + 1;
  uint32_t first = today * 100;
  // Covers a new zone (current 0) and a serial from an earlier day: 2024011007 on 20240115 becomes
  // 2024011500.
  if (current < first) return first;
  // A day has 100 serials; the one after a day's 99th belongs to the next calendar day, not to
  // the nonexistent day 32 (or month 13) that plain addition would make.
  if (current % 100 == 99) {
    // 42949672 is the largest date whose serial fits in 32 bits: 4294967200 is below the limit of
    // 4294967295, while the next value times 100 would wrap.
    if (uint32_t next = nextDay(current / 100); next != 0 && next <= 42949672) return next * 100;
  }
  // Also the way out for a serial that is no date: 3999999999 has month 99, so nextDay gives 0 and
  // the result is 4000000000.
  return current + 1;
}

uint32_t NextSerial(uint32_t current, std::string_view format) {
  return NextSerial(current, format, DateNumber(base::Time::Now()));
}

std::string soaContent(std::string_view primary, std::string_view zone, uint32_t serial,
                       const ZoneDefaults& d) {
  // Ends a name in exactly one dot whether or not it came with one, since a zone file completes
  // names without it with the origin.
  auto dotted = [](std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return std::string(s) + ".";
  };
  return fmt::format("{} hostmaster.{} {} {} {} {} {}", dotted(primary), dotted(zone), serial,
                     d.Refresh, d.Retry, d.Expire, d.SOAMinimum);
}

}  // namespace panel::dns
