/*
 * Drives the two-factor profile actions through twoFAProfileAction, as the profile page does,
 * against the Env test environment. The fixture's post helper builds the request, checks that the
 * action was taken and returns the outcome. The tests then compare that outcome with what the
 * environment recorded: the stored record, the notices sent and the PAM calls made. A derived
 * fixture repeats the setup with an empty policy, under which only administrators may enrol.
 */
#include "internal/server/access/profile_twofa.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/log.h"
#include "internal/httpd/test_server.h"
#include "internal/server/access/login2fa.h"
#include "internal/server/access/twofa_store_testing.h"
#include "internal/twofa/twofa.h"

namespace panel::server {
namespace {

using twofatest::Env;

// A profile POST with the form values in the query, which FormValue reads as well.
std::unique_ptr<httpd::Request> form(std::string_view query) {
  // The query is pasted in unescaped, so a test has to write it already encoded: a plus sign
  // arrives as a space.
  return httpd::httptest::NewRequest("POST", "/app/profile?" + std::string(query));
}

class ProfileTwoFA : public ::testing::Test {
 protected:
  // With "enabled" ordinary users may enrol. The derived fixture passes an empty policy instead.
  explicit ProfileTwoFA(std::string policy = "enabled") : env(std::move(policy)) {}

  profileOutcome post(std::string_view query, std::string_view user = "alice",
                      bool isAdmin = false) {
    auto r = form(query);
    auto res = twoFAProfileAction(*env.twofa, *r, user, isAdmin, T);
    // A nullopt fails the test here, and the empty outcome returned below lets the remaining
    // checks run without dereferencing it.
    EXPECT_TRUE(res) << query;
    return res ? *res : profileOutcome{};
  }

