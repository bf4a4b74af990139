/*
 * Issues API keys, checks presented ones and revokes them, with one record per key in the state
 * store. A token is the prefix, the record's id, "_" and a secret; the record holds only an HMAC
 * of the secret under the pepper, so createAPIKey's result is the one place where the full token
 * appears. verifyAPIKey takes the token apart again, loads the record by id, compares the hashes,
 * checks revocation and expiry and then stamps the use. Stamping and revoking share writeMu, so
 * that a late stamp cannot bring a deleted key back.
 */
#include "internal/server/access/apikey.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/strings.h"

namespace panel::server {
namespace {

// Each byte becomes two hex digits: 12 characters of id and 64 of secret.
constexpr size_t kIDBytes = 6;
constexpr size_t kSecretBytes = 32;
// A busy key writes its record at most this often.
constexpr std::chrono::seconds kTouchInterval{60};

}  // namespace

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from what it has. The result is 2n characters long.
base::Result<std::string> randHex(size_t n) {
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Err(base::ErrnoError("read random source"));
    }
    got += static_cast<size_t>(r);
  }
  return base::HexEncode(bytes);
}

// The expiry is exclusive: at exactly Expires the key is already inactive. A zero Expires never
// ends.
bool keyActive(const model::APIKey& key, const base::Time& now) {
  if (key.Revoked) return false;
  return key.Expires.IsZero() || now < key.Expires;
}

bool keyCanWrite(const model::APIKey& key) { return key.Access == "rw"; }

// An empty random is replaced here, while an empty now is kept and handled by clock(). The store
// is held by reference and must outlive this object.
APIKeyStore::APIKeyStore(state::Store& store, std::string pepper, Clock now, RandomHex random)
    : store(store),
      pepper(std::move(pepper)),
      now(std::move(now)),
      random(random ? std::move(random) : RandomHex(randHex)) {}

base::Time APIKeyStore::clock() const { return now ? now() : base::Time::Now(); }

// The hash depends on the pepper, so changing the pepper invalidates every key issued before.
std::string APIKeyStore::hashAPISecret(std::string_view secret) const {
  return base::HexEncode(base::HMACSHA256(pepper, secret));
}

base::Result<CreatedAPIKey> APIKeyStore::createAPIKey(std::string_view owner,
                                                      std::string_view label,
                                                      std::string_view access,
                                                      const base::Time& expires) {
  if (owner.empty()) return base::Err("no owner");
  // A hash under an empty key would be a plain checksum of the secret.
  if (pepper.empty()) return base::Err("no api key pepper");
  std::string id = TRY(random(kIDBytes));
  std::string secret = TRY(random(kSecretBytes));
  model::APIKey key;
  key.ID = id;
  key.Owner = std::string(owner);
  key.Label = std::string(base::TrimSpace(label));
  key.Hash = hashAPISecret(secret);
  // Anything but the exact "rw", such as "RW" or an empty text, gives the weaker access.
  key.Access = access == "rw" ? "rw" : "ro";
  key.Created = clock().UTC();
  key.Expires = expires;
  // Ties the key to the account as it is now, so that keyCurrent can tell it from a later account
  // of the same name.
  model::OwnerStamp stamp = model::OwnerStampNow(ownerAccounts, owner);
  key.OwnerUID = stamp.UID;
  key.OwnerSince = stamp.Since;
  // Saved before the token is put together, so a failed save never hands out a key that has no
  // record.
  TRY(state::Save(store, kAPIKeyKind, id, key));
  std::string token = std::string(kAPIKeyPrefix) + id + "_" + secret;
  return CreatedAPIKey{std::move(key), std::move(token)};
}

std::vector<model::APIKey> APIKeyStore::listAPIKeys(std::string_view owner) const {
  std::vector<model::APIKey> out;
  auto names = store.List(kAPIKeyKind);
  // A store that cannot be listed looks like one without keys; keysNaming returns the error
  // instead.
  if (!names) return out;
  for (const std::string& name : *names) {
    auto key = state::Load<model::APIKey>(store, kAPIKeyKind, name);
    if (!key) continue;
    // Only a named owner's list hides keys left from an earlier account of that name; the list for
    // "" still shows them.
    if (!owner.empty() && (key->Owner != owner || !keyCurrent(*key))) continue;
    out.push_back(std::move(*key));
  }
  std::stable_sort(out.begin(), out.end(), [](const model::APIKey& a, const model::APIKey& b) {
    return a.Created > b.Created;
  });
  return out;
}

