/*
 * Converts between instants, calendar fields and RFC 3339 text. An instant is Unix seconds plus 0
 * to 999,999,999 nanoseconds, and its offset only shifts what is shown. Parsing checks the text
 * and passes its fields to FromCivil, which counts days and then seconds; writing goes back
 * through ToCivil to civilText. Divisions round down so that instants before 1970 work the same
 * way.
 */
#include "internal/base/time.h"

#include <fmt/format.h>
#include <time.h>

#include <cstdio>

namespace panel::base {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years run from March, which puts the leap day last; January and February belong to the year
  // before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days; the 399 makes the division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Moves day 0 from 0000-03-01 to 1970-01-01. For the latter, era 4 gives 584388 and doe is
  // 135080, together 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days counted so far, so that the last day of a leap cycle does not spill
  // into the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Plain division rounds toward zero; floorDiv(-1, 86400) is -1, the day before the epoch.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Looked up for the instant itself, so summer time follows the date; where localtime_r fails, UTC
// is used.
int32_t localOffsetAt(int64_t unixSec) {
  time_t t = static_cast<time_t>(unixSec);
  struct tm local;
  if (::localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

// The calendar fields as "2006-01-02", then `between` and as many of the hour, minute and
// second as timeFields says (0 to 3).
std::string civilText(const Time::Civil& c, int timeFields, char between) {
  const int tail[] = {c.hour, c.minute, c.second};
  auto twoDigits = [](int v) { return v >= 0 && v <= 99; };
  bool plain = c.year >= 0 && c.year <= 9999 && twoDigits(c.month) && twoDigits(c.day);
  for (int i = 0; i < timeFields; ++i) plain = plain && twoDigits(tail[i]);
  // The placement below has fixed widths and would cut a larger value or garble a negative one.
  if (!plain) {
    std::string out = fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
    for (int i = 0; i < timeFields; ++i)
      out += fmt::format("{}{:02}", i == 0 ? between : ':', tail[i]);
    return out;
  }
  // Ten places for the date and three for each time field, 19 with seconds; the fill already
  // supplies the colons between time fields.
  std::string out(10 + 3 * static_cast<size_t>(timeFields), ':');
  auto put = [&out](size_t at, int value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10)
      out[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<int>(c.year), 4);
  out[4] = '-';
  put(5, c.month, 2);
  out[7] = '-';
  put(8, c.day, 2);
  if (timeFields > 0) out[10] = between;
  for (int i = 0; i < timeFields; ++i) put(11 + 3 * static_cast<size_t>(i), tail[i], 2);
  return out;
}

std::string format(const Time& t, bool withFraction) {
  Time::Civil c = t.ToCivil();
  std::string out = Time::Wall(c, Clock::Seconds, 'T');
  if (withFraction && c.nanosecond != 0) {
    // Nine digits keep the leading zeros, so 1,000,000 ns becomes "001". The value is not 0, so
    // the trimming loop stops at a digit.
    std::string frac = fmt::format("{:09}", c.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  int32_t off = t.Offset();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is already kept, and a negative value would put a minus into both parts; -19800 is
    // written "-05:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

// Reads exactly n digits from pos; on false, out is not a usable number.
bool digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec).Local();
}

Time Time::FromUnix(int64_t s, int64_t ns) {
  Time t;
  t.sec = s + floorDiv(ns, 1'000'000'000);
  // Brings the nanoseconds into range with the carry in sec, so equal instants have equal fields:
  // ns of -1 gives s - 1 and 999,999,999.
  t.nsec = static_cast<int32_t>(ns - floorDiv(ns, 1'000'000'000) * 1'000'000'000);
  t.offset = 0;
  return t;
}

Time Time::FromCivil(const Civil& c, int32_t offsetSeconds) {
  int64_t days = daysFromCivil(c.year, c.month, c.day);
  int64_t local = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  // Local time east of UTC is ahead, so 06:00 at +3600 is 05:00 UTC.
  Time t = FromUnix(local - offsetSeconds, c.nanosecond);
  t.offset = offsetSeconds;
  return t;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Err("parsing time {}: not an RFC 3339 date-time", fmt::format("\"{}\"", s));
  };
  int64_t y, mo, d, h, mi, se;
  // The size test must come before the indexing; 20 is the shortest form, 19 characters and "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return bad();
  // A second of 60 is let through for leap seconds and becomes the first second of the next
  // minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      // Reaches 0 after nine digits, so further ones are read but dropped without rounding.
      scale /= 10;
      pos++;
    }
    if (pos == start) return bad();
  }
  int32_t off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om))
      return bad();
    off = static_cast<int32_t>(oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  return FromCivil({y, static_cast<int>(mo), static_cast<int>(d), static_cast<int>(h),
                    static_cast<int>(mi), static_cast<int>(se), nanos},
                   off);
}

Time::Civil Time::ToCivil() const {
  // Adding the offset first makes the split below yield local fields; -1 at offset 0 gives day -1
  // and second 86399, 23:59:59.
  int64_t local = sec + offset;
  int64_t days = floorDiv(local, 86400);
  int64_t secOfDay = local - days * 86400;
  Civil c;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secOfDay / 3600);
  c.minute = static_cast<int>(secOfDay / 60 % 60);
  c.second = static_cast<int>(secOfDay % 60);
  c.nanosecond = nsec;
  return c;
}

Time Time::Local() const { return In(localOffsetAt(sec)); }

Time Time::In(int32_t offsetSeconds) const {
  Time t = *this;
  t.offset = offsetSeconds;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = FromUnix(sec, nsec + d.count());
  // FromUnix carries the nanoseconds but returns UTC, so the offset is put back.
  t.offset = offset;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& earlier) const {
  // The nanosecond part may be negative: 2.1 s less 1.9 s is 1 s minus 800 ms, or 200 ms.
  return std::chrono::seconds(sec - earlier.sec) + std::chrono::nanoseconds(nsec - earlier.nsec);
}

std::string Time::Wall(const Civil& c, Clock clock, char between) {
  return civilText(c, clock == Clock::Seconds ? 3 : 2, between);
}

std::string Time::Date(const Civil& c) { return civilText(c, 0, ' '); }

std::string Time::RFC3339() const { return format(*this, false); }

std::string Time::RFC3339Nano() const { return format(*this, true); }

}  // namespace panel::base
