/*
 * Checks against a real store in a temporary directory that a batch survives saving and reloading
 * with its password sealed, that a colliding identifier does not hand one owner's batch to
 * another, and that an account's answer is looked up in order of precedence. The first test is one
 * sequence on one fixture: later steps rely on what earlier ones saved, so they cannot be
 * reordered. The second needs no store, since the lookup reads only the batch passed in.
 */
#include "internal/migration/batches.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/temp_dir_testing.h"

namespace panel::migration {
namespace {

// The members are built from top to bottom and destroyed in reverse: the store opens inside the
// directory and batches keeps a reference to the store, so their order must stay.
struct batchesRoot {
  base::TempDir dir{"migration-batches"};
  std::unique_ptr<state::Store> store = *state::Store::Open(dir.path());
  MigrationBatches batches{{.store = *store, .sessionSecret = std::string(32, 'k')}};
};

TEST(MigrationBatchStore, FreshOwnedSealedAndDeleted) {
  batchesRoot f;
  model::MigrationBatch fresh = f.batches.getBatch("a.b", "3f2a9c1b0d4e");
  // The dot becomes "_" in the ID while Owner keeps the name as given, which later tells "a.b" and
  // "a_b" apart.
  EXPECT_EQ(fresh.ID, "a_b-3f2a9c1b0d4e");
  EXPECT_EQ(fresh.Owner, "a.b");
  EXPECT_EQ(fresh.Method, "archive");
  EXPECT_TRUE(fresh.Selected.empty());
  EXPECT_TRUE(fresh.Assessed.empty());
  // Asking for a missing batch must not create a record.
  EXPECT_TRUE(f.store->List("migbatches")->empty());

  model::MigrationBatch b;
  b.Owner = "a.b";
  b.ConnID = "3f2a9c1b0d4e";
  b.Selected = {"alice", "bob"};
  b.Overrides["alice"] = {{"pass", "set"}, {"passval", "N3w-pass word"}, {"target", "alice2"}};
  b.Assessed["alice"] = {.Done = true, .Feasible = true, .SizeMB = 12};
  ASSERT_TRUE(f.batches.saveBatch(b));
  // ID was left empty above, so the save has filled it in.
  EXPECT_EQ(b.ID, "a_b-3f2a9c1b0d4e");
  EXPECT_TRUE(b.Overrides["alice"]["passval"].starts_with("enc1:"));
  std::string onDisk = *f.store->LoadText("migbatches", b.ID);
  EXPECT_EQ(onDisk.find("N3w-pass word"), std::string::npos);
  EXPECT_NE(onDisk.find("alice2"), std::string::npos);

  model::MigrationBatch back = f.batches.getBatch("a.b", "3f2a9c1b0d4e");
  EXPECT_EQ(back.Selected, b.Selected);
  EXPECT_EQ(back.Assessed["alice"].SizeMB, 12);
  EXPECT_EQ(*f.batches.openBatchPassval(back, "alice"), "N3w-pass word");
  // bob is selected but has no overrides: an empty password, not an error.
  EXPECT_EQ(*f.batches.openBatchPassval(back, "bob"), "");
  // A second save keeps the sealed value as it is.
  ASSERT_TRUE(f.batches.saveBatch(back));
  EXPECT_EQ(*f.batches.openBatchPassval(f.batches.getBatch("a.b", "3f2a9c1b0d4e"), "alice"),
            "N3w-pass word");
  // The sealed value is bound to its batch and account.
  model::MigrationBatch moved = back;
  // Only the account differs here, the batch is the same, and opening must still fail.
  moved.Overrides["bob"]["passval"] = back.Overrides["alice"]["passval"];
  EXPECT_FALSE(f.batches.openBatchPassval(moved, "bob"));

  // a_b-... is also the identifier of owner "a_b": that user never sees a.b's batch.
  model::MigrationBatch other = f.batches.getBatch("a_b", "3f2a9c1b0d4e");
  EXPECT_EQ(other.Owner, "a_b");
  EXPECT_TRUE(other.Selected.empty());

  // This is the ID of owner "carol" and connection "c1", so the lookup meets a record it cannot
  // parse.
  ASSERT_TRUE(f.store->SaveText("migbatches", "carol-c1", "not [ toml"));
  EXPECT_TRUE(f.batches.getBatch("carol", "c1").Selected.empty());

  f.batches.deleteBatch("a.b", "3f2a9c1b0d4e");
  f.batches.deleteBatch("nobody", "none");
  EXPECT_TRUE(f.batches.getBatch("a.b", "3f2a9c1b0d4e").Selected.empty());
}

TEST(MigrationBatchStore, EffectiveDecision) {
  model::MigrationBatch b;
  b.Overrides["alice"] = {{"dbengine", "  "}, {"db.shop", " asis "}, {"pg", "skip"}};
  b.ServerPrereqs = {{"dbengine", "install:mariadb"}, {"dns", " "}};
  b.Defaults = {{"db", "convert"}, {"dns", ""}};
  struct Case {
    const char* account;
    const char* key;
    const char* category;
    std::optional<std::string> want;
  } cases[] = {
      {"alice", "dbengine", "dbengine", "install:mariadb"},
      {"alice", "db.shop", "db", " asis "},
      {"alice", "db.blog", "db", "convert"},
      {"alice", "pg", "pg", "skip"},
      {"bob", "pg", "pg", std::nullopt},
      {"alice", "dns", "dns", std::nullopt},
  };
  // "db.blog" has no answer or prerequisite, so its category "db" supplies "convert"; " asis " is
  // not blank and keeps its spaces.
  for (const Case& c : cases)
    EXPECT_EQ(effectiveDecision(b, c.account, c.key, c.category), c.want) << c.key;
}

}  // namespace
}  // namespace panel::migration
