/*
 * Checks that both parse functions agree with nlohmann's own parser on good text and fail on bad
 * text in the way the caller picked. Every case runs through both functions, and a second test
 * sets their member order apart.
 */
#include "internal/base/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace panel::base {
namespace {

TEST(ParseJSONText, ParsesAsNlohmannDoesAndFailsByTheCallersChoice) {
  struct Case {
    const char* name;
    std::string_view text;
    bool valid;
  } cases[] = {
      {"object", R"({"b":1,"a":[true,null,"x"]})", true},
      {"scalar", "  42 ", true},
      {"truncated", R"({"a":)", false},
      {"trailing text", "{} x", false},
      {"empty", "", false},
      // The view's length counts, not a terminating zero: the same bytes with garbage after.
      {"view of a longer text", std::string_view(R"({"a":1}garbage)", 7), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseJSONText(c.text, false).is_discarded(), !c.valid);
    EXPECT_EQ(ParseOrderedJSONText(c.text, false).is_discarded(), !c.valid);
    if (c.valid) {
      EXPECT_EQ(ParseJSONText(c.text), nlohmann::json::parse(c.text));
      EXPECT_EQ(ParseOrderedJSONText(c.text), nlohmann::ordered_json::parse(c.text));
    } else {
      // Without the second argument the default holds, so the same bad text has to throw here
      // instead of giving a discarded value.
      EXPECT_THROW(ParseJSONText(c.text), nlohmann::json::parse_error);
      EXPECT_THROW(ParseOrderedJSONText(c.text), nlohmann::ordered_json::parse_error);
    }
  }
}

TEST(ParseJSONText, TheOrderedFormKeepsTheTextsMemberOrder) {
  EXPECT_EQ(ParseOrderedJSONText(R"({"b":1,"a":2,"c":3})").dump(), R"({"b":1,"a":2,"c":3})");
  // nlohmann::json holds its members sorted by name, so b, a, c come out as a, b, c.
  EXPECT_EQ(ParseJSONText(R"({"b":1,"a":2,"c":3})").dump(), R"({"a":2,"b":1,"c":3})");
}

}  // namespace
}  // namespace panel::base
