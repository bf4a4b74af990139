/*
 * Pins down the accepted inputs, the stored forms and the exact error texts of the schedule and
 * command validators. Each test walks a table whose rows hold an input, a flag for success and one
 * expected string, which is compared with the value or with the error message depending on that
 * flag. Changing the wording of an error therefore means changing the rows here as well.
 */
#include "internal/cron/schedule.h"

#include <gtest/gtest.h>

#include <string>

namespace panel::cron {
namespace {

// A failure message quotes the whole field, not just the bad term: in "1,24" the term 1 passes and
// 24 exceeds 23, yet the text shows "1,24". The row "60 24 * * *" has two bad fields and expects
// only the minute error, which fixes the left-to-right order.
TEST(CronSchedule, AcceptsTheGrammarAndRefusesEverythingElseWithItsMessage) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // the normal form, or the error text
    bool ok;
  } cases[] = {
      {"ranges, steps and lists", "*/15 9-17 * * 1-5", "*/15 9-17 * * 1-5", true},
      {"extra blanks", "  0   3\t* *  *  ", "0 3 * * *", true},
      {"leading zeros", "05 03 01 01 00", "05 03 01 01 00", true},
      {"list of terms", "0,30 1,2-4/2 * * 7", "0,30 1,2-4/2 * * 7", true},
      {"macro", "@reboot", "@reboot", true},
      {"macro trimmed", " @daily ", "@daily", true},
      {"empty", "  ", "schedule is required", false},
      {"macro in capitals", "@DAILY", "unknown schedule macro \"@DAILY\"", false},
      {"four fields", "0 3 * *",
       "a cron schedule has 5 fields (minute hour day month weekday) or an @macro", false},
      {"minute 60", "60 * * * *", "minute field \"60\": must be 0-59", false},
      {"weekday 8", "0 3 * * 8", "day-of-week field \"8\": must be 0-7", false},
      {"day 0", "0 3 0 * *", "day-of-month field \"0\": must be 1-31", false},
      {"month 13", "0 3 * 13 *", "month field \"13\": must be 1-12", false},
      {"hour 24 in a list", "0 1,24 * * *", "hour field \"1,24\": must be 0-23", false},
      {"reversed range", "5-1 * * * *", "minute field \"5-1\": bad range", false},
      {"range past the bound", "0 3 * * 1-8", "day-of-week field \"1-8\": bad range", false},
      {"step 0", "*/0 * * * *", "minute field \"*/0\": bad step", false},
      {"step not a number", "*/x * * * *", "minute field \"*/x\": bad step", false},
      {"signed number", "+5 * * * *", "minute field \"+5\": must be 0-59", false},
      {"empty term", "1,,2 * * * *", "minute field \"1,,2\": must be 0-59", false},
      {"month name", "0 3 * jan *", "month field \"jan\": must be 1-12", false},
      {"a huge number", "99999999999999999999 * * * *",
       "minute field \"99999999999999999999\": must be 0-59", false},
      {"first failing field wins", "60 24 * * *", "minute field \"60\": must be 0-59", false},
  };
  for (const Case& c : cases) {
    // The row's name is added to any failure below, as the line number alone would be the same for
    // every row.
    SCOPED_TRACE(c.name);
    auto got = validateCronSchedule(c.in);
    if (c.ok) {
      // The streamed error is evaluated only when the assertion fails, which is exactly when got
      // holds an error. A failed ASSERT also ends the test, so later rows are not run.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(CronCommand, CutsTrailingLineBreaksAndEnforcesItsLimits) {
  struct Case {
    const char* name;
    // A std::string can carry a null byte: the last row passes the length 8 explicitly, since
    // construction from the literal alone would stop after "echo a".
    std::string in;
    std::string want;
    bool ok;
  } cases[] = {
      {"trailing CR LF", "php /home/a/run.php\r\n", "php /home/a/run.php", true},
      {"inner lines stay", "cd /tmp\nls\n\n", "cd /tmp\nls", true},
      {"exactly the limit", std::string(kMaxCommand, 'x'), std::string(kMaxCommand, 'x'), true},
      {"one byte more", std::string(kMaxCommand + 1, 'x'),
       "command is too long (max 4096 characters)", false},
      {"limit counted after the cut", std::string(kMaxCommand, 'x') + "\n",
       std::string(kMaxCommand, 'x'), true},
      {"blank", " \t\r\n", "command is required", false},
      {"null byte", std::string("echo a\0b", 8), "command contains a null byte", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validateCronCommand(c.in);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace panel::cron
