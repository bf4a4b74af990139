#pragma once
// The brake on password guessing, one for the whole panel: the sign-in and every re-check of a
// signed-in login's own password (the profile's password form and two-factor settings, the
// confirmations of the stack page) count their guesses in the same SignInThrottle.
//
// A guess reserves its place before PAM is asked: it is counted as a failure at once, under one
// lock with the check, so that parallel guesses cannot all pass the check before any of them is
// counted. A right password takes its count back.
//
// A password guess for a login from a client address counts three ways. Past a few failures each
// further guess has to wait a time that doubles with every failure, up to a quarter of an hour:
// - per login and address: past 5 failures. This is what holds an attacker back;
// - per address, across logins: past 5 failures, against one address trying many logins;
// - per login, across addresses: past 10 failures the login is under attack, and the same wait
//   then also holds back every address that has failed for this login twice already. An address
//   new to the login (fewer failures of its own), or one the login has signed in from before, is
//   never held back by it: guessing at a login from many addresses is slowed, but no stranger can
//   lock the login's owner out from another address.
// A login's second-factor codes count by a single key (reserve), as every try needs the password.
//
//   auto guess = throttle.reservePassword(user, addr);
//   if (!guess.admitted) return refuse(guess.wait);
//   if (passwordRight()) throttle.succeeded(guess);   // a failure leaves the count in place

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/pam.h"
#include "internal/base/error.h"

namespace panel::server {

// Failures of a login from one address, or of one address across logins, that cost no wait.
inline constexpr int kFreeSignInFailures = 5;
// Failures of a login across all addresses before the login counts as under attack.
inline constexpr int kFreeLoginFailures = 10;
// The failures an address may have of its own for a login under attack before the login's wait
// holds it back too.
inline constexpr int kFreshAddressFailures = 2;
// The longest wait between two tries.
inline constexpr std::chrono::seconds kMaxSignInWait{15 * 60};

class SignInThrottle {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Whether login has signed in from addr before. Called without the throttle's lock held.
  using KnownAddress = std::function<bool(std::string_view login, std::string_view addr)>;

  // One reserved guess. An admitted one is already counted as a failure; a refused one counted
  // nothing and carries the time left to wait.
  struct Guess {
    bool admitted = false;
    std::chrono::seconds wait{0};

   private:
    friend class SignInThrottle;
    struct counted {
      std::string key;
      std::chrono::system_clock::time_point before;  // the key's latest failure before this one
    };
    std::vector<counted> keys;
    std::string clears;  // the key a right answer clears
    std::chrono::system_clock::time_point at;
    bool settled = false;
  };

  // now is the clock, empty meaning the system clock; known, when given, exempts the addresses a
  // login has signed in from from the login's own wait.
  explicit SignInThrottle(Clock now = {}, KnownAddress known = {});
  SignInThrottle(const SignInThrottle&) = delete;
  SignInThrottle& operator=(const SignInThrottle&) = delete;

  // Admits and counts a password guess of login from addr, or refuses it with the wait.
  Guess reservePassword(std::string_view login, std::string_view addr);
  // Admits and counts a guess of one key (a login's second-factor codes), or refuses it.
  Guess reserve(std::string_view key);
  // The guess was right: its count is taken back and its login and address (its key) start
  // again from nothing.
  void succeeded(Guess& guess);
  // The guess was not made after all (the captcha refused it): its count is taken back.
  void release(Guess& guess);

 private:
  struct entry {
    int n = 0;
    std::chrono::system_clock::time_point last;  // the latest failure
  };
  // A key with the number of failures free of wait.
  struct limit {
    std::string key;
    int free;
  };

  std::chrono::system_clock::time_point clock() const;
  // The failures of key that still count at t (under mu).
  int failures(std::string_view key, std::chrono::system_clock::time_point t) const;
  // The wait of key at t past free failures (under mu).
  std::chrono::seconds waitOf(std::string_view key, int free,
                              std::chrono::system_clock::time_point t) const;
  // Counts a failure of every key of guess at t (under mu).
  void count(Guess& guess, std::chrono::system_clock::time_point t);
  void uncount(Guess& guess);
  void prune(std::chrono::system_clock::time_point t);

  Clock now;
  KnownAddress known;
  std::mutex mu;  // guards keys and lastPrune
  std::map<std::string, entry, std::less<>> keys;
  std::chrono::system_clock::time_point lastPrune;
};

// "12 seconds", "1 second", "3 minutes": a wait of the throttle for a message, rounded up.
std::string waitText(std::chrono::seconds wait);

// The PAM check as the sign-in and the re-checks call it: service, user, password.
using PasswordCheck = std::function<base::Result<void>(
    std::string_view service, std::string_view user, std::string_view password)>;

// Checks a signed-in login's own password before a dangerous action, as one more guess of that
// login from addr: PAM (check; empty means auth::Authenticate) is asked only when the throttle
// admits the guess.
auth::PasswordVerdict recheckPassword(SignInThrottle& throttle, const PasswordCheck& check,
                                      std::string_view service, std::string_view user,
                                      std::string_view password, std::string_view addr);

}  // namespace panel::server
