#include "internal/base/strings.h"

#include <gtest/gtest.h>

namespace panel::base {
namespace {

TEST(TrimSpace, RemovesASCIIWhiteSpaceAtBothEnds) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", ""}, {" \t\r\n\v\f", ""}, {"  a b  ", "a b"}, {"x", "x"}, {"\na\n", "a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

// Command output and files end their last line with a line feed or not: either way no empty
// line follows it, while empty lines within the text are kept.
TEST(Lines, CutsAtLineFeedsWithoutATrailingEmptyLine) {
  using V = std::vector<std::string_view>;
  struct Case {
    const char* name;
    std::string_view in;
    V want;
  } cases[] = {
      {"empty", "", {}},
      {"one line without a feed", "a", {"a"}},
      {"one line with its feed", "a\n", {"a"}},
      {"a lone feed", "\n", {""}},
      {"empty lines within", "a\n\nb\n", {"a", "", "b"}},
      {"two feeds at the end", "a\n\n", {"a", ""}},
      {"a carriage return stays", "a\r\nb", {"a\r", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lines(c.in), c.want);
  }
}

TEST(Fields, SplitsAtRunsOfWhiteSpace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Fields(""), V{});
  EXPECT_EQ(Fields(" \t\n"), V{});
  EXPECT_EQ(Fields("a"), V{"a"});
  EXPECT_EQ(Fields("  10 mx.example.  \n"), (V{"10", "mx.example."}));
  EXPECT_EQ(Fields("a\tb\r\nc"), (V{"a", "b", "c"}));
}

}  // namespace
}  // namespace panel::base
