/*
 * Keeps failure counts by string key in one map under one mutex and turns them into waits. A
 * reservation works out the wait and, if there is none, counts the guess as failed before the lock
 * is let go. The caller then settles the guess with succeeded or release, or leaves it alone so
 * that the failure stands. recheckPassword runs that whole sequence around one PAM check.
 */
#include "internal/server/access/signin_throttle.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/base/go_format.h"
#include "internal/base/log.h"

namespace panel::server {
namespace {

// A key whose latest failure is this old starts again from nothing.
constexpr auto kForgetAfter = std::chrono::hours(1) + kMaxSignInWait;
// Pruning walks the whole map, so it is not done on every guess. Old entries may linger in
// between, as failures and count test the age themselves. No entry is dropped during its wait,
// since kForgetAfter is longer than kMaxSignInWait.
constexpr auto kPruneEvery = std::chrono::minutes(1);
// The part of a login name that keys its guesses: the name of a failed guess is whatever the
// client sent, and no login name is longer.
constexpr size_t kKeyedNameMax = 64;

// The wait after free + k failures.
std::chrono::seconds delayPast(int k) {
  // Doubles from 1 second at k = 0 to 512 at k = 9. At k = 10 the 1024 seconds are cut to the
  // maximum of 900. Limiting k also keeps the shift from overflowing after many failures.
  return std::min(std::chrono::seconds(int64_t{1} << std::min(k, 10)), kMaxSignInWait);
}

}  // namespace

SignInThrottle::SignInThrottle(Clock c, KnownAddress k) : now(std::move(c)), known(std::move(k)) {}

std::chrono::system_clock::time_point SignInThrottle::clock() const {
  return now ? now() : std::chrono::system_clock::now();
}

int SignInThrottle::failures(std::string_view key, std::chrono::system_clock::time_point t) const {
  auto it = keys.find(key);
  if (it == keys.end() || t - it->second.last > kForgetAfter) return 0;
  return it->second.n;
}

std::chrono::seconds SignInThrottle::waitOf(std::string_view key, int free,
                                            std::chrono::system_clock::time_point t) const {
  int n = failures(key, t);
  if (n < free) return std::chrono::seconds(0);
  // The key is sure to be found, as failures returned at least free, which must therefore be above
  // 0. With 5 free, the 5th failure gives a wait of 1 second and the 7th one of 4, measured from
  // the latest failure.
  auto until = keys.find(key)->second.last + delayPast(n - free);
  if (until <= t) return std::chrono::seconds(0);
  // Rounded up, so that a client that waits what it is told is let through.
  return std::chrono::ceil<std::chrono::seconds>(until - t);
}

void SignInThrottle::prune(std::chrono::system_clock::time_point t) {
  if (t - lastPrune <= kPruneEvery) return;
  std::erase_if(keys, [&](const auto& e) { return t - e.second.last > kForgetAfter; });
  lastPrune = t;
}

void SignInThrottle::count(Guess& guess, std::chrono::system_clock::time_point t) {
  guess.admitted = true;
  guess.at = t;
  for (Guess::counted& c : guess.keys) {
    entry& e = keys[c.key];
    if (t - e.last > kForgetAfter) e.n = 0;
    // Kept so that uncount can put the time back. For a new key it is the epoch.
    c.before = e.last;
    e.n++;
    e.last = t;
  }
}

void SignInThrottle::uncount(Guess& guess) {
  for (const Guess::counted& c : guess.keys) {
    auto it = keys.find(c.key);
    // The key may be gone already, cleared by another guess that succeeded or by a prune.
    if (it == keys.end()) continue;
    entry& e = it->second;
    if (e.n > 0) e.n--;
    // The time goes back only if no later guess has moved it: taking back a guess of 10:00 leaves
    // the 10:05 of a newer one in place.
    if (e.last == guess.at) e.last = c.before;
    if (e.n == 0) keys.erase(it);
  }
}

SignInThrottle::Guess SignInThrottle::reservePassword(std::string_view login,
                                                      std::string_view addr) {
  std::string_view name = login.substr(0, std::min(login.size(), kKeyedNameMax));
  // The length keeps name and address apart: "ab" with "c" gives pair:2:abc, while "a" with "bc"
  // gives pair:1:abc.
  std::string pairKey = fmt::format("pair:{}:{}{}", name.size(), name, addr);
  std::string addrKey = fmt::format("addr:{}", addr);
  std::string loginKey = fmt::format("login:{}", name);
  // Whether the login has signed in from addr is asked only when it matters, and never under the
  // lock: it reads the state store.
  bool knownAddr = false, asked = false;
  // Runs at most twice. The lock is dropped to ask known, so the second pass reads the clock and
  // the counts afresh, and asked keeps it from asking again.
  for (;;) {
    auto t = clock();
    std::unique_lock lock(mu);
    prune(t);
    auto wait =
        std::max(waitOf(pairKey, kFreeSignInFailures, t), waitOf(addrKey, kFreeSignInFailures, t));
    if (!knownAddr && failures(pairKey, t) >= kFreshAddressFailures) {
      auto loginWait = waitOf(loginKey, kFreeLoginFailures, t);
      // Asked only if the login's wait would lengthen the others. A known address skips this block
      // on the next pass, an unknown one takes the login's wait.
      if (loginWait > wait && known && !asked) {
        lock.unlock();
        knownAddr = known(login, addr);
        asked = true;
        continue;
      }
      wait = std::max(wait, loginWait);
    }
    Guess guess;
    // A refused guess is not counted, so trying again too early does not lengthen the wait.
    if (wait.count() > 0) {
      guess.wait = wait;
      return guess;
    }
    guess.keys = {{pairKey, {}}, {addrKey, {}}, {loginKey, {}}};
    // Only the pair is cleared by a right password. The address and the login lose just this one
    // count, so one good sign-in does not wipe an address's failures with other logins.
    guess.clears = pairKey;
    count(guess, t);
    return guess;
  }
}

SignInThrottle::Guess SignInThrottle::reserve(std::string_view key) {
  auto t = clock();
  std::scoped_lock lock(mu);
  prune(t);
  Guess guess;
  if (auto wait = waitOf(key, kFreeSignInFailures, t); wait.count() > 0) {
    guess.wait = wait;
    return guess;
  }
  // The key is stored as given, in the same map as the password keys, so it must not look like one
  // of those.
  guess.keys = {{std::string(key), {}}};
  guess.clears = std::string(key);
  count(guess, t);
  return guess;
}

void SignInThrottle::succeeded(Guess& guess) {
  std::scoped_lock lock(mu);
  // Makes a refused guess, or one already settled, a no-op, so no count is taken back twice.
  if (!guess.admitted || guess.settled) return;
  guess.settled = true;
  uncount(guess);
  keys.erase(guess.clears);
}

void SignInThrottle::release(Guess& guess) {
  std::scoped_lock lock(mu);
  if (!guess.admitted || guess.settled) return;
  guess.settled = true;
  // Unlike succeeded, this leaves the key's earlier failures in place.
  uncount(guess);
}

std::string waitText(std::chrono::seconds wait) {
  int64_t n = wait.count();
  // 119 stays "119 seconds", 120 becomes "2 minutes" and 121 rounds up to "3 minutes".
  if (n >= 120) {
    int64_t minutes = (n + 59) / 60;
    return fmt::format("{} minutes", minutes);
  }
  return fmt::format("{} second{}", n, n == 1 ? "" : "s");
}

auth::PasswordVerdict recheckPassword(SignInThrottle& throttle, const PasswordCheck& check,
                                      std::string_view service, std::string_view user,
                                      std::string_view password, std::string_view addr) {
  SignInThrottle::Guess guess = throttle.reservePassword(user, addr);
  if (!guess.admitted) return {.Right = false, .Wait = guess.wait};
  auto checked =
      check ? check(service, user, password) : auth::Authenticate(service, user, password);
  if (!checked) {
    base::Logf("auth: wrong password re-check for {} from {}", base::Quote(user), addr);
    // The guess is left unsettled, so its failure stays counted. The zero Wait tells the caller
    // that the password was refused and not the guess.
    return {};
  }
  throttle.succeeded(guess);
  return {.Right = true};
}

}  // namespace panel::server
