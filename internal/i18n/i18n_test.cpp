/*
 * Checks the translation catalogs: how a count picks a plural form, how placeholders are filled,
 * which JSON members a language pack may hold, and how packs read from a directory sit over the
 * English texts built into the program. The loaded catalogs are shared by the whole process: Load
 * replaces them and For hands out the one for a language. Tests that call Load therefore declare a
 * LangDir first, whose destructor puts English alone back, and the plain lookup tests rely on that
 * reset.
 */
#include "internal/i18n/i18n.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir_testing.h"

namespace panel::i18n {
namespace {

// A temporary lang directory; the catalogs are reset to English alone when it goes away.
class LangDir : public base::TempDir {
 public:
  LangDir() : TempDir("i18n-test") {}
  // Runs before the base class destructor, so the directory's path can still be used. A pack left
  // loaded would reach later tests: the Catalog tests expect For("xx") to give English, and other
  // tests load a pack of that name.
  ~LangDir() { (void)Load(*this / "gone"); }  // no such directory: English alone
};

TEST(PluralCategory, FollowsEachLanguagesRules) {
  struct Case {
    const char* lang;
    int64_t n;
    const char* want;
  };
  // In Russian the last two digits decide: 21 and 101 give "one", while 11 and 111 give "many".
  // Polish keeps "one" for 1 itself, so 21 is "many" there. The sign does not count. INT64_MIN has
  // no positive counterpart in int64_t; it ends in 08, hence "many". Codes are case-sensitive:
  // "RU" with 2 does not get the Russian "few".
  const Case cases[] = {
      {"ru", 1, "one"},          {"ru", 21, "one"},  {"ru", 101, "one"}, {"ru", 2, "few"},
      {"ru", 3, "few"},          {"ru", 4, "few"},   {"ru", 22, "few"},  {"ru", 0, "many"},
      {"ru", 5, "many"},         {"ru", 11, "many"}, {"ru", 12, "many"}, {"ru", 14, "many"},
      {"ru", 111, "many"},       {"ru", -21, "one"}, {"uk", 1, "one"},   {"uk", 23, "few"},
      {"uk", 13, "many"},        {"pl", 1, "one"},   {"pl", 21, "many"}, {"pl", 22, "few"},
      {"pl", 12, "many"},        {"pl", 0, "many"},  {"en", 1, "one"},   {"en", -1, "one"},
      {"en", 0, "other"},        {"de", 2, "other"}, {"RU", 2, "other"}, {"pt-BR", 1, "one"},
      {"ru", INT64_MIN, "many"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.n));
    EXPECT_EQ(PluralCategory(c.lang, c.n), c.want);
  }
}

TEST(Catalog, EnglishIsEmbeddedAndMissingKeysReadAsThemselves) {
  auto en = For("en");
  EXPECT_EQ(en->Lang(), "en");
  EXPECT_EQ(en->T("nav.dashboard"), "Dashboard");
  EXPECT_EQ(en->T("no.such.key"), "no.such.key");
  // A language without a catalog gets the English one, not a null result.
  EXPECT_EQ(For("xx")->Lang(), "en");
  EXPECT_EQ(en->N("demo.sites", 1), "1 site");
  EXPECT_EQ(en->N("demo.sites", 0), "0 sites");
  EXPECT_EQ(en->N("demo.sites", -1), "-1 site");
  EXPECT_EQ(en->T("demo.sites"), "{n} sites");  // T takes the "other" form
}

TEST(Catalog, FillsPlaceholdersInOnePass) {
  Catalog::Messages msgs;
  msgs["a"].text = "{x} and {y}";
  msgs["b"].text = "{n} of {n}";
  msgs["c"].text = "{{x}}, {z}, {x}{x}{";
  msgs["d"].text = "plain {x";
  // Built by hand, so the cases depend on neither the embedded texts nor a directory.
  Catalog cat("en", std::move(msgs), nullptr);
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // Text put in is not scanned again: with x = "{y}" the result keeps "{y}" although y has a
  // value. N puts its count before the caller's pairs and the earlier pair wins, so 3 beats "9". A
  // missing key is itself the text that gets filled, hence "nope 1".
  const Case cases[] = {
      {"pairs", cat.T("a", {"x", "1", "y", "2"}), "1 and 2"},
      {"single string leaves the text", cat.T("a", {"x"}), "{x} and {y}"},
      {"odd last string ignored", cat.T("a", {"x", "1", "y"}), "1 and {y}"},
      {"no second pass", cat.T("a", {"x", "{y}", "y", "2"}), "{y} and 2"},
      {"earlier pair wins", cat.T("a", {"x", "1", "x", "2"}), "1 and {y}"},
      {"count fills n first", cat.N("b", 3, {"n", "9"}), "3 of 3"},
      {"braces around, unknown names and a brace at the end stand", cat.T("c", {"x", "1"}),
       "{1}, {z}, 11{"},
      {"an unclosed name stands", cat.T("d", {"x", "1"}), "plain {x"},
      {"a missing key reads as itself", cat.T("nope {x}", {"x", "1"}), "nope 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Catalog, ParseSkipsMembersOfOtherShapes) {
  auto msgs = ParseCatalog(R"({"s": "text", "n": null, "num": 3, "list": ["x"],
                               "bad": {"one": 1}, "p": {"one": "a", "other": "b"}})");
  ASSERT_TRUE(msgs);
  // s, n and p stay. num and list have no message shape, and bad goes as a whole because its form
  // is a number; null counts as an empty text.
  EXPECT_EQ(msgs->size(), 3u);
  EXPECT_EQ(msgs->at("n").text, "");
  EXPECT_TRUE(msgs->at("p").plural);
  EXPECT_FALSE(ParseCatalog("[1]"));
  EXPECT_FALSE(ParseCatalog("{"));
}

TEST(Load, ReadsPacksAndFallsBackToEnglish) {
  LangDir dir;
  dir.write("xx.json", R"({"nav.dashboard": "Panneau", "nav.sites": 5})");
  dir.write("en.json", R"({"nav.dashboard": "Overridden"})");
  dir.write("zz.json", "{not json");
  dir.write("ru.json", R"({"demo.sites": {"one": "{n} сайт", "other": "{n} сайтов"},
                           "nav.jobs": {}})");
  dir.write("notes.txt", "{}");
  ASSERT_TRUE(Load(dir.path()));

  // zz.json does not parse, and notes.txt, though it holds valid JSON, lacks the .json ending.
  EXPECT_EQ(Available(), (std::vector<std::string>{"en", "ru", "xx"}));
  auto xx = For("xx");
  EXPECT_EQ(xx->Lang(), "xx");
  EXPECT_EQ(xx->T("nav.dashboard"), "Panneau");
  EXPECT_EQ(xx->T("nav.sites"), "Sites");  // a number is no message: English
  EXPECT_EQ(xx->T("nope"), "nope");
  EXPECT_EQ(For("en")->T("nav.dashboard"), "Dashboard");  // en.json has no effect
  EXPECT_EQ(For("zz")->Lang(), "en");                     // a broken pack is left out

  auto ru = For("ru");
  EXPECT_EQ(ru->N("demo.sites", 21), "21 сайт");
  EXPECT_EQ(ru->N("demo.sites", 3), "3 сайтов");      // no "few" form: "other"
  EXPECT_EQ(ru->N("nav.count_pages", 3), "3 pages");  // not in the pack: English "other"
  EXPECT_EQ(ru->T("nav.jobs"), "Panel Jobs");         // a plural without forms counts as absent

  // A catalog obtained before a reload stays as it was.
  dir.write("xx.json", R"({"nav.dashboard": "Neu"})");
  ASSERT_TRUE(Load(dir.path()));
  EXPECT_EQ(xx->T("nav.dashboard"), "Panneau");
  EXPECT_EQ(For("xx")->T("nav.dashboard"), "Neu");
}

TEST(Load, SharedTextIsWhatTGivesOfTheCatalogItCameFrom) {
  LangDir dir;
  dir.write("xx.json", R"({"nav.dashboard": "Panneau", "demo.sites": {"one": "{n} site-x",
                           "few": "{n} x"}, "nav.jobs": {}, "nav.sites": null})");
  ASSERT_TRUE(Load(dir.path()));
  auto xx = For("xx");
  // One key for each way a text is found: plain, plural without "other", plural without forms,
  // null, and a key the pack lacks.
  const char* keys[] = {"nav.dashboard", "demo.sites", "nav.jobs", "nav.sites", "mail.js.copied"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    auto shared = xx->Shared(key);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(*shared, xx->T(key));
  }
  EXPECT_EQ(*xx->Shared("nav.dashboard"), "Panneau");
  EXPECT_EQ(*xx->Shared("demo.sites"), "{n} x");     // no "other" form: the first by name
  EXPECT_EQ(*xx->Shared("nav.jobs"), "Panel Jobs");  // a plural without forms: English
  // Unlike T, which returns the key itself, Shared reports an unknown key as null.
  EXPECT_EQ(xx->Shared("no.such.key"), nullptr);

  // A reload gives new catalogs with their own texts, and a new generation; the old catalog
  // keeps its own.
  uint64_t generation = Generation();
  dir.write("xx.json", R"({"nav.dashboard": "Neu"})");
  ASSERT_TRUE(Load(dir.path()));
  EXPECT_NE(Generation(), generation);
  EXPECT_EQ(*For("xx")->Shared("nav.dashboard"), "Neu");
  EXPECT_EQ(*xx->Shared("nav.dashboard"), "Panneau");
}

TEST(Load, ClientAndPrefixMapsMergeOverEnglish) {
  LangDir dir;
  dir.write("pl.json", R"({"mail.js.copied": "Skopiowano", "nav.js.extra": "x",
                           "svc.running": "Działa", "svc.stopped": {"other": "y"}})");
  ASSERT_TRUE(Load(dir.path()));
  auto client = For("pl")->ClientMap();
  EXPECT_EQ(client.at("mail.js.copied"), "Skopiowano");
  EXPECT_EQ(client.at("nav.js.extra"), "x");
  EXPECT_FALSE(client.contains("nav.dashboard"));
  // Merging the Polish pack must leave the English map unchanged.
  EXPECT_EQ(For("en")->ClientMap().at("mail.js.copied"), "Copied");

  auto svc = For("pl")->PrefixMap("svc.");
  // The keys come back without the prefix asked for.
  EXPECT_EQ(svc.at("running"), "Działa");
  EXPECT_EQ(svc.at("stopped"), "Stopped");  // plural in the pack: the English plain text stays
}

}  // namespace
}  // namespace panel::i18n
