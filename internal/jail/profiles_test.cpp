/*
 * Checks the slug rules, then walks one store in a temporary directory through the profile
 * fallbacks. The second test depends on its order: it starts with a custom profile and no default
 * record, then deletes that profile so that the default gets written.
 */
#include "internal/jail/profiles.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/jail/cage.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::jail {
namespace {

TEST(JailProfiles, SlugKeepsLettersAndDigitsOnly) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Web Dev!!  ", "web-dev"}, {"déjà vu", "d-j-vu"}, {"---", ""},
      {"DEFAULT", "default"},       {"a__b  c", "a-b-c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(jailSlug(c.in), c.want);
  }
}

TEST(JailProfiles, DefaultIsMadeOnlyInAnEmptyStoreAndLookupFallsBack) {
  system::testing::TempDir root("jail-test");
  auto store = std::move(*state::Store::Open(root.str()));

  model::JailProfile web;
  web.Name = "Web Dev";
  web.Sections = {"basicshell", "git"};
  web.Extra = {"/usr/bin/convert"};
  ASSERT_TRUE(state::Save(*store, kProfileKind, "web-dev", web));
  ensureDefaultJailProfile(*store);
  // The existing "web-dev" record keeps the default from being made, and the list shows the stored
  // Name rather than the record's key.
  EXPECT_EQ(jailProfileNames(*store), std::vector<std::string>{"Web Dev"});
  // No record "default": an account naming no profile gets the built-in sections.
  EXPECT_EQ(LookupProfile(*store, "").Sections, DefaultSections());
  EXPECT_EQ(LookupProfile(*store, "web dev").Extra, web.Extra);
  // Neither "gone" nor "default" is stored at this point, so the answer comes from BuiltinProfile.
  EXPECT_EQ(LookupProfile(*store, "gone").Name, "default");

  ASSERT_TRUE(store->Delete(kProfileKind, "web-dev"));
  ensureDefaultJailProfile(*store);
  EXPECT_EQ(jailProfileNames(*store), std::vector<std::string>{"default"});
  EXPECT_EQ(LookupProfile(*store, "").Sections, DefaultSections());
}

}  // namespace
}  // namespace panel::jail
