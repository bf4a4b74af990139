/*
 * Calls the trend handler directly, without a server, on a collector filled with made-up samples.
 * The collector's clock and the page's clock are both supplied by the test, so the ranges and
 * rates are the same on every run.
 */
#include "internal/server/monitoring/dbtrend.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/json_parse.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/httpd/test_server.h"
#include "internal/metrics/dbcounters.h"

namespace panel::server {
namespace {

constexpr int64_t kNow = 1772841600 + 12 * 3600;  // 2026-03-07T12:00:00Z

// Seven hours of samples a minute apart, 10 questions a second throughout.
TEST(DBTrend, AnswersTheLastSixHoursToAdministratorsOnly) {
  base::TempDir dir("dbtrend");
  int64_t clock = kNow - 7 * 3600;
  int64_t questions = 0;
  metrics::DBCollector c(
      dir.path(),
      [&] {
        // The counter is captured by reference, so each sample sees the loop's current value. The
        // PostgreSQL fields are left at their defaults.
        metrics::DBSample s;
        s.MyUp = 1;
        s.MyQuestions = questions;
        return s;
      },
      [&] { return base::Time::FromUnix(clock); });
  // Takes 421 samples, both ends included. Each step adds 600 questions in 60 seconds, which makes
  // the 10 a second expected below.
  for (; clock <= kNow; clock += 60, questions += 600) c.sample();
  // The loop leaves the clock one minute past kNow, so it is set back before the queries.
  clock = kNow;
  DBTrendPage page({.collector = c, .now = [] { return kNow; }});

  auth::Session user;
  user.User = "bob";
  user.Role = "user";
  httpd::httptest::Recorder denied;
  page.handleObsDBMetrics(
      denied, *httpd::httptest::NewRequest("GET", "/app/observability-dbmetrics"), user);
  EXPECT_EQ(denied.Code, 403);
  EXPECT_EQ(denied.Body, "forbidden\n");

  auth::Session admin;
  admin.User = "root";
  admin.Role = "admin";
  struct Case {
    const char* name;
    std::string query;
    int64_t from;
    size_t maxBuckets;
  } cases[] = {
      {"no parameters: the last 6 hours", "", kNow - 21600, 240},
      {"unreadable bounds fall back", "?from=abc&to=-5", kNow - 21600, 240},
      {"an explicit hour", "?from=" + std::to_string(kNow - 3600) + "&to=" + std::to_string(kNow),
       kNow - 3600, 240},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    httpd::httptest::Recorder w;
    page.handleObsDBMetrics(
        w, *httpd::httptest::NewRequest("GET", "/app/observability-dbmetrics" + k.query), admin);
    ASSERT_EQ(w.Code, 200);
    auto j = base::ParseJSONText(w.Body, false);
    ASSERT_TRUE(j.is_object()) << w.Body;
    ASSERT_FALSE(j["t"].empty());
    EXPECT_LE(j["t"].size(), k.maxBuckets);
    // The samples begin an hour before the default range, so returning the whole history would
    // fail here.
    EXPECT_GE(j["t"][0].get<int64_t>(), k.from);
    EXPECT_EQ(j["my_qps"][0], 10);
    EXPECT_EQ(j["pg_tps"][0], 0);
  }
}

}  // namespace
}  // namespace panel::server
