/*
 * Checks the two-factor store against real record files in a temporary root, with a fixed clock
 * and a fake password check. Some tests save through the store and then look at the raw text,
 * while others write raw text and look at what loading makes of it. A second TwoFA with another
 * session secret stands for a replaced key. The policy and setup tests need no stored record, just
 * the configuration.
 */
#include "internal/server/access/twofa_store.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/encoding.h"
#include "internal/server/access/twofa_store_testing.h"
#include "internal/twofa/twofa.h"

namespace panel::server {
namespace {

using twofatest::Env;

// Compares the file with the loaded record: the plain secret must be missing from the first and
// come back unchanged in the second.
TEST(TwoFAStore, SealsTheSecretAtRestAndOpensItOnLoad) {
  Env env;
  std::string secret = env.enrol("alice", {"aaaaa-bbbbb"});

  std::string raw = env.rawRecord("alice");
  EXPECT_EQ(raw.find(secret), std::string::npos) << raw;
  EXPECT_NE(raw.find("secret = \"enc1:"), std::string::npos) << raw;

  twoFARecord rec = env.twofa->load2FA("alice");
  EXPECT_FALSE(rec.Locked);
  EXPECT_TRUE(rec.Enabled);
  EXPECT_EQ(rec.Secret, secret);
  EXPECT_EQ(rec.Recovery, hashRecovery({"aaaaa-bbbbb"}));
  // The fixture's clock stands at this second, so Updated shows that save2FA used the injected
  // clock.
  EXPECT_EQ(rec.Updated.Unix(), 1'700'000'000);
  EXPECT_TRUE(env.twofa->twoFAActive("alice"));
  EXPECT_FALSE(env.twofa->twoFALocked("alice"));
}

TEST(TwoFAStore, ReadsAPlainSecretAndSealsItAtTheNextSave) {
  Env env;
  std::string secret = twofa::GenerateSecret();
  // SaveText bypasses save2FA, which is how a plain secret gets into the file.
  ASSERT_TRUE(env.store->SaveText(kTwoFAKind, "alice",
                                  "enabled = true\nsecret = \"" + secret + "\"\nrecovery = []\n"));
  twoFARecord rec = env.twofa->load2FA("alice");
  ASSERT_FALSE(rec.Locked);
  EXPECT_EQ(rec.Secret, secret);
  EXPECT_TRUE(env.twofa->twoFAActive("alice"));

  ASSERT_TRUE(env.twofa->save2FA("alice", rec));
  EXPECT_EQ(env.rawRecord("alice").find(secret), std::string::npos);
  EXPECT_EQ(env.twofa->load2FA("alice").Secret, secret);
}

TEST(TwoFAStore, CountsARecordThatCannotBeCheckedAsLocked) {
  Env env;
  // Works on the same store as env.twofa but derives its key from 32 'x' bytes instead of the
  // fixture's 's' bytes, so neither can open what the other sealed.
  TwoFA otherKey(env.deps(std::string(32, 'x')));
  twoFARecord enrolling;
  // Enabled stays false: the secret is stored but the enrolment is not confirmed.
  enrolling.Secret = twofa::GenerateSecret();

  struct Case {
    const char* name;
    std::function<void()> write;
    bool locked;
    bool active;
  } cases[] = {
      {"no record", [] {}, false, false},
      {"sealed under another session secret",
       [&] {
         twoFARecord rec;
         rec.Enabled = true;
         rec.Secret = twofa::GenerateSecret();
         ASSERT_TRUE(otherKey.save2FA("bob", rec));
       },
       true, true},
      {"sealed for another login",
       [&] {
         // The secret is sealed with alice's name as additional data, so the same text under bob's
         // name fails to open even with the right key.
         env.enrol("alice");
         ASSERT_TRUE(env.store->SaveText(kTwoFAKind, "bob", env.rawRecord("alice")));
       },
       true, true},
      {"damaged file",
       [&] { ASSERT_TRUE(env.store->SaveText(kTwoFAKind, "bob", "enabled = tru\nsecret = [")); },
       true, true},
      {"damaged sealed secret",
       [&] {
         // "AAAA" decodes to 3 bytes, fewer than the 12-byte nonce alone, so opening fails before
         // any key matters.
         ASSERT_TRUE(
             env.store->SaveText(kTwoFAKind, "bob", "enabled = true\nsecret = \"enc1:AAAA\""));
       },
       true, true},
      {"unconfirmed enrolment under another key",
       [&] { ASSERT_TRUE(otherKey.save2FA("bob", enrolling)); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes bob's record, so the one left by the case before has to go first.
    ASSERT_TRUE(env.twofa->clear2FA("bob"));
    // An ASSERT that fails inside write returns from the lambda alone, and the checks below still
    // run.
    c.write();
    EXPECT_EQ(env.twofa->twoFALocked("bob"), c.locked);
    EXPECT_EQ(env.twofa->twoFAActive("bob"), c.active);
    twoFARecord rec = env.twofa->load2FA("bob");
    // Holds for locked and unlocked cases alike: sealed text that did not open is not handed out.
    EXPECT_TRUE(rec.Secret.empty());
    if (c.locked) {
      std::string before = env.rawRecord("bob");
      EXPECT_FALSE(env.twofa->save2FA("bob", rec));
      EXPECT_EQ(env.rawRecord("bob"), before) << "a locked record is never overwritten";
    }
  }
}

TEST(TwoFAStore, ClearRemovesTheRecordAndToleratesNone) {
  Env env;
  env.enrol("alice");
  ASSERT_TRUE(env.twofa->clear2FA("alice"));
  EXPECT_FALSE(env.store->Exists(kTwoFAKind, "alice"));
  EXPECT_FALSE(env.twofa->twoFAActive("alice"));
  // A second clear finds no record and must still succeed.
  EXPECT_TRUE(env.twofa->clear2FA("alice"));
}

// Administrators may enrol under each policy and are not forced to. The last row shows that the
// policy word is case-sensitive.
TEST(TwoFAPolicy, FollowsSecurityTwoFA) {
  struct Case {
    const char* policy;
    bool adminAllowed, userAllowed, userRequired;
  } cases[] = {
      {"", true, false, false},
      {"enabled", true, true, false},
      {"required", true, true, true},
      {"Required", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    Env env(c.policy);
    EXPECT_EQ(env.twofa->twoFAAllowed(true), c.adminAllowed);
    EXPECT_EQ(env.twofa->twoFAAllowed(false), c.userAllowed);
    EXPECT_FALSE(env.twofa->twoFARequired(true));
    EXPECT_EQ(env.twofa->twoFARequired(false), c.userRequired);
  }
}

TEST(TwoFASetupData, NamesTheIssuerAndCarriesTheURIAsAQRImage) {
  Env env;
  EXPECT_EQ(env.twofa->twoFAIssuer(), "Brelvane Panel");
  twoFASetup setup = env.twofa->twoFASetupData("alice", "ABC");
  EXPECT_EQ(setup.Secret, "ABC");
  EXPECT_EQ(setup.URI, twofa::ProvisioningURI("Brelvane Panel", "alice", "ABC"));
  constexpr std::string_view kPrefix = "data:image/svg+xml;base64,";
  ASSERT_TRUE(setup.QR.starts_with(kPrefix)) << setup.QR;
  auto svg = base::Base64Decode(setup.QR.substr(kPrefix.size()));
  ASSERT_TRUE(svg);
  // Decoding the image must give the QR code of this very URI, which a check of the prefix alone
  // would not show.
  EXPECT_EQ(*svg, *twofa::QRSVG(setup.URI));

  ASSERT_TRUE(
      env.cfgStore.Update([](config::Config& c) { c.Panel.Hostname = "panel.example.com"; }));
  EXPECT_EQ(env.twofa->twoFAIssuer(), "Brelvane (panel.example.com)");
  // The label is percent-encoded: the space becomes %20 and the brackets %28 and %29, while the
  // colon before the login stays as it is.
  EXPECT_TRUE(env.twofa->twoFASetupData("alice", "ABC")
                  .URI.starts_with("otpauth://totp/Brelvane%20%28panel.example.com%29:alice?"));
}

}  // namespace
}  // namespace panel::server
