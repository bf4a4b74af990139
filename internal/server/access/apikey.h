#pragma once
// Personal API keys: issuing, listing, revoking and checking them. A key is the text
// "bvp_" + 12 hex identifier + "_" + 64 hex secret. The identifier names the stored record
// (kind "apikeys"); the secret is shown to its creator once and only its HMAC-SHA-256 under the
// pepper of "etc/api.key" is kept, so a copy of the state directory does not give working keys.
//
//   APIKeyStore keys(*store, pepper);
//   auto created = TRY(keys.createAPIKey("alice", "backup job", "ro", {}));
//   show(created.Token);                          // never stored, never logged
//   auto rec = keys.verifyAPIKey(bearer);          // on every API request

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/model/account.h"
#include "internal/model/user.h"
#include "internal/state/state.h"

namespace panel::server {

// The state kind of key records.
inline constexpr std::string_view kAPIKeyKind = "apikeys";
// The literal every key text begins with.
inline constexpr std::string_view kAPIKeyPrefix = "bvp_";

// 2n lower-case hexadecimal characters from n bytes of the system's cryptographic random
// source, or the source's error (there is no fallback value).
base::Result<std::string> randHex(size_t n);

// Whether the key may be used at now: not revoked, and either without expiry or strictly before
// it.
bool keyActive(const model::APIKey& key, const base::Time& now);
// Whether the key may call routes that change things: its access is exactly "rw".
bool keyCanWrite(const model::APIKey& key);

// A key just created: the stored record and the full key text, which exists only here.
struct CreatedAPIKey {
  model::APIKey Key;
  std::string Token;
};

// The key store over the state store. Safe for concurrent use.
class APIKeyStore {
 public:
  using Clock = std::function<base::Time()>;
  using RandomHex = std::function<base::Result<std::string>(size_t n)>;

  // pepper is the content of "etc/api.key"; when it is empty (the file could be neither read nor
  // created) no key can be created and every presented key is refused. now defaults to the
  // system clock and random to randHex.
  APIKeyStore(state::Store& store, std::string pepper, Clock now = {}, RandomHex random = {});
  APIKeyStore(const APIKeyStore&) = delete;
  APIKeyStore& operator=(const APIKeyStore&) = delete;

  // HMAC-SHA-256 under the pepper over the secret text as presented, as 64 hex digits.
  std::string hashAPISecret(std::string_view secret) const;

  // Issues a key for owner; access other than "rw" becomes "ro", a zero expires never expires.
  // Nothing is stored when the random source fails. The owner's existence is the caller's check.
  base::Result<CreatedAPIKey> createAPIKey(std::string_view owner, std::string_view label,
                                           std::string_view access, const base::Time& expires);
  // The keys of owner (all keys for an empty owner), newest first; unreadable records skipped.
  // An owner's list leaves out keys made for an earlier account of the owner's name.
  std::vector<model::APIKey> listAPIKeys(std::string_view owner) const;
  // Whether key was made for its owner as the owner is now (see setOwnerAccounts): a key of an
  // earlier account of the same name is no key of the later one.
  bool keyCurrent(const model::APIKey& key) const;
  // The labels (else the identifiers) of every key that names owner, an earlier account's
  // keys of that name too.
  base::Result<std::vector<std::string>> keysNaming(std::string_view owner) const;
  // Deletes every key that names owner; the first failure is returned.
  base::Result<void> revokeKeysNaming(std::string_view owner);
  // Which account each owner is: new keys are stamped with it, and keyCurrent compares the
  // stamp; unset, every key is its owner's.
  void setOwnerAccounts(model::OwnerAccountOf f) { ownerAccounts = std::move(f); }
  // Deletes the key id. An unknown key, or one of another owner when owner is not empty, fails
  // with "no such key" alike.
  base::Result<void> revokeAPIKey(std::string_view owner, std::string_view id);
  // The record of a presented key text when its secret matches and it is active; its last use
  // is stamped. Errors name the failing step and stay inside the panel.
  base::Result<model::APIKey> verifyAPIKey(std::string_view presented);
  // Stamps key's last use, at most once a minute, and never brings back a revoked key. A failed
  // write is ignored.
  void touchAPIKey(model::APIKey& key);

 private:
  base::Time clock() const;

  state::Store& store;
  const std::string pepper;
  const Clock now;
  const RandomHex random;
  model::OwnerAccountOf ownerAccounts{};
  // Held by revocation and by the last-use stamp from its existence check to its write, so
  // that a stamp can never write back a key deleted in between.
  std::mutex writeMu;
};

}  // namespace panel::server