bool APIKeyStore::keyCurrent(const model::APIKey& key) const {
  return model::OwnerCurrent(ownerAccounts, key.Owner, {key.OwnerUID, key.OwnerSince}, key.Created);
}

// Goes by the owner's name alone, so keys of an earlier account with that name are included. A key
// without a label is reported by its record name.
base::Result<std::vector<std::string>> APIKeyStore::keysNaming(std::string_view owner) const {
  std::vector<std::string> labels;
  for (const std::string& name : TRY(store.List(kAPIKeyKind))) {
    auto key = state::Load<model::APIKey>(store, kAPIKeyKind, name);
    if (key && key->Owner == owner) labels.push_back(key->Label.empty() ? name : key->Label);
  }
  return labels;
}

base::Result<void> APIKeyStore::revokeKeysNaming(std::string_view owner) {
  std::scoped_lock lock(writeMu);
  for (const std::string& name : TRY(store.List(kAPIKeyKind))) {
    auto key = state::Load<model::APIKey>(store, kAPIKeyKind, name);
    // The first failed deletion ends the loop; keys already deleted stay deleted, and a repeated
    // call goes on with the rest.
    if (key && key->Owner == owner) TRY(store.Delete(kAPIKeyKind, name));
  }
  return {};
}

// An empty owner may revoke any key.
base::Result<void> APIKeyStore::revokeAPIKey(std::string_view owner, std::string_view id) {
  std::scoped_lock lock(writeMu);
  auto key = state::Load<model::APIKey>(store, kAPIKeyKind, id);
  // One answer for both cases, so that nobody learns whether another owner's key exists.
  if (!key || (!owner.empty() && key->Owner != owner)) return base::Err("no such key");
  return store.Delete(kAPIKeyKind, id);
}

base::Result<model::APIKey> APIKeyStore::verifyAPIKey(std::string_view presented) {
  std::string_view text = base::TrimSpace(presented);
  if (!text.starts_with(kAPIKeyPrefix)) return base::Err("not an api key");
  text.remove_prefix(kAPIKeyPrefix.size());
  size_t sep = text.find('_');
  // For "bvp_ab_cd" the text is now "ab_cd" and sep is 2; an empty id or an empty secret is
  // refused before the store is read.
  if (sep == std::string_view::npos || sep == 0 || sep + 1 == text.size())
    return base::Err("malformed api key");
  std::string_view id = text.substr(0, sep);
  std::string_view secret = text.substr(sep + 1);
  auto key = state::Load<model::APIKey>(store, kAPIKeyKind, id);
  if (!key) return base::Err("unknown api key");
  // The comparison takes the same time wherever the hashes differ, so timing does not reveal how
  // much of a guess was right.
  if (pepper.empty() || !base::ConstantTimeEqual(hashAPISecret(secret), key->Hash))
    return base::Err("bad api key");
  if (!keyActive(*key, clock())) return base::Err("api key revoked or expired");
  touchAPIKey(*key);
  return std::move(*key);
}

void APIKeyStore::touchAPIKey(model::APIKey& key) {
  base::Time at = clock();
  // 59 seconds after the last stamp nothing is written; at 60 the record is saved again.
  if (!key.LastUsed.IsZero() && at.Sub(key.LastUsed) < kTouchInterval) return;
  std::scoped_lock lock(writeMu);
  // The stored record, not the caller's copy, is written back: it may have been revoked (then
  // it is gone and stays gone) since the caller read it.
  auto stored = state::Load<model::APIKey>(store, kAPIKeyKind, key.ID);
  if (!stored || stored->Revoked) return;
  stored->LastUsed = at.UTC();
  // A failed save is dropped, since a valid key should not be refused over its time stamp; the
  // caller's copy then keeps the old time.
  if (state::Save(store, kAPIKeyKind, key.ID, *stored)) key.LastUsed = stored->LastUsed;
}

}  // namespace panel::server
