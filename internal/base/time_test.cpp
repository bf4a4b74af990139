/*
 * Checks how a time is parsed, formatted, moved and shown as a wall clock, chiefly through tables
 * of cases run in one loop per test. Text is parsed to an instant with an offset and then read
 * back in other forms, so one case checks both directions. The last test sets TZ for the whole
 * process and puts it back at its end, so nothing else in the process may depend on the zone while
 * it runs.
 */
#include "internal/base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace panel::base {
namespace {

TEST(Time, ZeroTimeIsYearOneUTC) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.RFC3339Nano(), "0001-01-01T00:00:00Z");
  auto parsed = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
}

TEST(Time, FormatsAndParsesRFC3339) {
  // The first four cases are one instant, hence one Unix number: 07:01:02 at +01:00 and 22:31:02
  // the day before at -07:30 are both 06:01:02 UTC. The text written keeps the offset that was
  // read.
  struct Case {
    const char* name;
    const char* in;
    const char* rfc3339;
    // Trailing zeros of the fraction go, so .500000 comes back as .5; a whole second has no point
    // at all.
    const char* nano;
    int64_t unixSec;
  } cases[] = {
      {"utc", "2026-12-15T06:01:02Z", "2026-12-15T06:01:02Z", "2026-12-15T06:01:02Z", 1797314462},
      {"fraction trimmed", "2026-12-15T06:01:02.500000Z", "2026-12-15T06:01:02Z",
       "2026-12-15T06:01:02.5Z", 1797314462},
      {"positive offset", "2026-12-15T07:01:02.123456789+01:00", "2026-12-15T07:01:02+01:00",
       "2026-12-15T07:01:02.123456789+01:00", 1797314462},
      {"negative offset", "2026-12-14T22:31:02-07:30", "2026-12-14T22:31:02-07:30",
       "2026-12-14T22:31:02-07:30", 1797314462},
      {"before epoch", "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Time::ParseRFC3339(c.in);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->RFC3339(), c.rfc3339);
    EXPECT_EQ(t->RFC3339Nano(), c.nano);
    EXPECT_EQ(t->Unix(), c.unixSec);
  }
}

TEST(Time, RefusesMalformedText) {
  // Each text breaks the form in its own way: nothing at all, no clock, no offset, month 13, a
  // point without digits, text after the Z, an offset without its colon.
  for (const char* in :
       {"", "2026-12-15", "2026-12-15T06:01:02", "2026-13-15T06:01:02Z", "2026-12-15T06:01:02.Z",
        "2026-12-15T06:01:02Zjunk", "2026-12-15T06:01:02+0100"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(Time::ParseRFC3339(in));
  }
}

TEST(Time, ArithmeticAndEquality) {
  Time t = Time::FromUnix(100, 999'999'999);
  // The sum carries: 999,999,999 + 2 nanoseconds is one whole second and 1 nanosecond, so 100
  // becomes 101.
  Time later = t.Add(std::chrono::nanoseconds(2));
  EXPECT_EQ(later.Unix(), 101);
  EXPECT_EQ(later.Nanosecond(), 1);
  EXPECT_EQ(later.Sub(t), std::chrono::nanoseconds(2));
  EXPECT_EQ(t.In(3600), t);  // same instant, other offset
  EXPECT_LT(t, later);
  Time::Civil c = Time::FromUnix(0).In(-3600).ToCivil();
  EXPECT_EQ(c.year, 1969);
  EXPECT_EQ(c.hour, 23);
}

TEST(Time, WallClockInItsOwnOffset) {
  struct Case {
    const char* name;
    const char* in;
    // Seconds east of UTC. The half-hour case is -12600: 01:05:09 less 3:30 is 21:35:09 on the day
    // before, the last of February as 2026 has no leap day.
    int32_t offset;
    const char* date;
    const char* minutes;
    const char* seconds;
  } cases[] = {
      {"utc", "2026-12-15T06:01:02Z", 0, "2026-12-15", "2026-12-15 06:01", "2026-12-15 06:01:02"},
      {"east across midnight", "2026-12-31T23:59:59Z", 3600, "2027-01-01", "2027-01-01 00:59",
       "2027-01-01 00:59:59"},
      {"half-hour west, day before", "2026-03-01T01:05:09Z", -(3 * 3600 + 1800), "2026-02-28",
       "2026-02-28 21:35", "2026-02-28 21:35:09"},
      {"leap day", "2028-02-29T12:00:00Z", 0, "2028-02-29", "2028-02-29 12:00",
       "2028-02-29 12:00:00"},
      {"before the epoch", "1969-12-31T23:59:59Z", 0, "1969-12-31", "1969-12-31 23:59",
       "1969-12-31 23:59:59"},
      {"the zero time", "0001-01-01T00:00:00Z", 0, "0001-01-01", "0001-01-01 00:00",
       "0001-01-01 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Time t = Time::ParseRFC3339(c.in)->In(c.offset);
    EXPECT_EQ(t.Date(), c.date);
    EXPECT_EQ(t.Wall(), c.minutes);
    EXPECT_EQ(t.Wall(Clock::Seconds), c.seconds);
  }
}

// Fields no instant of four-digit years gives (parsed from other programs' listings, or far
// times) are written whole, as fmt writes them.
TEST(Time, WallClockOfCalendarFieldsOutsideTheUsualWidths) {
  struct Case {
    const char* name;
    Time::Civil c;
    Clock clock;
    char between;
    // The year is padded to four characters with its sign counted, so -44 gives -044, and the
    // other fields to two, so minute -1 stays -1 and month 123 is not cut.
    const char* wall;
    const char* date;
  } cases[] = {
      {"year zero",
       {0, 1, 2, 3, 4, 5, 0},
       Clock::Seconds,
       ' ',
       "0000-01-02 03:04:05",
       "0000-01-02"},
      {"three-digit year",
       {999, 12, 31, 23, 59, 58, 0},
       Clock::Minutes,
       ' ',
       "0999-12-31 23:59",
       "0999-12-31"},
      {"five-digit year",
       {12026, 1, 2, 3, 4, 5, 0},
       Clock::Minutes,
       ' ',
       "12026-01-02 03:04",
       "12026-01-02"},
      {"negative year",
       {-44, 3, 15, 12, 0, 0, 0},
       Clock::Minutes,
       ' ',
       "-044-03-15 12:00",
       "-044-03-15"},
      {"three-digit month",
       {2026, 123, 1, 0, 0, 0, 0},
       Clock::Minutes,
       ' ',
       "2026-123-01 00:00",
       "2026-123-01"},
      {"negative minute",
       {2026, 1, 1, 0, -1, 0, 0},
       Clock::Minutes,
       ' ',
       "2026-01-01 00:-1",
       "2026-01-01"},
      {"seconds over 99 shown",
       {2026, 1, 1, 0, 0, 100, 0},
       Clock::Seconds,
       ' ',
       "2026-01-01 00:00:100",
       "2026-01-01"},
      {"seconds over 99 not shown",
       {2026, 1, 1, 0, 0, 100, 0},
       Clock::Minutes,
       ' ',
       "2026-01-01 00:00",
       "2026-01-01"},
      {"joined by T",
       {2026, 12, 15, 6, 1, 2, 0},
       Clock::Seconds,
       'T',
       "2026-12-15T06:01:02",
       "2026-12-15"},
      {"joined by T, far",
       {10000, 1, 1, 0, 0, 0, 0},
       Clock::Seconds,
       'T',
       "10000-01-01T00:00:00",
       "10000-01-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Time::Wall(c.c, c.clock, c.between), c.wall);
    EXPECT_EQ(Time::Date(c.c), c.date);
  }
}

// Local() reads the host's zone as the C library does: the wall clock matches localtime_r's on
// both sides of a change of summer time, in a zone with a half-hour offset too.
TEST(Time, LocalWallClockIsTheCLibrarysLocalTime) {
  // The value is copied because setenv may overwrite the string getenv points to. From then on old
  // only tells whether TZ was set, so that an unset one is unset again and not left empty.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  for (const char* zone : {"Europe/Berlin", "America/St_Johns", "UTC"}) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone, 1);
    ::tzset();
    // Berlin changes its clocks at 01:00 UTC and St. John's, in March, at 05:30 UTC; each of these
    // changes is asked one second before and at the change itself. In Berlin 00:59:59Z in March is
    // 01:59:59 and the next second is 03:00:00.
    for (const char* at : {"2026-03-29T00:59:59Z", "2026-03-29T01:00:00Z", "2026-10-25T00:59:59Z",
                           "2026-10-25T01:00:00Z", "2026-03-08T05:29:59Z", "2026-03-08T05:30:00Z",
                           "1970-01-01T00:00:00Z", "2026-12-31T23:30:00Z"}) {
      SCOPED_TRACE(at);
      Time t = *Time::ParseRFC3339(at);
      time_t secs = static_cast<time_t>(t.Unix());
      struct tm tm {};
      ASSERT_NE(::localtime_r(&secs, &tm), nullptr);
      char want[32];
      std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
      EXPECT_EQ(t.Local().Wall(Clock::Seconds), want);
    }
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace panel::base
