/*
 * Pins the display form of versions, the language lists and the log link by comparing exact
 * strings. The language test needs a process in which English is the only available language,
 * since it expects a single option.
 */
#include "internal/web/views.h"

#include <gtest/gtest.h>

namespace panel::web {
namespace {

TEST(VerBuild, PadsANumericBuild) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Besides padding, the cases cover the inputs that must come back unchanged: no build, an empty
  // one, letters, and a second dash.
  const Case cases[] = {
      {"", ""},
      {"dev", "dev"},
      {"0.7.0-5", "0.7.0-005"},
      {"0.7.0-1.42", "0.7.0-042"},
      {"0.7.0-1234", "0.7.0-1234"},
      {"0.7.0", "0.7.0"},
      {"0.7.0-", "0.7.0-"},
      {"0.7.0-rc1", "0.7.0-rc1"},
      {"1.2-3-4", "1.2-3-4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(VerBuild(c.in), c.want);
  }
}

TEST(Languages, ListsPacksEvenWhenNoneIsInstalled) {
  auto packs = LangPacks();
  ASSERT_EQ(packs.size(), 3u);
  EXPECT_EQ(packs[0].Code, "ru");
  EXPECT_EQ(packs[1].Name, "Українська");
  EXPECT_EQ(packs[2].Package, "brelvane-lang-pl");
  EXPECT_FALSE(packs[2].Installed);

  auto options = LanguageOptions();
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].Code, "en");
  EXPECT_EQ(options[0].Name, "English");
  EXPECT_EQ(LanguageName("xx"), "xx");
}

TEST(EngineStrip, LinksTheLogViewerUnescaped) {
  EngineStrip s;
  // An ampersand in the key shows that LogHref joins it as it stands, leaving HTML escaping to the
  // rendering.
  s.LogSource = "a&b";
  EXPECT_EQ(s.LogHref(), "/app/observability?tab=logs&src=a&b");
}

}  // namespace
}  // namespace panel::web
