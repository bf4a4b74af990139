/*
 * Exercises API keys from issuing through checking, last-use stamping and revocation to listing,
 * against a state store in a temporary directory. Tests that need records build their own Root, so
 * neither records nor clock carry over between them. Stores made by NewKeys read root.now through
 * a callback, so assigning it moves their time at once, without sleeping. Some tests go around the
 * key store and read or write the record directly, to see what is really kept or to set up a state
 * its methods do not produce.
 */
#include "internal/server/access/apikey.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/server/access/apikey_testing.h"
#include "internal/testkit/regex.h"

namespace panel::server {
namespace {

using testkit::Regex;

using apikeytest::Root;
using namespace std::chrono_literals;

TEST(APIKey, CreatedKeyHasTheFormatAndOnlyItsKeyedHashIsStored) {
  Root root;
  auto created = root.keys->createAPIKey("alice", "  ci deploy  ", "admin", {});
  ASSERT_TRUE(created);
  const std::string& token = created->Token;
  ASSERT_TRUE(Regex("bvp_[0-9a-f]{12}_[0-9a-f]{64}").Matches(token)) << token;
  // The prefix fills offsets 0 to 3, the identifier 4 to 15 and the separator 16, so the secret
  // starts at 17.
  std::string id = token.substr(4, 12), secret = token.substr(17);

  model::APIKey stored = root.Stored(id);
  EXPECT_EQ(stored.Owner, "alice");
  EXPECT_EQ(stored.Label, "ci deploy");
  EXPECT_EQ(stored.Access, "ro");  // anything but "rw" is read-only
  // The HMAC covers the 64 hex characters as text, not the 32 bytes they encode.
  EXPECT_EQ(stored.Hash, base::HexEncode(base::HMACSHA256(Root::kPepper, secret)));
  EXPECT_TRUE(stored.LastUsed.IsZero());
  EXPECT_TRUE(stored.Expires.IsZero());
  auto text = root.store->LoadText(kAPIKeyKind, id);
  ASSERT_TRUE(text);
  // Searching the raw text also catches a secret saved under a field the model does not load. The
  // two checks below pin that unset fields are left out of the record.
  EXPECT_EQ(text->find(secret), std::string::npos);
  EXPECT_EQ(text->find("last_used"), std::string::npos);
  EXPECT_EQ(text->find("revoked"), std::string::npos);

  // 4 prefix + 12 identifier + 1 separator + 64 secret characters = 81.
  EXPECT_EQ(root.Create("bob", "rw").size(), 81u);
}

TEST(APIKey, CreationNeedsOwnerPepperAndRandomness) {
  Root root;
  EXPECT_EQ(root.keys->createAPIKey("", "x", "ro", {}).error().message(), "no owner");
  EXPECT_FALSE(root.NewKeys("")->createAPIKey("alice", "x", "ro", {}));

  // Shares root's state store, so the final List would show a record left by any of the three
  // failed creations.
  APIKeyStore broken(*root.store, std::string(Root::kPepper), {},
                     [](size_t) -> base::Result<std::string> { return base::Err("no entropy"); });
  auto created = broken.createAPIKey("alice", "x", "ro", {});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "no entropy");
  EXPECT_TRUE(root.store->List(kAPIKeyKind)->empty());
}

TEST(APIKey, VerifyRefusesEveryBadForm) {
  Root root;
  std::string token = root.Create("alice");
  std::string id = token.substr(4, 12);
  // Changes only the last digit, to one that surely differs, so the form stays valid and the
  // identifier still finds the record: the hash comparison alone must refuse it.
  std::string wrongSecret = token.substr(0, token.size() - 1) + (token.back() == '0' ? "1" : "0");
  // The messages tell which step refused. The identifier ends at the first underscore after the
  // prefix and the rest is the secret, so a trailing "_x" gives a wrong secret, not a malformed
  // key.
  struct Case {
    const char* name;
    std::string presented;
    std::string want;  // "" means accepted
  } cases[] = {
      {"exact", token, ""},
      {"blanks around", "  " + token + "\t\n", ""},
      {"no prefix", token.substr(4), "not an api key"},
      {"prefix in upper case", "BVP_" + token.substr(4), "not an api key"},
      {"no second underscore", "bvp_" + id, "malformed api key"},
      {"empty identifier", "bvp__" + token.substr(17), "malformed api key"},
      {"empty secret", "bvp_" + id + "_", "malformed api key"},
      {"unknown identifier", "bvp_000000000000_" + token.substr(17), "unknown api key"},
      {"identifier the store refuses", "bvp_../../etc_" + token.substr(17), "unknown api key"},
      {"wrong secret", wrongSecret, "bad api key"},
      {"secret with an underscore", token + "_x", "bad api key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = root.keys->verifyAPIKey(c.presented);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Owner, "alice");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(APIKey, AnotherPepperRefusesTheSameKey) {
  Root root;
  std::string token = root.Create("alice");
  // Works on the same records, so the key is found and only its hash fails to match: "bad api
  // key", not "unknown api key".
  auto other = root.NewKeys("ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(other->verifyAPIKey(token).error().message(), "bad api key");
  EXPECT_EQ(root.NewKeys("")->verifyAPIKey(token).error().message(), "bad api key");
  EXPECT_TRUE(root.keys->verifyAPIKey(token));
}

TEST(APIKey, ExpiredAndRevokedRecordsAreRefused) {
  Root root;
  auto created = root.keys->createAPIKey("alice", "x", "ro", root.now.Add(10s));
  ASSERT_TRUE(created);
  // One second before the expiry the key still works; the next step lands exactly on it.
  root.now = root.now.Add(9s);
  EXPECT_TRUE(root.keys->verifyAPIKey(created->Token));
  root.now = root.now.Add(1s);  // exactly the expiry
  EXPECT_EQ(root.keys->verifyAPIKey(created->Token).error().message(),
            "api key revoked or expired");

  // This key has no expiry, so the refusal can come only from the Revoked flag. The flag is saved
  // by hand because revokeAPIKey deletes the record instead of marking it.
  std::string token = root.Create("bob");
  model::APIKey k = root.Stored(token.substr(4, 12));
  k.Revoked = true;
  ASSERT_TRUE(state::Save(*root.store, kAPIKeyKind, k.ID, k));
  EXPECT_EQ(root.keys->verifyAPIKey(token).error().message(), "api key revoked or expired");
}

TEST(APIKey, RevocationChecksTheOwnerAndEndsTheKey) {
  Root root;
  std::string token = root.Create("alice");
  std::string id = token.substr(4, 12);
  // Another owner's key and a missing one give the same message, so a caller cannot learn which
  // identifiers exist.
  EXPECT_EQ(root.keys->revokeAPIKey("bob", id).error().message(), "no such key");
  EXPECT_EQ(root.keys->revokeAPIKey("bob", "000000000000").error().message(), "no such key");
  EXPECT_TRUE(root.keys->verifyAPIKey(token));

  ASSERT_TRUE(root.keys->revokeAPIKey("alice", id));
  EXPECT_EQ(root.keys->verifyAPIKey(token).error().message(), "unknown api key");
  // An empty owner skips the ownership check, so this failure shows that the record itself is
  // gone.
  EXPECT_EQ(root.keys->revokeAPIKey("", id).error().message(), "no such key");
}

TEST(APIKey, LastUseIsStampedOncePerMinute) {
  Root root;
  std::string token = root.Create("alice");
  std::string id = token.substr(4, 12);
  base::Time first = root.now;
  ASSERT_TRUE(root.keys->verifyAPIKey(token));
  EXPECT_EQ(root.Stored(id).LastUsed, first);

  root.now = first.Add(30s);
  ASSERT_TRUE(root.keys->verifyAPIKey(token));
  EXPECT_EQ(root.Stored(id).LastUsed, first);

  // The minute counts from the stored stamp, not from the latest use: this is 61 s after the stamp
  // but only 31 s after the previous check.
  root.now = first.Add(61s);
  ASSERT_TRUE(root.keys->verifyAPIKey(token));
  EXPECT_EQ(root.Stored(id).LastUsed, root.now);
}

TEST(APIKey, StampNeverWritesBackARevokedKey) {
  Root root;
  std::string token = root.Create("alice");
  std::string id = token.substr(4, 12);
  model::APIKey seen = root.Stored(id);  // read by a request just before the revocation
  ASSERT_TRUE(root.keys->revokeAPIKey("alice", id));
  // The copy has never been used, so the once-a-minute limit does not hold back the stamp; only
  // the check that the record still exists does.
  root.keys->touchAPIKey(seen);
  EXPECT_FALSE(root.store->Exists(kAPIKeyKind, id));
}

TEST(APIKey, ListFiltersByOwnerNewestFirst) {
  Root root;
  std::string a1 = root.Create("alice");
  // Distinct creation times make the newest-first order definite.
  root.now = root.now.Add(1min);
  std::string b1 = root.Create("bob");
  root.now = root.now.Add(1min);
  std::string a2 = root.Create("alice");

  auto all = root.keys->listAPIKeys("");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, a2.substr(4, 12));
  EXPECT_EQ(all[1].ID, b1.substr(4, 12));
  EXPECT_EQ(all[2].ID, a1.substr(4, 12));
  auto alice = root.keys->listAPIKeys("alice");
  ASSERT_EQ(alice.size(), 2u);
  EXPECT_EQ(alice[0].ID, a2.substr(4, 12));
}

TEST(APIKey, RandHexGivesTwoDigitsPerByte) {
  auto h = randHex(6);
  ASSERT_TRUE(h);
  EXPECT_TRUE(Regex("[0-9a-f]{12}").Matches(*h));
  // Two draws of 48 random bits are equal by chance once in 2^48 runs.
  EXPECT_NE(*h, *randHex(6));
}

}  // namespace
}  // namespace panel::server
