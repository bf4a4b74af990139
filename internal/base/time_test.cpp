#include "internal/base/time.h"

#include <gtest/gtest.h>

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
  struct Case {
    const char* name;
    const char* in;
    const char* rfc3339;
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
  for (const char* in :
       {"", "2026-12-15", "2026-12-15T06:01:02", "2026-13-15T06:01:02Z", "2026-12-15T06:01:02.Z",
        "2026-12-15T06:01:02Zjunk", "2026-12-15T06:01:02+0100"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(Time::ParseRFC3339(in));
  }
}

TEST(Time, ArithmeticAndEquality) {
  Time t = Time::FromUnix(100, 999'999'999);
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

}  // namespace
}  // namespace panel::base
