/*
 * Signs users in and out of the panel. A posted login passes the captcha, the password, the panel
 * access and the two-factor state in that order, and the first that fails answers with its own
 * status and the form again. A user with two-factor gets a pending token in the page instead of a
 * session; handleLogin2FA takes it back with a code. Both ways end in startSession, where the
 * session is created. The return target travels through every form and is filtered by safeNext
 * each time it comes in.
 */
#include "internal/server/login.h"

#include <arpa/inet.h>

#include <utility>

#include "internal/auth/pam.h"
#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/server/respond.h"

namespace panel::server {
namespace {

constexpr std::string_view kDefaultTarget = "/app/dashboard";

// The host of "host:port" or "[v6]:port", as Go's net.SplitHostPort; nullopt when it does not
// split.
std::optional<std::string_view> splitHost(std::string_view addr) {
  // The first "]" has to be the one before the port, or the address does not split. In "[::1]:443"
  // it stands at index 4, so the 3 characters from index 1 are the host.
  if (addr.starts_with('[')) {
    size_t close = addr.find("]:");
    if (close == std::string_view::npos || addr.find(']') != close) return std::nullopt;
    return addr.substr(1, close - 1);
  }
  size_t colon = addr.find(':');
  // A second colon means an IPv6 address without brackets, where host and port cannot be told
  // apart.
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  return addr.substr(0, colon);
}

bool parseIPv4(std::string_view s, in_addr& out) {
  std::string text(s);
  return ::inet_pton(AF_INET, text.c_str(), &out) == 1;
}

bool parseIPv6(std::string_view s, in6_addr& out) {
  std::string text(s);
  return ::inet_pton(AF_INET6, text.c_str(), &out) == 1;
}

bool isIP(std::string_view s) {
  in_addr v4;
  in6_addr v6;
  return parseIPv4(s, v4) || parseIPv6(s, v6);
}

// 127.0.0.0/8, the same as an IPv4-mapped IPv6 address, or ::1.
bool isLoopback(std::string_view host) {
  in_addr v4;
  // The address is in network byte order; after ntohl its first octet is the top byte, which the
  // shift leaves alone.
  if (parseIPv4(host, v4)) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (!parseIPv6(host, v6)) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Sends a status before the page is rendered; the renderer's Content-Type would come too late.
void pageStatus(httpd::ResponseWriter& w, int code) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
}

}  // namespace

tmpl::Value ToValue(const LoginView& v) {
  return tmpl::Value(tmpl::Map{{"Next", v.Next},
                               {"Captcha", v.Captcha},
                               {"TwoFAStep", v.TwoFAStep},
                               {"Pending", v.Pending}});
}

// Keeps a target only when it is a path under /app/, and otherwise returns "", which startSession
// turns into the dashboard. "/app/jobs?page=2" is kept; "/app//jobs" is dropped, as a double slash
// counts anywhere in the text, the query included.
std::string safeNext(std::string_view target) {
  if (!target.starts_with("/app/")) return "";
  if (target.find("//") != std::string_view::npos) return "";
  if (target.find('\\') != std::string_view::npos) return "";
  return std::string(target);
}

std::string clientIP(const httpd::Request& r) {
  std::string_view host = splitHost(r.RemoteAddr).value_or(r.RemoteAddr);
  if (isLoopback(host)) {
    // The header is read only when the peer is this machine, as with a local proxy. Its last entry
    // counts, the one the nearest proxy adds: "a, b" gives "b". An entry that is no IP address is
    // ignored and the peer's own address is returned.
    std::string forwarded = r.Header.Get("X-Forwarded-For");
    std::string_view last = forwarded;
    if (size_t comma = last.rfind(','); comma != std::string_view::npos)
      last = last.substr(comma + 1);
    last = base::TrimSpace(last);
    if (isIP(last)) return std::string(last);
  }
  return std::string(host);
}

bool allowedDuring2FASetup(std::string_view path) {
  return path.starts_with("/app/profile") || path == "/logout";
}

// attempts and captcha are built from deps, not from d, which has been moved from by then. The
// class must therefore declare deps before both.
LoginFlow::LoginFlow(LoginDeps d)
    : deps(std::move(d)), attempts(deps.now), captcha(deps.captchaKey, deps.now) {
  if (!deps.authenticate) deps.authenticate = auth::Authenticate;
}

std::chrono::system_clock::time_point LoginFlow::clock() const {
  return deps.now ? deps.now() : std::chrono::system_clock::now();
}

void LoginFlow::renderPage(httpd::ResponseWriter& w, std::string_view message, LoginView view) {
  web::Page page;
  page.Title = "Sign in";
  page.Flash = std::string(message);
  page.Body = ToValue(view);
  deps.render(w, page);
}

void LoginFlow::renderLogin(httpd::ResponseWriter& w, httpd::Request& r, std::string_view message,
                            std::string_view target) {
  LoginView view;
  view.Next = std::string(target);
  view.Captcha = captchaNeeded(clientIP(r));
  renderPage(w, message, std::move(view));
}

void LoginFlow::renderTwoFA(httpd::ResponseWriter& w, std::string_view message,
                            std::string_view pending, std::string_view target) {
  LoginView view;
  view.Next = std::string(target);
  view.TwoFAStep = true;
  view.Pending = std::string(pending);
  renderPage(w, message, std::move(view));
}

void LoginFlow::handleLogin(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method == "GET") {
    if (deps.sessions->FromRequest(r)) {
      return httpd::Redirect(w, r, kDefaultTarget, 303);
    }
    return renderLogin(w, r, "", safeNext(r.URL.Query().Get("next")));
  }
  if (r.Method != "POST") return httpd::Error(w, "method not allowed", 405);

