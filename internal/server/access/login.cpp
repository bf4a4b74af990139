#include "internal/server/access/login.h"

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <utility>

#include "internal/auth/pam.h"
#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/server/respond.h"
#include "internal/server/version.h"

namespace panel::server {
namespace {

constexpr std::string_view kDefaultTarget = "/app/dashboard";

// The host of "host:port" or "[v6]:port", as Go's net.SplitHostPort; nullopt when it does not
// split.
std::optional<std::string_view> splitHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    size_t close = addr.find("]:");
    if (close == std::string_view::npos || addr.find(']') != close) return std::nullopt;
    return addr.substr(1, close - 1);
  }
  size_t colon = addr.find(':');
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

// The 16 bytes of an IP address, an IPv4 one as its IPv4-mapped IPv6 form; nullopt for anything
// else.
std::optional<in6_addr> ipBytes(std::string_view s) {
  in6_addr v6;
  if (parseIPv6(s, v6)) return v6;
  in_addr v4;
  if (!parseIPv4(s, v4)) return std::nullopt;
  v6 = in6_addr{};
  v6.s6_addr[10] = v6.s6_addr[11] = 0xff;
  std::memcpy(&v6.s6_addr[12], &v4.s_addr, 4);
  return v6;
}

// Whether a and b are the same IP address, however each is written.
bool sameIP(std::string_view a, std::string_view b) {
  auto x = ipBytes(a), y = ipBytes(b);
  return x && y && std::memcmp(x->s6_addr, y->s6_addr, 16) == 0;
}

// The longest part of a login name that goes into the log: the name of a failed sign-in is
// whatever the client sent.
constexpr size_t kLoggedNameMax = 64;

// The CSRF refusal of a sign-out, in the words of the guard's.
constexpr std::string_view kSignOutRefusal =
    "This request could not be verified \u2014 reload the page and try again.";

std::string logName(std::string_view user) {
  if (user.size() <= kLoggedNameMax) return base::Quote(user);
  return base::Quote(user.substr(0, kLoggedNameMax)) + "\u2026";
}

// Sends a status before the page is rendered; the renderer's Content-Type would come too late.
void pageStatus(httpd::ResponseWriter& w, int code) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
}

}  // namespace

tmpl::Value ToValue(const LoginView& v) {
  // In key order, each entry at the end of the map: the sign-in page is the one every visitor
  // without a session gets.
  tmpl::Map m;
  m.emplace_hint(m.end(), "Captcha", v.Captcha);
  m.emplace_hint(m.end(), "Next", v.Next);
  m.emplace_hint(m.end(), "Pending", v.Pending);
  m.emplace_hint(m.end(), "TwoFAStep", v.TwoFAStep);
  return m;
}

std::string safeNext(std::string_view target) {
  // Browsers drop tabs and line feeds from a Location and read a backslash as a slash, so any of
  // them could turn a path on this host into a link to another one.
  for (unsigned char c : target)
    if (c < 0x20 || c == 0x7f || c == '\\') return "";
  size_t cut = target.find_first_of("?#");
  std::string_view path = target.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? "" : target.substr(cut);
  if (!path.starts_with('/') || path.find("//") != std::string_view::npos) return "";
  // The check holds for the path the browser will ask for, with its dot segments resolved.
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  if (!cleaned.starts_with("/app/")) return "";
  return cleaned + std::string(rest);
}

std::string clientIP(const httpd::Request& r, std::string_view frontProxy) {
  std::string_view host = splitHost(r.RemoteAddr).value_or(r.RemoteAddr);
  if (!frontProxy.empty() && sameIP(host, base::TrimSpace(frontProxy))) {
    // Several header lines of one name are one comma-separated list.
    std::string forwarded;
    for (const std::string& line : r.Header.Values("X-Forwarded-For"))
      forwarded += (forwarded.empty() ? "" : ",") + line;
    std::string_view last = forwarded;
    if (size_t comma = last.rfind(','); comma != std::string_view::npos)
      last = last.substr(comma + 1);
    last = base::TrimSpace(last);
    if (isIP(last)) return std::string(last);
  }
  return std::string(host);
}

