#pragma once
// The second step of the sign-in as the login flow (login.h) drives it: the check of a TOTP or
// recovery code against the login's two-factor record, with a recovery code consumed in the
// same step, and the limit of wrong codes for one pending sign-in.
//
//   if (attempts.exhausted(pending)) return startOver(kTooManyCodesMessage);
//   if (checkTwoFACode(twofa, user, code)) return startSession(...);
//   if (attempts.failed(pending)) return startOver(kTooManyCodesMessage);
//
// The pending token lets the code step be retried for 5 minutes; without a limit that is time
// for a good many guesses of a 6-digit code. After five wrong codes the token is spent and the
// password has to be entered again, which the failed-sign-in bookkeeping of each address (and
// its captcha) also sees.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/server/access/twofa_store.h"

namespace panel::server {

// Wrong codes one pending sign-in may try.
inline constexpr int kMaxWrongCodes = 5;

// The password form's message for a login whose two-factor record cannot be checked.
inline constexpr std::string_view kTwoFALockedMessage =
    "Two-factor authentication for this account cannot be checked. Ask your administrator to "
    "reset it.";
// The password form's message once a pending sign-in has used up its wrong codes.
inline constexpr std::string_view kTooManyCodesMessage =
    "Too many incorrect codes. Please sign in again.";

// Whether code (trimmed) is user's TOTP code of the current step or the steps beside it, or
// one of user's unused recovery codes, which is then removed from the record in the same step.
// A record that is not enabled, or locked, accepts nothing. When the used recovery code cannot
// be removed the sign-in still goes on, and the failure is logged.
bool checkTwoFACode(TwoFA& twofa, std::string_view user, std::string_view code);

// The wrong codes of each pending token, kept in memory for as long as a token can live.
class TwoFAAttempts {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // now is the clock; empty means the system clock.
  explicit TwoFAAttempts(Clock now = {});
  TwoFAAttempts(const TwoFAAttempts&) = delete;
  TwoFAAttempts& operator=(const TwoFAAttempts&) = delete;

  // Whether pending has had its kMaxWrongCodes wrong codes: it may not try again.
  bool exhausted(std::string_view pending);
  // Counts a wrong code for pending; true when it was the last one allowed.
  bool failed(std::string_view pending);

 private:
  struct entry {
    int n = 0;
    std::chrono::system_clock::time_point first;  // the token's first wrong code
  };

  std::chrono::system_clock::time_point clock() const;

  Clock now;
  std::mutex mu;  // guards wrong
  // By SHA-256 of the token, so that no usable token sits in memory longer than needed.
  std::map<std::string, entry, std::less<>> wrong;
};

}  // namespace panel::server
