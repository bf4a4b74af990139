/*
 * Keeps one migration batch for each owner and connection in the state store and works out which
 * answer applies to an account. saveBatch seals the kPassval answers before writing, and
 * openBatchPassval reverses that with the same key, batch ID and account name, so a loaded batch
 * carries them sealed until they are asked for.
 */
#include "internal/migration/batches.h"

#include "internal/auth/secret.h"
#include "internal/base/crypto.h"
#include "internal/base/strings.h"
#include "internal/migration/runs.h"

namespace panel::migration {
namespace {

constexpr std::string_view kBatchKind = "migbatches";
// Separates the batches' at-rest key from every other key derived from the session secret.
constexpr std::string_view kBatchKeyLabel = "brelvane migration batch secret at rest v1";

// Ties a sealed value to its batch and account: moved to another account or batch, it no longer
// opens. Changing this format makes stored values unreadable.
std::string batchAAD(std::string_view id, std::string_view account) {
  return "migbatch:" + std::string(id) + ":" + std::string(account);
}

bool batchIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

// Replaces each character outside letters, digits, "_" and "-", so "a.b" with "c1" gives "a_b-c1".
// Different inputs can therefore share an ID.
std::string batchID(std::string_view owner, std::string_view connID) {
  std::string id = std::string(owner) + "-" + std::string(connID);
  for (char& c : id)
    if (!batchIDChar(c)) c = '_';
  return id;
}

std::optional<std::string> effectiveDecision(const model::MigrationBatch& b,
                                             std::string_view account, std::string_view key,
                                             std::string_view category) {
  // Blank answers count as absent, so the search moves on to the next source; a value that is
  // found is returned untrimmed.
  auto nonBlank = [](const std::map<std::string, std::string>& m,
                     std::string_view k) -> const std::string* {
    auto it = m.find(std::string(k));
    if (it == m.end() || base::TrimSpace(it->second).empty()) return nullptr;
    return &it->second;
  };
  // The account's own answer wins, then the server-wide one, both by key; the default is looked up
  // by category.
  if (auto acct = b.Overrides.find(std::string(account)); acct != b.Overrides.end())
    if (const std::string* v = nonBlank(acct->second, key)) return *v;
  if (const std::string* v = nonBlank(b.ServerPrereqs, key)) return *v;
  if (const std::string* v = nonBlank(b.Defaults, category)) return *v;
  return std::nullopt;
}

// The key is derived from deps.sessionSecret because d has already been moved from. A different
// session secret gives a different key.
MigrationBatches::MigrationBatches(MigrationBatchesDeps d)
    : deps(std::move(d)), atRestKey(base::HMACSHA256(deps.sessionSecret, kBatchKeyLabel)) {}

model::MigrationBatch MigrationBatches::getBatch(std::string_view owner,
                                                 std::string_view connID) const {
  std::string id = batchID(owner, connID);
  auto b = state::Load<model::MigrationBatch>(deps.store, kBatchKind, id);
  // IDs can coincide, so a record of another owner is ignored and a fresh, unsaved batch is
  // returned instead.
  if (b && b->Owner == owner) return std::move(*b);
  model::MigrationBatch fresh;
  fresh.ID = std::move(id);
  fresh.Owner = std::string(owner);
  fresh.ConnID = std::string(connID);
  fresh.Method = "archive";
  return fresh;
}

base::Result<void> MigrationBatches::saveBatch(model::MigrationBatch& b) {
  // Must come before sealing, which binds the ID into each value.
  if (b.ID.empty()) b.ID = batchID(b.Owner, b.ConnID);
  for (auto& [account, answers] : b.Overrides) {
    auto pv = answers.find(std::string(kPassval));
    // Values that already carry the sealed prefix are kept, so a loaded batch can be saved again
    // without sealing twice.
    if (pv == answers.end() || pv->second.empty() || pv->second.starts_with(auth::kSealedPrefix))
      continue;
    // Replaces the plain text in the caller's batch too. A failure returns before anything is
    // stored.
    pv->second = TRY(auth::SealAtRest(atRestKey, pv->second, batchAAD(b.ID, account)));
  }
  return state::Save(deps.store, kBatchKind, b.ID, b);
}

void MigrationBatches::deleteBatch(std::string_view owner, std::string_view connID) {
  (void)deps.store.Delete(kBatchKind, batchID(owner, connID));  // not reported
}

// An account without an answer, or with an empty one, yields an empty string and not an error.
base::Result<std::string> MigrationBatches::openBatchPassval(const model::MigrationBatch& b,
                                                             std::string_view account) const {
  auto acct = b.Overrides.find(std::string(account));
  if (acct == b.Overrides.end()) return std::string();
  auto pv = acct->second.find(std::string(kPassval));
  if (pv == acct->second.end() || pv->second.empty()) return std::string();
  return auth::OpenAtRest(atRestKey, pv->second, batchAAD(b.ID, account));
}

}  // namespace panel::migration