bool fromOwnPage(const httpd::Request& r) {
  std::string origin = r.Header.Get("Origin");
  if (!origin.empty()) {
    std::string_view host = origin;
    if (host.starts_with("https://"))
      host.remove_prefix(8);
    else if (host.starts_with("http://"))
      host.remove_prefix(7);
    else
      return false;  // "null" and the like: a sandboxed frame, a redirect from elsewhere
    return !r.Host.empty() && base::EqualFold(host, r.Host);
  }
  std::string site = r.Header.Get("Sec-Fetch-Site");
  return site.empty() || site == "same-origin" || site == "none";
}

bool allowedDuring2FASetup(std::string_view path) {
  return path.starts_with("/app/profile") || path == "/logout";
}

LoginFlow::LoginFlow(LoginDeps d)
    : deps(std::move(d)),
      attempts(deps.now),
      guesses(deps.guesses),
      captcha(deps.captchaKey, deps.now) {
  if (!deps.authenticate) deps.authenticate = auth::Authenticate;
  if (!guesses) {
    ownGuesses = std::make_unique<SignInThrottle>(
        deps.now, [store = deps.store](std::string_view user, std::string_view addr) {
          return store && knownLoginIP(*store, user, addr);
        });
    guesses = ownGuesses.get();
  }
}

std::string LoginFlow::addrOf(const httpd::Request& r) const {
  return clientIP(r, deps.cfg->Get()->Panel.FrontProxy);
}

std::chrono::system_clock::time_point LoginFlow::clock() const {
  return deps.now ? deps.now() : std::chrono::system_clock::now();
}

void LoginFlow::renderPage(httpd::ResponseWriter& w, std::string_view message, LoginView view) {
  web::Page page;
  page.Title = "Sign in";
  // The updater knows the restarted program by the version its sign-in page carries.
  page.Version = BuildVersion();
  page.Flash = std::string(message);
  page.Body = ToValue(view);
  deps.render(w, page);
}

