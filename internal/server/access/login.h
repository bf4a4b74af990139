#pragma once
// The sign-in road of the web interface: the sign-in page and its password step, the
// two-factor step, the proof-of-work captcha gate, sign-out, the bookkeeping of failed sign-ins
// per client address and the security notices about new addresses and repeated failures. Also
// clientIP, which the whole program uses to name the client of a request.
//
// LoginFlow holds what the sign-in road keeps between requests (the failure table, the captcha
// verifier) and reaches the rest of the panel through LoginDeps, so that it can be driven in
// tests without a whole application object. The Server's public routes "/login",
// "/login/2fa", "/login/captcha" and "/logout" forward to it.
//
//   auto login = std::make_unique<LoginFlow>(loginDepsOf(srv));
//   login->handleLogin(w, r);

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/session.h"
#include "internal/base/error.h"
#include "internal/captcha/captcha.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/server/access/login2fa.h"
#include "internal/server/access/signin_throttle.h"
#include "internal/state/state.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::server {

class Server;

// The body of the sign-in page (template "login").
struct LoginView {
  std::string Next;        // where to go after sign-in (already through safeNext), or empty
  bool Captcha = false;    // the page must solve the captcha before it submits
  bool TwoFAStep = false;  // the two-factor form instead of the password form
  std::string Pending;     // the pending two-factor token of the two-factor form
};
tmpl::Value ToValue(const LoginView& v);

// The addresses a user has signed in from, oldest first (state kind "loginips", named by user).
struct loginIPs {
  std::vector<std::string> IPs;

  template <class V>
  void fields(V& v) {
    v("IPs", IPs, "ips");
  }
};

// The largest body "/login" and "/login/2fa" read.
inline constexpr int64_t kMaxSignInBody = 8 << 10;

// target, its dot segments resolved, when that is a path below "/app/"; "" when it is not, or
// when target holds "//" in its path, a backslash or a control character anywhere.
std::string safeNext(std::string_view target);

// Whether a sign-in form was sent from a page of the panel itself: an "Origin" header names the
// request's own host, or without one "Sec-Fetch-Site" is "same-origin" or "none" (typed or
// bookmarked). A client that sends neither, as a script does, passes.
bool fromOwnPage(const httpd::Request& r);

// The client address of a request: the host part of the peer address. Only when that peer is the
// panel's own front proxy (frontProxy, panel.front_proxy; empty: there is none) is it the
// right-most "X-Forwarded-For" entry instead (several header lines read as one list), provided
// it is an IP address: only that entry was written by the proxy, the ones before it are whatever
// the client sent. A loopback peer is trusted no more than any other, as every hosting account
// can reach the panel from loopback and write any header it likes.
std::string clientIP(const httpd::Request& r, std::string_view frontProxy);

// Whether user has signed in from addr before (one of the addresses "loginips" remembers).
bool knownLoginIP(state::Store& store, std::string_view user, std::string_view addr);

// Whether a user who still has to enrol two-factor authentication may reach path.
bool allowedDuring2FASetup(std::string_view path);

// What the sign-in road uses of the rest of the panel.
struct LoginDeps {
  const config::Store* cfg = nullptr;
  const auth::Manager* sessions = nullptr;
  state::Store* store = nullptr;
  std::string captchaKey;  // the session secret
  // The password guesses of the whole panel, shared with the re-checks; null: the flow's own.
  SignInThrottle* guesses = nullptr;

