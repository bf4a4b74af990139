/*
 * Checks second-factor codes against records in a temporary two-factor store, and the count of
 * wrong codes against a clock the test moves. Env supplies the store, its clock and the enrolled
 * users. The record tests look at both the answer and what is left in the store, as a recovery
 * code must vanish exactly when it is accepted.
 */
#include "internal/server/access/login2fa.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/session.h"
#include "internal/server/access/twofa_store_testing.h"
#include "internal/twofa/twofa.h"

namespace panel::server {
namespace {

using namespace std::chrono_literals;
using twofatest::Env;

TEST(CheckTwoFACode, AcceptsTheAuthenticatorCodeOfAnEnabledRecordOnly) {
  Env env;
  std::string secret = env.enrol("alice");
  std::string code = env.currentCode(secret);
  // Picks a code sure to differ from the current one, even when that happens to be 000000.
  std::string wrong = code == "000000" ? "111111" : "000000";

  EXPECT_TRUE(checkTwoFACode(*env.twofa, "alice", code));
  EXPECT_TRUE(checkTwoFACode(*env.twofa, "alice", " " + code + " "));
  EXPECT_FALSE(checkTwoFACode(*env.twofa, "alice", wrong));
  // With 30-second steps, 61 seconds moves at least two steps on from any starting point, so the
  // old code is no longer in a step beside the current one.
  env.now += 61s;  // two steps later
  EXPECT_FALSE(checkTwoFACode(*env.twofa, "alice", code));

  // This record has a secret but was never enabled, so even its correct code is refused. The user
  // carol has no record at all.
  twoFARecord enrolling;
  enrolling.Secret = secret;
  ASSERT_TRUE(env.twofa->save2FA("bob", enrolling));
  EXPECT_FALSE(checkTwoFACode(*env.twofa, "bob", env.currentCode(secret)));
  EXPECT_FALSE(checkTwoFACode(*env.twofa, "carol", "123456"));
}

TEST(CheckTwoFACode, RefusesEveryCodeOfALockedRecord) {
  Env env;
  std::string secret = env.enrol("alice", {"aaaaa-bbbbb"});
  // A second store over the same data with another key reports the record as locked.
  TwoFA otherKey(env.deps(std::string(32, 'x')));
  ASSERT_TRUE(otherKey.twoFALocked("alice"));
  EXPECT_FALSE(checkTwoFACode(otherKey, "alice", env.currentCode(secret)));
  EXPECT_FALSE(checkTwoFACode(otherKey, "alice", "aaaaa-bbbbb"));
  EXPECT_EQ(env.twofa->load2FA("alice").Recovery.size(), 1u) << "nothing consumed";
}

TEST(CheckTwoFACode, UsesUpEachRecoveryCodeOnce) {
  Env env;
  env.enrol("alice", {"aaaaa-bbbbb", "ccccc-ddddd"});
  // Capitals and a blank for the dash still match the stored code.
  EXPECT_TRUE(checkTwoFACode(*env.twofa, "alice", "AAAAA BBBBB"));
  EXPECT_FALSE(checkTwoFACode(*env.twofa, "alice", "aaaaa-bbbbb"));
  EXPECT_EQ(env.twofa->load2FA("alice").Recovery, hashRecovery({"ccccc-ddddd"}));
  EXPECT_TRUE(checkTwoFACode(*env.twofa, "alice", "ccccc-ddddd"));
  EXPECT_TRUE(env.twofa->load2FA("alice").Recovery.empty());
  EXPECT_TRUE(env.twofa->twoFAActive("alice")) << "the authenticator still works";
}

TEST(CheckTwoFACode, LetsOneOfManySimultaneousUsesOfARecoveryCodeWin) {
  Env env;
  env.enrol("alice", {"aaaaa-bbbbb", "ccccc-ddddd"});
  constexpr int kRacers = 8;
  // The latch holds each thread until all eight have arrived, so that their checks overlap.
  std::latch start(kRacers);
  std::atomic<int> wins = 0;
  std::vector<std::thread> racers;
  for (int i = 0; i < kRacers; ++i) {
    racers.emplace_back([&] {
      start.arrive_and_wait();
      if (checkTwoFACode(*env.twofa, "alice", "aaaaa-bbbbb")) ++wins;
    });
  }
  for (std::thread& t : racers) t.join();
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(env.twofa->load2FA("alice").Recovery, hashRecovery({"ccccc-ddddd"}));
}

TEST(TwoFAAttempts, SpendsAPendingTokenAfterFiveWrongCodes) {
  auto now = std::chrono::system_clock::time_point(1'700'000'000s);
  TwoFAAttempts attempts([&] { return now; });
  for (int i = 1; i < kMaxWrongCodes; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(attempts.failed("token-a"));
    EXPECT_FALSE(attempts.exhausted("token-a"));
  }
  EXPECT_TRUE(attempts.failed("token-a"));
  EXPECT_TRUE(attempts.exhausted("token-a"));
  EXPECT_FALSE(attempts.exhausted("token-b")) << "each pending sign-in counts its own";

  // Once no token of that age can verify any more, the count is dropped.
  now += auth::kPendingLifetime + 2min;
  // Seven minutes have passed, beyond the six an entry is kept. Only failed sweeps old entries, so
  // this call for token-b is what clears token-a's count.
  EXPECT_FALSE(attempts.failed("token-b"));
  EXPECT_FALSE(attempts.exhausted("token-a"));
}

}  // namespace
}  // namespace panel::server