  Env env;
  // The expected messages in the tests are the English catalogue texts, so rewording an entry
  // there means changing them here too.
  web::Translate T = [cat = twofatest::englishSec2FA()](std::string_view key) {
    return cat->T(key);
  };
};

// Follows one enrolment from the first secret to a used recovery code, with a wrong code in
// between, and collects the log on the way to look for leaked secrets at the end.
TEST_F(ProfileTwoFA, EnrolsWithAConfirmedCodeAndHandsOutRecoveryCodesOnce) {
  std::vector<std::string> logLines;
  base::SetLogSink([&](std::string_view line) { logLines.emplace_back(line); });

  profileOutcome begun = post("action=twofa-begin");
  EXPECT_EQ(begun.Err, "");
  EXPECT_EQ(begun.Tab, "security");
  EXPECT_FALSE(begun.Finished);
  // An ASSERT, because the code computed below needs a usable secret.
  ASSERT_EQ(begun.TwoFASecret.size(), 32u);
  EXPECT_TRUE(begun.TwoFAURI.starts_with("otpauth://totp/Brelvane%20Panel:alice?"));
  EXPECT_TRUE(begun.TwoFAQR.starts_with("data:image/svg+xml;base64,"));
  EXPECT_FALSE(env.twofa->twoFAActive("alice")) << "an enrolment in progress guards nothing";

  // The wrong code must differ from the current one: 000000 is sent unless that happens to be the
  // current code, and then 111111 is.
  std::string code = env.currentCode(begun.TwoFASecret);
  profileOutcome wrong =
      post("action=twofa-confirm&code=" + std::string(code == "000000" ? "111111" : "000000"));
  EXPECT_EQ(wrong.Err, "That code is incorrect. Try again.");
  EXPECT_EQ(wrong.TwoFASecret, begun.TwoFASecret) << "the setup is shown again to retry";
  EXPECT_FALSE(wrong.TwoFAQR.empty());
  EXPECT_FALSE(env.twofa->twoFAActive("alice"));

  // The plus signs decode to spaces, so this also shows that a code pasted with blanks around it
  // is accepted.
  profileOutcome confirmed = post("action=twofa-confirm&code=+" + code + "+");
  EXPECT_EQ(confirmed.Err, "");
  EXPECT_EQ(confirmed.Flash, "Two-factor authentication enabled.");
  // An ASSERT, since index 3 is read further down.
  ASSERT_EQ(confirmed.TwoFARecovery.size(), 10u);
  EXPECT_TRUE(confirmed.TwoFASecret.empty());
  EXPECT_TRUE(env.twofa->twoFAActive("alice"));
  ASSERT_EQ(env.notices.size(), 1u);
  EXPECT_EQ(env.notices[0],
            "alice acct_security warning Two-factor authentication enabled: 2FA was enabled on "
            "your account. If this wasn't you, contact your administrator.");

  // The codes are stored as hashes only, and each signs in once.
  std::string raw = env.rawRecord("alice");
  for (const std::string& c : confirmed.TwoFARecovery) EXPECT_EQ(raw.find(c), std::string::npos);
  // The first use takes the code out of the record, so the same call fails the second time.
  EXPECT_TRUE(checkTwoFACode(*env.twofa, "alice", confirmed.TwoFARecovery[3]));
  EXPECT_FALSE(checkTwoFACode(*env.twofa, "alice", confirmed.TwoFARecovery[3]));

  // The sink writes to the local logLines, so it is taken out before the lines are read.
  base::SetLogSink({});
  for (const std::string& line : logLines) {
    EXPECT_EQ(line.find(begun.TwoFASecret), std::string::npos) << line;
    EXPECT_EQ(line.find(code), std::string::npos) << line;
  }
}

// The begin is ignored without an error. Comparing the secret and the recovery hashes shows that
// neither was replaced, which relies on hashRecovery giving equal results for equal codes.
TEST_F(ProfileTwoFA, BeginChangesNothingWhileTwoFactorIsOn) {
  std::string secret = env.enrol("alice", {"aaaaa-bbbbb"});
  profileOutcome res = post("action=twofa-begin");
  EXPECT_EQ(res.Err, "");
  EXPECT_TRUE(res.TwoFASecret.empty());
  twoFARecord rec = env.twofa->load2FA("alice");
  EXPECT_EQ(rec.Secret, secret);
  EXPECT_EQ(rec.Recovery, hashRecovery({"aaaaa-bbbbb"}));
}

TEST_F(ProfileTwoFA, RefusesOutOfOrderActionsWithoutChangingAnything) {
  // Neither case has a record to start with, so the Exists check also proves that a refused action
  // does not leave an empty one behind.
  struct Case {
    const char* name;
    std::string query;
    std::string err;
  } cases[] = {
      {"confirm before begin", "action=twofa-confirm&code=123456", "Start the setup first."},
      {"regen while off", "action=twofa-regen&password=alice-pass",
       "Two-factor authentication is not enabled."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(c.query).Err, c.err);
    EXPECT_FALSE(env.store->Exists(kTwoFAKind, "alice"));
  }
  // The regen case sends the right password, so the refusal can only come from the missing
  // enrolment, which is tested first.
  EXPECT_TRUE(env.pamCalls.empty()) << "regen asks PAM only for an enabled record";
}

TEST_F(ProfileTwoFA, RegenReplacesTheRecoveryCodesAfterThePassword) {
  env.enrol("alice", {"aaaaa-bbbbb"});
  profileOutcome refused = post("action=twofa-regen&password=nope");
  EXPECT_EQ(refused.Err, "Your password is incorrect.");
  // The old hashes survive a wrong password, as the new codes are generated only after the check.
  EXPECT_EQ(env.twofa->load2FA("alice").Recovery, hashRecovery({"aaaaa-bbbbb"}));

  profileOutcome res = post("action=twofa-regen&password=alice-pass");
  EXPECT_EQ(res.Flash, "New recovery codes generated.");
  ASSERT_EQ(res.TwoFARecovery.size(), 10u);
  EXPECT_EQ(env.twofa->load2FA("alice").Recovery, hashRecovery(res.TwoFARecovery));
  EXPECT_FALSE(checkTwoFACode(*env.twofa, "alice", "aaaaa-bbbbb"));
  EXPECT_TRUE(env.notices.empty());
  // Both the wrong and the right password reached PAM, once each. A single failure is far below
  // the throttle's limit.
  EXPECT_EQ(env.pamCalls, (std::vector<std::string>{"panel alice", "panel alice"}));
}

// A wrong password must leave the record on and send no notice. The right one removes the whole
// record, not just its enabled flag.
TEST_F(ProfileTwoFA, DisableNeedsThePasswordAndFinishesWithARedirect) {
  env.enrol("alice");
  profileOutcome refused = post("action=twofa-disable&password=nope");
  EXPECT_EQ(refused.Err, "Your password is incorrect.");
  EXPECT_TRUE(env.twofa->twoFAActive("alice"));
  EXPECT_TRUE(env.notices.empty());

  profileOutcome res = post("action=twofa-disable&password=alice-pass");
  EXPECT_EQ(res.Err, "");
  EXPECT_EQ(res.Flash, "Two-factor authentication disabled.");
  EXPECT_TRUE(res.Finished);
  EXPECT_EQ(res.Tab, "security");
  EXPECT_FALSE(env.store->Exists(kTwoFAKind, "alice"));
  ASSERT_EQ(env.notices.size(), 1u);
  EXPECT_TRUE(
      env.notices[0].starts_with("alice acct_security warning Two-factor authentication "
                                 "disabled: 2FA was disabled on your account."));
}

// The password of a two-factor change is one more guess at the login's password.
TEST_F(ProfileTwoFA, PasswordGuessesAreThrottled) {
  env.enrol("alice");
  // The five free failures. Each is still answered as a wrong password, because the wait they lead
  // to applies to the next guess: with 5 failures counted it is 1 second.
  for (int i = 0; i < kFreeSignInFailures; ++i)
    EXPECT_EQ(post("action=twofa-disable&password=nope").Err, "Your password is incorrect.");
  size_t calls = env.pamCalls.size();
  // Both actions send the right password and are still refused, so the throttle decides before PAM
  // is asked. The refused disable is not counted, or the regen after it would be told to wait 2
  // seconds.
  for (const char* action : {"twofa-disable", "twofa-regen"}) {
    SCOPED_TRACE(action);
    profileOutcome res = post(fmt::format("action={}&password=alice-pass", action));
    EXPECT_EQ(res.Err, "Too many wrong passwords. Try again in 1 second.");
    EXPECT_EQ(res.Tab, "security");
  }
  EXPECT_EQ(env.pamCalls.size(), calls);
  EXPECT_TRUE(env.twofa->twoFAActive("alice"));
}

// Calls the dispatcher directly, because post would fail the test on the nullopt expected here.
TEST_F(ProfileTwoFA, LeavesOtherActionsToTheProfilePage) {
  auto r = form("action=profile");
  EXPECT_FALSE(twoFAProfileAction(*env.twofa, *r, "alice", false, T));
}

class ProfileTwoFAOffByPolicy : public ProfileTwoFA {
 protected:
  ProfileTwoFAOffByPolicy() : ProfileTwoFA("") {}
};

// The right to enrol comes from the isAdmin argument, not from the name root.
TEST_F(ProfileTwoFAOffByPolicy, LetsOnlyAdministratorsEnrol) {
  EXPECT_EQ(post("action=twofa-begin").Err, "Two-factor authentication is not available.");
  EXPECT_FALSE(env.store->Exists(kTwoFAKind, "alice"));

  profileOutcome admin = post("action=twofa-begin", "root", true);
  EXPECT_EQ(admin.Err, "");
  EXPECT_FALSE(admin.TwoFASecret.empty());
  EXPECT_TRUE(env.store->Exists(kTwoFAKind, "root"));
}

// enrol sets the record up without asking the policy, which stands for a user who enrolled while
// it still allowed that.
TEST_F(ProfileTwoFAOffByPolicy, StillLetsAnEnrolledUserDisable) {
  env.enrol("alice");
  profileOutcome res = post("action=twofa-disable&password=alice-pass");
  EXPECT_EQ(res.Err, "");
  EXPECT_FALSE(env.twofa->twoFAActive("alice"));
}

}  // namespace
}  // namespace panel::server
