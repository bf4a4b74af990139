#pragma once
// Migration batches (kind "migbatches"): what the wizard keeps between its requests for one
// panel user and one saved source connection (the accounts chosen, their assessment, the
// prerequisites, defaults and per-account answers), until the launch deletes it. An account's
// new login password ("passval") is held only sealed, as in the run record, under a key of its
// own derived from the session secret and bound to the batch and the account.
//
//   migration::MigrationBatches batches({.store = store, .sessionSecret = secret});
//   model::MigrationBatch b = batches.getBatch(user, connID);
//   b.Selected = {"alice"};
//   TRY(batches.saveBatch(b));

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/model/backup.h"
#include "internal/state/state.h"

namespace panel::migration {

// owner "-" connID with every character but ASCII letters, digits, "_" and "-" made "_".
std::string batchID(std::string_view owner, std::string_view connID);

// The first non-blank of the account's answer for key, the server prerequisite for key and the
// default for category, as stored; none when all are blank.
std::optional<std::string> effectiveDecision(const model::MigrationBatch& b,
                                             std::string_view account, std::string_view key,
                                             std::string_view category);

struct MigrationBatchesDeps {
  state::Store& store;
  // The session secret, of which the passval key is derived.
  std::string sessionSecret;
};

class MigrationBatches {
 public:
  explicit MigrationBatches(MigrationBatchesDeps deps);

  // The owner's batch for connID; a new unsaved one (method "archive") when there is none,
  // it cannot be read or it is another user's.
  model::MigrationBatch getBatch(std::string_view owner, std::string_view connID) const;
  // Saves the whole batch (its ID from the rule when empty), every plain passval sealed first
  // (in b too); the store's error is passed on.
  base::Result<void> saveBatch(model::MigrationBatch& b);
  // Removes the batch; a missing one or a failed removal is not reported.
  void deleteBatch(std::string_view owner, std::string_view connID);
  // The plain new password of the account in b; empty when it has none.
  base::Result<std::string> openBatchPassval(const model::MigrationBatch& b,
                                             std::string_view account) const;

 private:
  MigrationBatchesDeps deps;
  std::string atRestKey;
};

}  // namespace panel::migration
