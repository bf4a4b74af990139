/*
 * Checks the wrapper's matching, groups, positions and replacing against fixed texts, including
 * that a search stays inside the view it is given.
 */
#include "internal/testkit/regex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace panel::testkit {
namespace {

TEST(Regex, MatchesAndFindsOnlyWithinTheViewItIsGiven) {
  // A view into a longer text: neither the whole match nor an anchored end reaches past it.
  std::string_view text = std::string_view("job=j12 and more").substr(0, 7);
  // The view is "job=j12", though " and more" follows in memory. A search that ran past its end
  // would find "j12 and" and would miss "j12$".
  struct Case {
    const char* name;
    const char* pattern;
    bool matches, finds;
  } cases[] = {
      {"the whole view", "job=j[0-9]+", true, true},
      {"an end anchor at the view's end", "j12$", false, true},
      {"a part of the view only", "j1", false, true},
      {"what follows the view", "j12 and", false, false},
      {"a case that differs", "JOB=J12", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Regex(c.pattern).Matches(text), c.matches);
    EXPECT_EQ(Regex(c.pattern).Finds(text), c.finds);
  }
  EXPECT_TRUE(Regex("JOB=J12", true).Matches(text));
}

TEST(Regex, GroupsOfTheFirstMatchAndOfEachInTurn) {
  Regex job("job=(j[0-9]+)(-x)?");
  using Texts = std::vector<std::string>;
  Groups first = job.Search("/app?job=j7&job=j8");
  EXPECT_EQ(first, (Texts{"job=j7", "j7", ""}));
  // "/app?" takes 5 characters; the group (-x)? took no part and is "".
  EXPECT_EQ(first.Position, 5u);
  EXPECT_TRUE(job.Search("/app?nothing").empty());
  EXPECT_EQ(job.Match("job=j9-x"), (Texts{"job=j9-x", "j9", "-x"}));
  EXPECT_TRUE(job.Match("/app?job=j9").empty());
  // job=k3 does not fit the pattern, so two matches remain; the second starts after the 7
  // characters of "job=j1 ".
  std::vector<Groups> all = job.SearchAll("job=j1 job=j2-x job=k3");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (Texts{"job=j1", "j1", ""}));
  EXPECT_EQ(all[1], (Texts{"job=j2-x", "j2", "-x"}));
  EXPECT_EQ(all[1].Position, 7u);
  // An empty match still moves on, as std::regex_iterator does.
  EXPECT_EQ(Regex("x*").SearchAll("ab").size(), 3u);
}

TEST(Regex, ReplacesEveryMatchWithItsFormat) {
  EXPECT_EQ(Regex(R"(==> \d\d:\d\d:\d\d  )").Replace("==> 10:00:01  a\n==> 10:00:02  b", "==> "),
            "==> a\n==> b");
  EXPECT_EQ(Regex("([a-z]+)=([0-9]+)").Replace("a=1&bc=23", "$2:$1"), "1:a&23:bc");
  // std::regex_error derives from std::runtime_error, so the test can do without the regex header.
  EXPECT_THROW(Regex("(unclosed"), std::runtime_error);
}

}  // namespace
}  // namespace panel::testkit