  std::string target = safeNext(r.FormValue("next"));
  std::string addr = clientIP(r);
  // The captcha comes before the password, so a request that fails it does not reach authenticate.
  if (captchaNeeded(addr) && !captcha.Verify(r.FormValue("captcha"))) {
    pageStatus(w, 400);
    return renderLogin(w, r, "Please complete the verification and try again.", target);
  }

  std::string user(base::TrimSpace(r.FormValue("username")));
  std::string password = r.FormValue("password");
  auto cfg = deps.cfg->Get();
  bool ok = !user.empty() && deps.authenticate(cfg->Auth.PAMService, user, password).has_value();
  if (!ok) {
    pageStatus(w, 401);
    renderLogin(w, r, "Invalid username or password.", target);
    base::Logf("auth: failed login for {} from {}", base::Quote(user), r.RemoteAddr);
    return onLoginFailed(user, addr);
  }

  std::string role = cfg->Auth.IsAdmin(user) ? "admin" : "user";
  // The password can be right for a system user the panel does not know. Administrators need no
  // account record; others without one are refused here.
  if (role == "user" && !deps.store->Exists("accounts", user)) {
    pageStatus(w, 403);
    renderLogin(w, r, "This account has no panel access.", target);
    base::Logf("auth: {} authenticated but is not a panel user", base::Quote(user));
    return;
  }
  // Asked before twoFAActive, so that a two-factor record that cannot be read refuses the sign-in
  // instead of passing for one that is switched off.
  if (deps.twoFALocked && deps.twoFALocked(user)) {
    pageStatus(w, 403);
    renderLogin(w, r, kTwoFALockedMessage, target);
    base::Logf("auth: two-factor record of {} cannot be read; sign-in refused", base::Quote(user));
    return;
  }
  if (deps.twoFAActive && deps.twoFAActive(user)) {
    return renderTwoFA(w, "", deps.sessions->Pending2FA(user, role), target);
  }
  startSession(w, r, user, role, target);
}

void LoginFlow::handleLogin2FA(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method != "POST") return httpd::Redirect(w, r, "/login", 303);
  std::string target = safeNext(r.FormValue("next"));
  std::string pending = r.FormValue("pending");
  auth::Pending2FAResult p = deps.sessions->VerifyPending2FA(pending);
  if (!p.Valid) {
    pageStatus(w, 401);
    return renderLogin(w, r, "Your sign-in timed out. Please start again.", target);
  }
  // Checked before the code, so once the attempts of a pending token are used up even a right code
  // is refused.
  if (attempts.exhausted(pending)) {
    pageStatus(w, 401);
    return renderLogin(w, r, kTooManyCodesMessage, target);
  }
  if (verify2FACode(p.User, r.FormValue("code"))) {
    return startSession(w, r, p.User, p.Role, target);
  }
  // True when this wrong code used up the last attempt. The user then starts again from the
  // password; otherwise the same pending token goes back into the page.
  bool spent = attempts.failed(pending);
  pageStatus(w, 401);
  if (spent)
    renderLogin(w, r, kTooManyCodesMessage, target);
  else
    renderTwoFA(w, "That code is incorrect. Try again.", pending, target);
  base::Logf("auth: failed 2FA for {} from {}", base::Quote(p.User), r.RemoteAddr);
  onLoginFailed(p.User, clientIP(r));
}

bool LoginFlow::verify2FACode(std::string_view user, std::string_view code) {
  code = base::TrimSpace(code);
  if (code.empty() || !deps.checkTwoFACode) return false;
  // Code checks run one at a time, for all users together.
  std::scoped_lock lock(twoFAMu);
  return deps.checkTwoFACode(user, code);
}

void LoginFlow::startSession(httpd::ResponseWriter& w, httpd::Request& r, std::string_view user,
                             std::string_view role, std::string_view target) {
  deps.sessions->Create(w, user, role);
  base::Logf("auth: {} {} signed in from {}", role, base::Quote(user), r.RemoteAddr);
  onLoginSuccess(user, role, clientIP(r));
  httpd::Redirect(w, r, target.empty() ? kDefaultTarget : target, 303);
}

void LoginFlow::handleCaptchaChallenge(httpd::ResponseWriter& w, httpd::Request&) {
  auto challenge = captcha.Issue();
  if (!challenge) return httpd::Error(w, "captcha error", 500);
  writeJSON(w, *challenge);
}

void LoginFlow::handleLogout(httpd::ResponseWriter& w, httpd::Request& r) {
  deps.sessions->Destroy(w, r);
  httpd::Redirect(w, r, "/login", 303);
}

}  // namespace panel::server
