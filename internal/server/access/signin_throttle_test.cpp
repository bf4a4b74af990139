#include "internal/server/access/signin_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace panel::server {
namespace {

using namespace std::chrono_literals;

TEST(SignInThrottle, DoublesTheWaitPastFreeFailuresUntilASuccess) {
  auto now = std::chrono::system_clock::now();
  SignInThrottle t([&] { return now; });
  auto fail = [&](std::string_view key) { return t.reserve(key).admitted; };
  for (int i = 0; i < kFreeSignInFailures; ++i) ASSERT_TRUE(fail("2fa:root"));
  EXPECT_EQ(t.reserve("2fa:root").wait, 1s);
  EXPECT_TRUE(t.reserve("2fa:bob").admitted) << "each key counts its own";
  now += 1s;
  ASSERT_TRUE(fail("2fa:root"));
  EXPECT_EQ(t.reserve("2fa:root").wait, 2s);
  now += 2s;
  ASSERT_TRUE(fail("2fa:root"));
  EXPECT_EQ(t.reserve("2fa:root").wait, 4s);
  now += 3s;
  EXPECT_EQ(t.reserve("2fa:root").wait, 1s);
  now += 1s;
  for (int i = 0; i < 30; ++i) {
    now += kMaxSignInWait;
    ASSERT_TRUE(fail("2fa:root"));
  }
  EXPECT_EQ(t.reserve("2fa:root").wait, kMaxSignInWait);
  now += kMaxSignInWait;
  SignInThrottle::Guess right = t.reserve("2fa:root");
  ASSERT_TRUE(right.admitted);
  t.succeeded(right);
  for (int i = 0; i < kFreeSignInFailures; ++i) EXPECT_TRUE(fail("2fa:root")) << i;

  for (int i = 0; i < 8; ++i) fail("2fa:carol");
  now += 2h;  // a quiet key starts again from nothing
  for (int i = 0; i < kFreeSignInFailures; ++i) EXPECT_TRUE(fail("2fa:carol")) << i;
}

// The check and the count are one step: however many guesses arrive at once, no more than the
// free ones are let through to PAM.
TEST(SignInThrottle, ParallelGuessesGetOnlyTheFreeTries) {
  auto start = std::chrono::system_clock::now();
  SignInThrottle t([&] { return start; });
  std::atomic<int> admitted = 0, refused = 0;
  std::atomic<bool> go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 150; ++i)
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      if (t.reservePassword("root", "192.0.2.7").admitted)
        admitted++;
      else
        refused++;
    });
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted, kFreeSignInFailures);
  EXPECT_EQ(refused, 150 - kFreeSignInFailures);
}

// A guess the captcha turned away was never made; a right one takes its own count back, but the
// address's earlier failures stay.
TEST(SignInThrottle, ReleasedAndRightGuessesTakeTheirCountBack) {
  auto now = std::chrono::system_clock::now();
  SignInThrottle t([&] { return now; });
  for (int i = 0; i < 20; ++i) {
    SignInThrottle::Guess g = t.reservePassword("root", "192.0.2.7");
    ASSERT_TRUE(g.admitted) << i;
    t.release(g);
    t.release(g);  // once only
  }
  for (int i = 0; i < kFreeSignInFailures - 1; ++i)
    ASSERT_TRUE(t.reservePassword("root", "192.0.2.7").admitted);
  SignInThrottle::Guess right = t.reservePassword("root", "192.0.2.7");
  ASSERT_TRUE(right.admitted);
  t.succeeded(right);
  // The address's four failures stay: the fifth is free, for any login, and the sixth waits.
  EXPECT_TRUE(t.reservePassword("root", "192.0.2.7").admitted);
  EXPECT_EQ(t.reservePassword("ops", "192.0.2.7").wait, 1s);
}

// Guessing at one login from many addresses makes the login wait, but only for the addresses
// that have guessed wrong for it already: the owner, from an address that is new to the login or
// one it signed in from before, is never held back.
TEST(SignInThrottle, LoginUnderAttackHoldsBackOnlyAddressesThatGuessedWrong) {
  auto now = std::chrono::system_clock::now();
  std::set<std::string> knownAddrs = {"198.51.100.1"};
  int asked = 0;
  SignInThrottle t([&] { return now; },
                   [&](std::string_view login, std::string_view addr) {
                     asked++;
                     return login == "root" && knownAddrs.count(std::string(addr)) > 0;
                   });
  // Twenty attackers, two wrong guesses each: each pair and address is still within its free
  // failures, but the login has far more than its own.
  for (int a = 0; a < 20; ++a)
    for (int i = 0; i < kFreshAddressFailures; ++i)
      ASSERT_TRUE(t.reservePassword("root", fmt::format("203.0.113.{}", a)).admitted);
  // The owner's address signed in before and mistyped twice.
  for (int i = 0; i < kFreshAddressFailures; ++i)
    ASSERT_TRUE(t.reservePassword("root", "198.51.100.1").admitted);
  asked = 0;
  struct Case {
    const char* name;
    const char* login;
    const char* addr;
    bool admitted;
  } cases[] = {
      {"an attacker's third guess", "root", "203.0.113.3", false},
      {"a new address", "root", "192.0.2.8", true},
      {"a known address with failures of its own", "root", "198.51.100.1", true},
      {"another login from an attacker's address", "ops", "203.0.113.3", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(t.reservePassword(tc.login, tc.addr).admitted, tc.admitted);
  }
  EXPECT_EQ(asked, 2) << "only guesses the login's wait would hold back ask";
  EXPECT_GT(t.reservePassword("root", "203.0.113.4").wait, 0s);
  now += kMaxSignInWait;
  EXPECT_TRUE(t.reservePassword("root", "203.0.113.4").admitted) << "slowed, not locked";
}

TEST(WaitText, RoundsUpToWholeMinutesFromTwo) {
  EXPECT_EQ(waitText(1s), "1 second");
  EXPECT_EQ(waitText(119s), "119 seconds");
  EXPECT_EQ(waitText(121s), "3 minutes");
  EXPECT_EQ(waitText(kMaxSignInWait), "15 minutes");
}

}  // namespace
}  // namespace panel::server
