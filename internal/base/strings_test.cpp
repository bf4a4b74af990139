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

}  // namespace
}  // namespace panel::base
