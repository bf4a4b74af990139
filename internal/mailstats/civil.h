/*
 * Turns Unix seconds into UTC dates and dates into day numbers by integer arithmetic alone,
 * without shared state.
 */
#pragma once
// Calendar arithmetic of the collector on Unix seconds, all in UTC.

#include <cstdint>
#include <cstdio>
#include <string>

namespace panel::mailstats {

inline int64_t floorDiv(int64_t a, int64_t b) {
  // Division truncates toward zero, so one is taken off when the signs differ and a remainder is
  // left: floorDiv(-1, 86400) is -1, the last day of 1969.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}
inline int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

// Days since 1970-01-01 of a proleptic Gregorian date.
inline int64_t daysFromCivil(int64_t y, int m, int d) {
  // January and February count to the year before, which puts the leap day at the year's end.
  y -= m <= 2;
  int64_t era = floorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct civilDate {
  int64_t year;
  int month, day;
};

inline civilDate civilFromDays(int64_t z) {
  // Counts from 0000-03-01, the start of a 400-year era of 146097 days; input 0 comes out as
  // 1970-01-01.
  z += 719468;
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

// "YYYY-MM-DD" of the UTC day of unix.
inline std::string dateText(int64_t unix) {
  civilDate c = civilFromDays(floorDiv(unix, 86400));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(c.year), c.month,
                c.day);
  return buf;
}

}  // namespace panel::mailstats
