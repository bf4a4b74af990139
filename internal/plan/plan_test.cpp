/*
 * Checks how plan names fold into identifiers, and how the manager saves, reads, lists and deletes
 * plans in a state store under a temporary directory. Each manager test opens a store of its own,
 * so records from one test cannot reach another. Results are checked through the manager and also
 * through the store's own list of record names, which shows the identifier a plan was written
 * under.
 */
#include "internal/plan/plan.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::plan {
namespace {

TEST(PlanID, FoldsNamesIntoIdentifiers) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"Gold Plan", "gold-plan"},
      {"gold-plan", "gold-plan"},
      {"  GOLD__plan \t", "gold-plan"},
      {"Plan 2.0", "plan-2-0"},
      {"\xc3\x9c"
       "bung",
       "bung"},                        // Übung: the first letter is not ASCII
      {"Caf\xc3\xa9 Bar", "caf-bar"},  // Café Bar
      {"\xe2\x84\xaa"
       "ilo",
       "kilo"},  // the Kelvin sign lower-cases to k
      {"---", ""},
      {"", ""},
      {"a\xff"
       "b",
       "a-b"},  // an invalid byte is a separator
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ID(c.name), c.want);
  }
}

TEST(PlanManager, SavesUnderTheIdentifierWithTheTrimmedName) {
  base::TempDir root("plan-test");
  auto store = *state::Store::Open(root.path());
  Manager plans(*store);
  model::Plan p;
  p.Name = "  Gold Plan  ";
  p.MaxSites = 5;
  ASSERT_TRUE(plans.Save(p));
  EXPECT_EQ(p.Name, "Gold Plan");
  // The store lists record names, so this sees the identifier, whereas Get returns the display
  // name kept inside the record.
  EXPECT_EQ(*store->List("plans"), std::vector<std::string>{"gold-plan"});
  auto got = plans.Get("GOLD PLAN");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, "Gold Plan");
  EXPECT_EQ(got->MaxSites, 5);
  // An underscore folds to a hyphen just as the blank does, so this spelling finds the record.
  EXPECT_TRUE(plans.Exists("gold_plan"));
  EXPECT_FALSE(plans.Exists("Silver"));

  // A name with the same identifier replaces the record: the later save wins.
  model::Plan same;
  same.Name = "gold-plan";
  ASSERT_TRUE(plans.Save(same));
  EXPECT_EQ(plans.Get("Gold Plan")->Name, "gold-plan");
  // The second plan never set MaxSites, so 0 instead of 5 shows that the record was replaced whole
  // and not merged, and that reading after a save does not give the earlier plan.
  EXPECT_EQ(plans.Get("Gold Plan")->MaxSites, 0);

  auto missing = plans.Get("Silver");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  // ID folds "!!!" to an empty identifier, which is why the message quotes an empty name and the
  // error is not the missing-record one above.
  auto empty = plans.Get("!!!");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid name \"\"");
}

TEST(PlanManager, RefusesInvalidNames) {
  base::TempDir root("plan-test");
  auto store = *state::Store::Open(root.path());
  Manager plans(*store);
  struct Case {
    const char* label;
    std::string name;
    bool valid;
  } cases[] = {
      {"41 characters", "a" + std::string(40, 'b'), true},
      {"punctuation", "Plan 2.0_x-y", true},
      {"42 characters", "a" + std::string(41, 'b'), false},
      {"empty", "", false},
      {"blanks only", "   ", false},
      {"leading hyphen", "-gold", false},
      {"slash", "gold/silver", false},
      {"non-ASCII",
       "\xc3\x9c"
       "bung",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    model::Plan p;
    p.Name = c.name;
    auto saved = plans.Save(p);
    EXPECT_EQ(bool(saved), c.valid);
    if (!c.valid) {
      // Save trims the name before reporting it, so the blanks-only case is quoted as empty.
      EXPECT_EQ(saved.error().message(),
                "invalid plan name " + base::Quote(std::string(c.name == "   " ? "" : c.name)));
    }
  }
  // The two valid cases have different identifiers and leave two records; refused names return
  // before the store is reached.
  EXPECT_EQ(store->List("plans")->size(), 2u);
}

TEST(PlanManager, EnsureDefaultOnlyOnAnEmptyStore) {
  base::TempDir root("plan-test");
  auto store = *state::Store::Open(root.path());
  Manager plans(*store);
  auto none = plans.List();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(plans.EnsureDefault());
  EXPECT_EQ(*store->List("plans"), std::vector<std::string>{"default"});
  model::Plan d = *plans.Get("Default");
  EXPECT_EQ(d.Name, "Default");
  EXPECT_EQ(d.Language, "en");
  EXPECT_EQ(d.MaxForwardDests, 10);
  // EnsureDefault leaves MaxSites alone, so it keeps the model's initial value.
  EXPECT_EQ(d.MaxSites, 0);

  // Once any plan exists nothing is written, even without the Default plan.
  base::TempDir other("plan-test");
  auto store2 = *state::Store::Open(other.path());
  Manager plans2(*store2);
  model::Plan gold;
  gold.Name = "Gold Plan";
  ASSERT_TRUE(plans2.Save(gold));
  ASSERT_TRUE(plans2.EnsureDefault());
  EXPECT_EQ(*store2->List("plans"), std::vector<std::string>{"gold-plan"});
}

TEST(PlanManager, ListAndDelete) {
  base::TempDir root("plan-test");
  auto store = *state::Store::Open(root.path());
  Manager plans(*store);
  ASSERT_TRUE(plans.EnsureDefault());
  for (const char* name : {"Silver", "Bronze"}) {
    model::Plan p;
    p.Name = name;
    ASSERT_TRUE(plans.Save(p));
  }
  auto all = plans.List();
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const model::Plan& p : *all) names.push_back(p.Name);
  // The order is that of the identifiers bronze, default and silver, not that of saving.
  EXPECT_EQ(names, (std::vector<std::string>{"Bronze", "Default", "Silver"}));

  // All three fold to "default", the identifier Delete compares.
  for (const char* name : {"Default", "DEFAULT", "default!"}) {
    SCOPED_TRACE(name);
    auto refused = plans.Delete(name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the Default plan cannot be deleted");
  }
  ASSERT_TRUE(plans.Delete("silver"));
  ASSERT_TRUE(plans.Delete("Never Saved"));
  EXPECT_EQ(*store->List("plans"), (std::vector<std::string>{"bronze", "default"}));

  // A damaged record ends the listing with its error.
  ASSERT_TRUE(base::WriteFileAtomic(root.path() + "/state/plans/broken.toml", "name = ", 0600));
  // The record was written past Save with no value after its equals sign, so it does not parse as
  // TOML.
  EXPECT_FALSE(plans.List());
}

}  // namespace
}  // namespace panel::plan
