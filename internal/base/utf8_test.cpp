/*
 * Runs each text through the check and the repair, then checks the repaired text itself, which
 * must be valid whatever went in.
 */
#include "internal/base/utf8.h"

#include <gtest/gtest.h>

namespace panel::base {
namespace {

TEST(UTF8, TellsValidTextAndRepairsTheRest) {
  struct Case {
    const char* name;
    std::string in;
    bool valid;
    // The cut-off rune E2 82 and the three bad bytes FF FE 80 each come back as a single U+FFFD.
    std::string repaired;
  } cases[] = {
      {"ascii", "plain", true, "plain"},
      {"two to four byte runes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"latin-1 byte", "caf\xE9", false, "caf\uFFFD"},
      {"run of bad bytes is one replacement", "a\xFF\xFE\x80z", false, "a\uFFFDz"},
      {"truncated rune at the end", "x\xE2\x82", false, "x\uFFFD"},
      {"overlong slash", "\xC0\xAF", false, "\uFFFD"},
      {"surrogate", "\xED\xA0\x80", false, "\uFFFD"},
      {"empty", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidUTF8(c.in), c.valid);
    EXPECT_EQ(ToValidUTF8(c.in), c.repaired);
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.in)));
  }
}

}  // namespace
}  // namespace panel::base
