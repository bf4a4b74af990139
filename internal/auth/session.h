#pragma once
// Signed, stateless sessions. The cookie "panel_session" carries the signed-in user, the role
// fixed at sign-in and the expiry, under an HMAC-SHA256 of the session secret; the server keeps
// no session table. The same signing carries a half-finished sign-in from the password step to
// the two-factor step (the pending token, only ever sent in a form field), and the CSRF token is
// derived from the cookie's value, so it changes with every sign-in.
//
//   auth::Manager sessions(secret, /*secure=*/true);
//   sessions.Create(w, "alice", "user");                  // at sign-in
//   if (auto s = sessions.FromRequest(r)) serve(*s);      // on every guarded request
//
// Token form: base64url(payload) "." base64url(HMAC-SHA256(secret, payload)), both unpadded.
// A session payload is "user|role|expiry"; a pending payload is "2fa|user|role|expiry", with
// expiries in Unix seconds.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/httpd/http.h"

namespace panel::auth {

inline constexpr std::string_view kSessionCookie = "panel_session";
inline constexpr std::chrono::hours kSessionLifetime{12};
inline constexpr std::chrono::minutes kPendingLifetime{5};

// The signed-in user every guarded handler receives.
struct Session {
  std::string User;  // login name as authenticated by PAM
  std::string Role;  // "admin" or "user", fixed at sign-in
  std::chrono::system_clock::time_point Expires;

  bool IsAdmin() const { return Role == "admin"; }
};

// The outcome of VerifyPending2FA: the user and role of a valid, unexpired pending token.
struct Pending2FAResult {
  std::string User;
  std::string Role;
  bool Valid = false;
};

// Issues and checks session cookies, pending two-factor tokens and CSRF tokens. Read-only after
// construction: one instance serves every request thread without a lock.
class Manager {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // secure puts the Secure attribute on the cookies (the panel always serves HTTPS). now is the
  // clock; empty means the system clock.
  Manager(std::string secret, bool secure, Clock now = {});

  // Signs a session valid for 12 hours and sets it as the session cookie.
  Session Create(httpd::ResponseWriter& w, std::string_view user, std::string_view role) const;
  // The session of the request's cookie when its signature holds and it has not expired.
  std::optional<Session> FromRequest(const httpd::Request& r) const;
  // Tells the browser to drop the session cookie. A copy of the token stays valid until it
  // expires: nothing is recorded on the server.
  void Destroy(httpd::ResponseWriter& w, const httpd::Request& r) const;

  // A token, valid for 5 minutes, that lets the two-factor step finish the sign-in of user.
  std::string Pending2FA(std::string_view user, std::string_view role) const;
  Pending2FAResult VerifyPending2FA(std::string_view token) const;

  // The CSRF token of the request's session cookie (not validated here), or "" without a
  // cookie or with an empty one.
  std::string CSRFToken(const httpd::Request& r) const;
  // Whether token is the request's CSRF token; an empty expected or submitted token never is.
  bool ValidCSRF(const httpd::Request& r, std::string_view token) const;

 private:
  std::string sign(std::string_view payload) const;
  std::string signedToken(std::string_view payload) const;
  // The payload of a token whose signature holds.
  std::optional<std::string> verifiedPayload(std::string_view token) const;
  std::chrono::system_clock::time_point clock() const;

  const std::string secret;
  const bool secure;
  const Clock now;
};

}  // namespace panel::auth
