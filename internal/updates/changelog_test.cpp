/*
 * Checks the HTML made from one change line, then the entries parsed from a sample with mixed line
 * endings and odd headings. The sample is parsed again for a table of build versions, to see which
 * of them mark its first release as current.
 */
#include "internal/updates/changelog.h"

#include <gtest/gtest.h>

namespace panel::updates {
namespace {

TEST(UpdatesChangelog, InlineMarkup) {
  struct Case {
    const char* name;
    std::string_view text, want;
  };
  // The NUL case passes a length because a view made from the bare literal would end before the
  // NUL.
  const Case cases[] = {
      {"bold and an escaped tag in code", "**Faster** pages, `<i>` gone",
       "<b>Faster</b> pages, <code>&lt;i&gt;</code> gone"},
      {"escapes first", "a & b \"c\" 'd' <e>", "a &amp; b &#34;c&#34; &#39;d&#39; &lt;e&gt;"},
      {"bold inside code", "`**x**`", "<code><b>x</b></code>"},
      {"a single pair", "2 ** 3 is 8", "2 ** 3 is 8"},
      {"unclosed backquote", "run `make", "run `make"},
      {"empty markers", "**** and ``", "**** and ``"},
      {"NUL", std::string_view("a\0b", 3), "a\uFFFDb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mdInline(c.text), c.want);
  }
}

TEST(UpdatesChangelog, Entries) {
  // "### Fixes" does not start with "## ", so "a fix" stays with v0.7.0. The two headings without
  // a version close v0.6.9 and open nothing, which drops the lines after them.
  constexpr std::string_view kText =
      "# Changelog\r\n"
      "- before any release\n"
      "## v0.7.0 — 2026-01-15\r\n"
      "Some paragraph.\n"
      "- **Stack** migration\r\n"
      "  - indented change\n"
      "* star bullet\n"
      "-no blank\n"
      "### Fixes\n"
      "- a fix\n"
      "## v0.6.9 - 2025-12-01\n"
      "- hyphen heading\n"
      "## \n"
      "- lost\n"
      "## — 2025-01-01\n"
      "- lost too\n"
      "## v0.6.0\n";
  std::vector<ChangelogEntry> got = parseChangelog(kText, "0.7.0-314");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Version, "v0.7.0");
  EXPECT_EQ(got[0].Date, "2026-01-15");
  EXPECT_TRUE(got[0].Current);
  EXPECT_EQ(got[0].Changes,
            (std::vector<std::string>{"<b>Stack</b> migration", "indented change", "a fix"}));
  EXPECT_EQ(got[1].Version, "v0.6.9 - 2025-12-01");
  EXPECT_EQ(got[1].Date, "");
  EXPECT_FALSE(got[1].Current);
  EXPECT_EQ(got[2].Version, "v0.6.0");
  EXPECT_TRUE(got[2].Changes.empty());

  // "0.7.0~rc1" has neither "-" nor "+", so it stays whole and matches no heading; "+803" shrinks
  // to "v".
  struct Build {
    std::string_view version;
    bool current;
  } builds[] = {{"v0.7.0-12", true},    {"0.7.0", true},      {"0.7.0+803", true},
                {"v0.7.0+803-2", true}, {"0.7.0~rc1", false}, {"dev", false},
                {"0.7.01", false},      {"0.7.0.1+3", false}, {"+803", false}};
  for (const auto& b : builds) {
    EXPECT_EQ(parseChangelog(kText, b.version)[0].Current, b.current) << b.version;
  }
  EXPECT_TRUE(changelog("/nonexistent", "0.7.0").empty());
}

}  // namespace
}  // namespace panel::updates