  // Writes the template "login" with the page (status as set before).
  std::function<void(httpd::ResponseWriter&, const web::Page&)> render;
  // The PAM check; empty means auth::Authenticate.
  std::function<base::Result<void>(std::string_view service, std::string_view user,
                                   std::string_view password)>
      authenticate;
  // Whether user has active two-factor authentication; empty: nobody has.
  std::function<bool(std::string_view user)> twoFAActive;
  // Whether user's two-factor record exists but cannot be checked, which refuses the sign-in;
  // empty: no record is locked.
  std::function<bool(std::string_view user)> twoFALocked;
  // Whether code (trimmed, not empty) is user's current TOTP code or one of the unused recovery
  // codes, removing a matched recovery code from the record; empty: no code is accepted. Calls
  // never overlap, so its load, check and save of the record are one step.
  std::function<bool(std::string_view user, std::string_view code)> checkTwoFACode;
  // The notification services (notifyUser, notifyAdmins); empty ones send nothing.
  std::function<void(std::string_view user, std::string_view category, std::string_view level,
                     std::string_view title, std::string_view text)>
      notifyUser;
  std::function<void(std::string_view category, std::string_view level, std::string_view title,
                     std::string_view text)>
      notifyAdmins;
  // The clock; empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// LoginDeps over the application object's configuration, sessions, state store, renderer,
// two-factor store and notifications.
LoginDeps loginDepsOf(Server& s);

class LoginFlow {
 public:
  explicit LoginFlow(LoginDeps deps);
  LoginFlow(const LoginFlow&) = delete;
  LoginFlow& operator=(const LoginFlow&) = delete;

  // "/login": GET shows the page, POST signs in, other methods get 405.
  void handleLogin(httpd::ResponseWriter& w, httpd::Request& r);
  // "/login/2fa": POST checks the code of a pending sign-in; other methods go to "/login".
  void handleLogin2FA(httpd::ResponseWriter& w, httpd::Request& r);
  // "/login/captcha": a new captcha challenge as JSON, for anyone.
  void handleCaptchaChallenge(httpd::ResponseWriter& w, httpd::Request& r);
  // "/logout": POST only, with the session's CSRF token when there is a live session; ends the
  // session on the server, drops the cookie and goes to "/login".
  void handleLogout(httpd::ResponseWriter& w, httpd::Request& r);

  // Sets the session cookie, reports the sign-in and redirects to target or the dashboard.
  void startSession(httpd::ResponseWriter& w, httpd::Request& r, std::string_view user,
                    std::string_view role, std::string_view target);
  // Renders the password form with message.
  void renderLogin(httpd::ResponseWriter& w, httpd::Request& r, std::string_view message,
                   std::string_view target);

  // Whether a sign-in from addr must carry a solved captcha (security.captcha).
  bool captchaNeeded(std::string_view addr);
  // Failures from addr in its current 10-minute window.
  int64_t loginFailCount(std::string_view addr);
  // Counts a failure from addr; the fifth of a window alerts the administrators once.
  void onLoginFailed(std::string_view user, std::string_view addr);
  // Tells the user (and for an administrator all administrators) about a new address.
  void onLoginSuccess(std::string_view user, std::string_view role, std::string_view addr);
  // Whether addr was already known for user; a new one is remembered (25 kept).
  bool seenLoginIP(std::string_view user, std::string_view addr);
  // The client address of r under the configured front proxy.
  std::string addrOf(const httpd::Request& r) const;
  // Whether code passes the two-factor check of user.
  bool verify2FACode(std::string_view user, std::string_view code);

 private:
  struct loginFail {
    int64_t n = 0;
    std::chrono::system_clock::time_point first;
    bool alerted = false;
  };

  std::chrono::system_clock::time_point clock() const;
  // Reads the form of a sign-in POST, refusing a large body (413) and one sent from another
  // site (403); false when it has answered.
  bool readSignInForm(httpd::ResponseWriter& w, httpd::Request& r);
  void renderTwoFA(httpd::ResponseWriter& w, std::string_view message, std::string_view pending,
                   std::string_view target);
  void renderPage(httpd::ResponseWriter& w, std::string_view message, LoginView view);

  LoginDeps deps;
  TwoFAAttempts attempts;                      // wrong codes per pending sign-in
  std::unique_ptr<SignInThrottle> ownGuesses;  // when deps bring none
  SignInThrottle* guesses;  // password guesses, and a login's second-factor codes
  captcha::Verifier captcha;
  // The login-failure lock: guards loginFails and lastPrune, and is held while the
  // administrators are alerted, as the failure bookkeeping of every address waits for it.
  std::mutex failMu;
  std::map<std::string, loginFail, std::less<>> loginFails;  // by client address
  std::chrono::system_clock::time_point lastPrune;
  // Serialises checkTwoFACode, so that two sign-ins presenting the same recovery code at once
  // cannot both use it.
  std::mutex twoFAMu;
};

}  // namespace panel::server
