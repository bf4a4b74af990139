/*
 * Drives the logger through its public functions: a capturing sink stands in for standard error,
 * and the fatal path runs in a death test's child process.
 */
#include "internal/base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace panel::base {
namespace {

TEST(Log, PrefixesLocalTimeAndEndsLines) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Logf("auth: {} failed", "login");
  LogLine("done\n");
  // The sink refers to the local vector, so it must go before the test returns.
  SetLogSink({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              testing::MatchesRegex(
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} auth: login failed\n"));
  EXPECT_THAT(lines[1], testing::EndsWith(" done\n"));
}

TEST(LogDeathTest, FatalExitsWithStatusOne) {
  EXPECT_EXIT(Fatalf("load config: {}", "bad"), testing::ExitedWithCode(1), "load config: bad");
}

}  // namespace
}  // namespace panel::base