void LoginFlow::renderLogin(httpd::ResponseWriter& w, httpd::Request& r, std::string_view message,
                            std::string_view target) {
  LoginView view;
  view.Next = std::string(target);
  view.Captcha = captchaNeeded(addrOf(r));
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

bool LoginFlow::readSignInForm(httpd::ResponseWriter& w, httpd::Request& r) {
  // The fields are short: a larger body is no sign-in, and is not kept in memory or logged.
  if (r.ContentLength > kMaxSignInBody) {
    httpd::Error(w, "The sign-in form is too large.", 413);
    return false;
  }
  httpd::LimitBody(r, kMaxSignInBody);
  if (!r.ParseForm()) {
    httpd::Error(w, "The sign-in form is too large.", 413);
    return false;
  }
  if (!fromOwnPage(r)) {
    pageStatus(w, 403);
    renderLogin(w, r,
                "This sign-in did not come from the panel's own page. Open the sign-in page "
                "and try again.",
                "");
    return false;
  }
  return true;
}

void LoginFlow::handleLogin(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method == "GET") {
    if (deps.sessions->FromRequest(r)) {
      return httpd::Redirect(w, r, kDefaultTarget, 303);
    }
    return renderLogin(w, r, "", safeNext(r.URL.Query().Get("next")));
  }
  if (r.Method != "POST") return httpd::Error(w, "method not allowed", 405);
  if (!readSignInForm(w, r)) return;

  std::string target = safeNext(r.FormValue("next"));
  auto cfg = deps.cfg->Get();
  std::string addr = clientIP(r, cfg->Panel.FrontProxy);
  std::string user(base::TrimSpace(r.FormValue("username")));
  // The guess is counted before PAM is asked, so that parallel guesses cannot all pass the check.
  SignInThrottle::Guess guess = guesses->reservePassword(user, addr);
  if (!guess.admitted) {
    w.Header().Set("Retry-After", std::to_string(guess.wait.count()));
    pageStatus(w, 429);
    return renderLogin(
        w, r, fmt::format("Too many failed sign-ins. Try again in {}.", waitText(guess.wait)),
        target);
  }
  if (captchaNeeded(addr) && !captcha.Verify(r.FormValue("captcha"))) {
    guesses->release(guess);
    pageStatus(w, 400);
    return renderLogin(w, r, "Please complete the verification and try again.", target);
  }

  std::string password = r.FormValue("password");
  bool ok = !user.empty() && deps.authenticate(cfg->Auth.PAMService, user, password).has_value();
  if (!ok) {
    pageStatus(w, 401);
    renderLogin(w, r, "Invalid username or password.", target);
    base::Logf("auth: failed login for {} from {}", logName(user), r.RemoteAddr);
    return onLoginFailed(user.substr(0, std::min(user.size(), kLoggedNameMax)), addr);
  }
  guesses->succeeded(guess);

  std::string role = cfg->Auth.IsAdmin(user) ? "admin" : "user";
  if (role == "user" && !deps.store->Exists("accounts", user)) {
    pageStatus(w, 403);
    renderLogin(w, r, "This account has no panel access.", target);
    base::Logf("auth: {} authenticated but is not a panel user", base::Quote(user));
    return;
  }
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
  if (!readSignInForm(w, r)) return;
  std::string target = safeNext(r.FormValue("next"));
  std::string pending = r.FormValue("pending");
  auth::Pending2FAResult p = deps.sessions->VerifyPending2FA(pending);
  if (!p.Valid) {
    pageStatus(w, 401);
    return renderLogin(w, r, "Your sign-in timed out. Please start again.", target);
  }
  // Counted by the token as it was signed, so that no other spelling of it is a fresh start.
  if (attempts.exhausted(p.Token)) {
    pageStatus(w, 401);
    return renderLogin(w, r, kTooManyCodesMessage, target);
  }
  // Every new password sign-in brings new tries of the token: the login's own wrong codes brake
  // across all of them.
  SignInThrottle::Guess guess = guesses->reserve("2fa:" + p.User);
  if (!guess.admitted) {
    w.Header().Set("Retry-After", std::to_string(guess.wait.count()));
    pageStatus(w, 429);
    return renderTwoFA(
        w, fmt::format("Too many incorrect codes. Try again in {}.", waitText(guess.wait)), pending,
        target);
  }
  if (verify2FACode(p.User, r.FormValue("code"))) {
    guesses->succeeded(guess);
    return startSession(w, r, p.User, p.Role, target);
  }
  bool spent = attempts.failed(p.Token);
  pageStatus(w, 401);
  if (spent)
    renderLogin(w, r, kTooManyCodesMessage, target);
  else
    renderTwoFA(w, "That code is incorrect. Try again.", pending, target);
  base::Logf("auth: failed 2FA for {} from {}", base::Quote(p.User), r.RemoteAddr);
  onLoginFailed(p.User, addrOf(r));
}

bool LoginFlow::verify2FACode(std::string_view user, std::string_view code) {
  code = base::TrimSpace(code);
  if (code.empty() || !deps.checkTwoFACode) return false;
  std::scoped_lock lock(twoFAMu);
  return deps.checkTwoFACode(user, code);
}

void LoginFlow::startSession(httpd::ResponseWriter& w, httpd::Request& r, std::string_view user,
                             std::string_view role, std::string_view target) {
  deps.sessions->Create(w, user, role);
  base::Logf("auth: {} {} signed in from {}", role, base::Quote(user), r.RemoteAddr);
  onLoginSuccess(user, role, addrOf(r));
  httpd::Redirect(w, r, target.empty() ? kDefaultTarget : target, 303);
}

void LoginFlow::handleCaptchaChallenge(httpd::ResponseWriter& w, httpd::Request&) {
  auto challenge = captcha.Issue();
  if (!challenge) return httpd::Error(w, "captcha error", 500);
  writeJSON(w, *challenge);
}

void LoginFlow::handleLogout(httpd::ResponseWriter& w, httpd::Request& r) {
  // A link or an image on another site must not end the session: only the panel's own form does.
  if (r.Method != "POST") {
    w.Header().Set("Allow", "POST");
    return httpd::Error(w, "method not allowed", 405);
  }
  if (deps.sessions->FromRequest(r)) {
    std::string token(base::TrimSpace(r.Header.Get("X-CSRF-Token")));
    if (token.empty()) token = std::string(base::TrimSpace(r.FormValue("csrf")));
    if (!deps.sessions->ValidCSRF(r, token)) return httpd::Error(w, kSignOutRefusal, 403);
  }
  deps.sessions->Destroy(w, r);
  httpd::Redirect(w, r, "/login", 303);
}

}  // namespace panel::server
