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
