#pragma once
// Signed sessions. The cookie "panel_session" carries the signed-in user, the role fixed at
// sign-in, the expiry, the user's session generation and a random part, under an HMAC-SHA256 of
// the session secret. The server keeps no session table, only one generation number per login
// (Generations): sign-out, a password change or a lost right advances it, which ends every
// session signed under the old number. The same signing carries a half-finished sign-in from the
// password step to the two-factor step (the pending token, only ever sent in a form field), and the
// CSRF token is derived from the cookie's value, so it changes with every sign-in. A session's
// CSRF token is computed once and kept with it while the session lives.
//
//   auth::Manager sessions(secret, /*secure=*/true);
//   sessions.Create(w, "alice", "user");                  // at sign-in
//   if (auto s = sessions.FromRequest(r)) serve(*s);      // on every guarded request
//
// Token form: base64url(payload) "." base64url(HMAC-SHA256(secret, payload)), both unpadded.
// A session payload is "user|role|expiry|generation|random" (random: 32 hex digits, so that two
// sign-ins in one second get different cookies and CSRF tokens); a pending payload is
// "2fa|user|role|expiry", with expiries in Unix seconds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/auth/shadow.h"
#include "internal/base/crypto.h"
#include "internal/base/error.h"
#include "internal/httpd/http.h"

namespace panel::state {
class Store;
}
namespace panel::model {
struct Account;
}

namespace panel::auth {

inline constexpr std::string_view kSessionCookie = "panel_session";
inline constexpr std::chrono::hours kSessionLifetime{12};
inline constexpr std::chrono::minutes kPendingLifetime{5};

// The signed-in user every guarded handler receives.
struct Session {
  std::string User;  // login name as authenticated by PAM
  std::string Role;  // "admin" or "user", fixed at sign-in
  std::chrono::system_clock::time_point Expires;
  // The CSRF token of the session's cookie (as Manager gives it); "" in a Session made by hand.
  std::string CSRF;
  // An account user's record as the session guard read it for this request, so that the page
  // frame decodes and copies it once per request; null for an administrator and outside the
  // guard. Never kept past the request: the next request reads the record again.
  std::shared_ptr<const model::Account> Account;

  bool IsAdmin() const { return Role == "admin"; }
};

// The outcome of VerifyPending2FA: the user and role of a valid, unexpired pending token.
struct Pending2FAResult {
  std::string User;
  std::string Role;
  bool Valid = false;
  // The token as this manager signs it: the one name of a pending sign-in, whatever spelling of
  // it was presented.
  std::string Token;
};

// The session generation of every login, kept as state records of kind "sessions" (one per
// login; a login without one is at generation 0). A session is live only while its generation is
// the login's current one. Numbers are cached after the first read; this process is the only
// writer. Safe for concurrent use.
//
// With ShadowStamps the generation also follows the login's password wherever it is changed: the
// record keeps the stamp of the password it last saw, and a different stamp advances the
// generation, so that "chpasswd" or "passwd" outside the panel ends the login's sessions as a
// change on the profile page does. The generation only ever grows: a password changed back, or a
// login locked and unlocked again, does not bring an ended session back.
class Generations {
 public:
  explicit Generations(state::Store& store, std::unique_ptr<ShadowStamps> shadow = nullptr);

  // The login's current generation; an error when its record cannot be read.
  base::Result<int64_t> Current(std::string_view user) const;
  // Ends every session of the login. The new number holds in this process even when saving it
  // fails; the error is returned so that the caller can report it.
  base::Result<void> Advance(std::string_view user);

 private:
  struct known {
    int64_t generation = 0;
    std::string shadow;  // the stamp of the password the generation belongs to; "" not seen yet
  };
  // The login's entry, read from its record on the first call (under writeMu).
  base::Result<known> load(std::string_view user) const;
  // Caches and saves entry as the login's (under writeMu).
  base::Result<void> store(std::string_view user, const known& entry) const;

  state::Store& records;
  const std::unique_ptr<ShadowStamps> shadow;
  mutable std::mutex writeMu;  // serialises the changes of entries, from their read to their save
  mutable std::mutex mu;       // guards cache
  mutable std::map<std::string, known, std::less<>> cache;
};

// Issues and checks session cookies, pending two-factor tokens and CSRF tokens. Safe for
// concurrent use: one instance serves every request thread. The CSRF tokens of live sessions are
// kept, each under the cookie whose signature FromRequest has checked, until the session expires.
class Manager {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // secure puts the Secure attribute on the cookies (the panel always serves HTTPS). now is the
  // clock; empty means the system clock. generations, when given, makes sessions revocable:
  // without it every session is at generation 0 and lives until it expires.
  Manager(std::string secret, bool secure, Clock now = {}, Generations* generations = nullptr);

  // Signs a session valid for 12 hours and sets it as the session cookie.
  Session Create(httpd::ResponseWriter& w, std::string_view user, std::string_view role) const;
  // The session of the request's cookie when its signature holds, it has not expired and its
  // generation is still the login's current one, with its CSRF token.
  std::optional<Session> FromRequest(const httpd::Request& r) const;
  // Tells the browser to drop the session cookie and, when the cookie holds a live session,
  // advances its login's generation so that no copy of it stays valid.
  void Destroy(httpd::ResponseWriter& w, const httpd::Request& r) const;

  // A token, valid for 5 minutes, that lets the two-factor step finish the sign-in of user.
  std::string Pending2FA(std::string_view user, std::string_view role) const;
  Pending2FAResult VerifyPending2FA(std::string_view token) const;

  // The CSRF token of the request's session cookie (not validated here), or "" without a
  // cookie or with an empty one.
  std::string CSRFToken(const httpd::Request& r) const;
  // Whether token is the request's CSRF token; an empty expected or submitted token never is.
  bool ValidCSRF(const httpd::Request& r, std::string_view token) const;
  // As ValidCSRF, against the token of a session FromRequest gave.
  static bool ValidCSRF(const Session& s, std::string_view token);

 private:
  std::string sign(std::string_view payload) const;
  std::string signedToken(std::string_view payload) const;
  // The payload of a token whose signature holds.
  std::optional<std::string> verifiedPayload(std::string_view token) const;
  std::chrono::system_clock::time_point clock() const;
  std::string csrfOf(std::string_view cookie) const;
  // The CSRF token of a cookie whose signature holds, from keptTokens or computed and kept.
  std::string keptCSRF(std::string_view cookie, int64_t expiry) const;

  struct keptToken {
    std::string token;
    int64_t expiry = 0;  // the session's, in Unix seconds
  };

  const base::HMACSHA256Key secret;  // signs every cookie and token
  const bool secure;
  const Clock now;
  Generations* const generations;
  mutable std::mutex keptMu;  // guards keptTokens
  // Keyed by the whole cookie value: only cookies this manager signed are ever looked up, so a
  // look-up tells nothing about a cookie that the caller does not already hold.
  mutable std::unordered_map<std::string, keptToken> keptTokens;
};

}  // namespace panel::auth
