#pragma once
// The brake on guessing at the sign-in: failures are counted per key (a login name, a client
// address, a login's second-factor codes) and, past a few, each further try of that key has to
// wait a time that doubles with every failure, up to a quarter of an hour. A success clears the
// key. The brake is always on, whatever the captcha mode: the captcha only adds work on top.
//
//   if (auto wait = throttle.wait("login:" + user); wait.count() > 0) return refuse(wait);
//   if (!ok) throttle.failed("login:" + user); else throttle.succeeded("login:" + user);

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace panel::server {

// Failures of one key that cost no wait.
inline constexpr int kFreeSignInFailures = 5;
// The longest wait between two tries of one key.
inline constexpr std::chrono::seconds kMaxSignInWait{15 * 60};

class SignInThrottle {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // now is the clock; empty means the system clock.
  explicit SignInThrottle(Clock now = {});
  SignInThrottle(const SignInThrottle&) = delete;
  SignInThrottle& operator=(const SignInThrottle&) = delete;

  // How long key must still wait before its next try; zero when it may try now.
  std::chrono::seconds wait(std::string_view key);
  // Counts a failure of key.
  void failed(std::string_view key);
  // Clears key's failures.
  void succeeded(std::string_view key);

 private:
  struct entry {
    int n = 0;
    std::chrono::system_clock::time_point last;  // the latest failure
  };

  std::chrono::system_clock::time_point clock() const;
  // The wait after n failures.
  static std::chrono::seconds delayAfter(int n);

  Clock now;
  std::mutex mu;  // guards keys and lastPrune
  std::map<std::string, entry, std::less<>> keys;
  std::chrono::system_clock::time_point lastPrune;
};

}  // namespace panel::server
