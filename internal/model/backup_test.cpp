/*
 * Checks nextBackupRun against fixed instants under a chosen time zone. Each test first builds an
 * InZone, because the function reads the zone through localtime_r, and then passes in its own
 * "now", so the machine's clock and zone do not matter. TZ belongs to the whole process, so the
 * guard must outlive the calls under test, and no other thread should rely on the zone meanwhile.
 */
#include "internal/model/backup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

namespace panel::model {
namespace {

// Runs the cases in the zone, restoring the test's own afterwards.
class InZone {
 public:
  explicit InZone(const char* tz) {
    const char* old = std::getenv("TZ");
    // Copied before setenv below, which may invalidate the pointer getenv returned.
    if (old) saved = old;
    hadTZ = old != nullptr;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~InZone() {
    // A variable that was absent is removed again, since unset and empty are different states for
    // TZ.
    if (hadTZ) {
      ::setenv("TZ", saved.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string saved;
  bool hadTZ = false;
};

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339.
base::Time instant(const char* rfc3339) { return *base::Time::ParseRFC3339(rfc3339); }

// For the skipped 02:30 on 31 March, the offsets around it are +1h and +2h. Neither reading shows
// 02:30, so the earlier offset gives 01:30 UTC, which is 03:30+02:00.
TEST(NextBackupRun, FollowsTheServersClock) {
  InZone berlin("Europe/Berlin");
  struct Case {
    const char* name;
    // Initialised by position: Freq, Hour, Minute, Weekday, Dom.
    BackupSchedule s;
    const char* now;
    const char* want;  // "" for the zero time
  } cases[] = {
      {"hourly before the minute",
       {"hourly", 0, 15, 0, 0},
       "2024-05-06T10:14:00+02:00",
       "2024-05-06T10:15:00+02:00"},
      {"hourly at the minute",
       {"hourly", 0, 15, 0, 0},
       "2024-05-06T10:15:00+02:00",
       "2024-05-06T11:15:00+02:00"},
      {"daily later today",
       {"daily", 3, 0, 0, 0},
       "2024-05-06T02:00:00+02:00",
       "2024-05-06T03:00:00+02:00"},
      {"daily tomorrow",
       {"daily", 3, 0, 0, 0},
       "2024-05-06T03:00:00+02:00",
       "2024-05-07T03:00:00+02:00"},
      {"weekly on Sunday before",
       {"weekly", 3, 0, 0, 0},
       "2024-05-05T02:00:00+02:00",
       "2024-05-05T03:00:00+02:00"},
      {"weekly on Sunday after",
       {"weekly", 3, 0, 0, 0},
       "2024-05-05T04:00:00+02:00",
       "2024-05-12T03:00:00+02:00"},
      {"weekly from Wednesday",
       {"weekly", 3, 0, 0, 0},
       "2024-05-08T12:00:00+02:00",
       "2024-05-12T03:00:00+02:00"},
      {"monthly dom 31 is the 28th",
       {"monthly", 3, 0, 0, 31},
       "2024-02-10T12:00:00+01:00",
       "2024-02-28T03:00:00+01:00"},
      {"monthly dom 0 is the 1st",
       {"monthly", 3, 0, 0, 0},
       "2024-02-10T12:00:00+01:00",
       "2024-03-01T03:00:00+01:00"},
      {"monthly equal time is not later",
       {"monthly", 3, 0, 0, 15},
       "2024-05-15T03:00:00+02:00",
       "2024-06-15T03:00:00+02:00"},
      {"a skipped time lands an hour later",
       {"daily", 2, 30, 0, 0},
       "2024-03-31T01:00:00+01:00",
       "2024-03-31T03:30:00+02:00"},
      {"the day step keeps the wall clock",
       {"daily", 2, 30, 0, 0},
       "2024-03-30T03:00:00+01:00",
       "2024-03-31T03:30:00+02:00"},
      {"a repeated time is its first occurrence",
       {"daily", 2, 30, 0, 0},
       "2024-10-27T01:00:00+02:00",
       "2024-10-27T02:30:00+02:00"},
      {"after the first, the next day",
       {"daily", 2, 30, 0, 0},
       "2024-10-27T02:45:00+02:00",
       "2024-10-28T02:30:00+01:00"},
      {"monthly over the change keeps 03:00",
       {"monthly", 3, 0, 0, 1},
       "2024-03-01T04:00:00+01:00",
       "2024-04-01T03:00:00+02:00"},
      {"hourly in the repeated hour steps by elapsed time",
       {"hourly", 0, 10, 0, 0},
       "2024-10-27T02:20:00+02:00",
       "2024-10-27T02:10:00+01:00"},
      {"off", {"off", 3, 0, 0, 0}, "2024-05-06T10:00:00+02:00", ""},
      {"unknown", {"yearly", 3, 0, 0, 0}, "2024-05-06T10:00:00+02:00", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Time got = nextBackupRun(c.s, instant(c.now));
    // Handled first, as an empty want must not reach instant().
    if (*c.want == 0) {
      EXPECT_TRUE(got.IsZero());
    } else {
      // Comparing Unix seconds tells the two 02:30s of 27 October apart, which equal wall-clock
      // text would not.
      EXPECT_EQ(got.Unix(), instant(c.want).Unix()) << got.RFC3339();
    }
  }
}

// Berlin skips 02:30 on this date, but UTC has no change, so the time stays as scheduled.
TEST(NextBackupRun, UTCServers) {
  InZone utc("UTC");
  EXPECT_EQ(nextBackupRun({"daily", 2, 30, 0, 0}, instant("2024-03-31T01:00:00Z")).Unix(),
            instant("2024-03-31T02:30:00Z").Unix());
}

}  // namespace
}  // namespace panel::model
