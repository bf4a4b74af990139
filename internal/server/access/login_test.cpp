/*
 * Drives the sign-in flow by calling its handlers directly, without a server or a router. Flow
 * holds the configuration, store, sessions and clock that LoginFlow works on, and records each PAM
 * call, rendered page and notice. A test posts a form, then compares the status and headers with
 * those records, so it can also show what was not reached, such as PAM after a refusal. Time
 * passes only when a test moves the clock. The tests that send from many threads build their own
 * LoginFlow, because Flow's recorders have no lock.
 */
#include "internal/server/access/login.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/auth/pam.h"
#include "internal/base/encoding.h"
#include "internal/base/log.h"
#include "internal/codec/codec.h"
#include "internal/httpd/test_server.h"
#include "internal/model/account.h"
#include "internal/server/access/signin_throttle.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server {
namespace {

using httpd::httptest::Recorder;
using namespace std::chrono_literals;

// Collects log lines for as long as it lives. The sink is one global setting that points at this
// object, so the destructor must reset it before the members go, and two captures at the same time
// would replace each other.
struct LogCapture {
  LogCapture() {
    base::SetLogSink([this](std::string_view line) {
      std::scoped_lock lock(mu);
      lines += std::string(line);
    });
  }
  ~LogCapture() { base::SetLogSink({}); }
  std::string text() {
    std::scoped_lock lock(mu);
    return lines;
  }
  std::mutex mu;  // guards lines
  std::string lines;
};

// A sign-in road over a temporary root, a fake PAM that knows a few passwords, and recorders
// for rendered pages and notifications.
class Flow {
 public:
  // With a pamService, passwords are checked by the real PAM stack of that service.
  explicit Flow(std::string captchaMode = "", std::string pamService = "") {
    // The root is an empty temporary directory, so settings not assigned below are whatever Load
    // gives for one. Of the two administrators only root has a password in the fake PAM.
    auto cfg = config::Load(dir.path.string());
    EXPECT_TRUE(cfg);
    cfg->Auth.AdminUsers = {"root", "ops"};
    cfg->Security.Captcha = std::move(captchaMode);
    if (!pamService.empty()) cfg->Auth.PAMService = pamService;
    cfgStore.Set(std::move(*cfg));
    store = std::move(*state::Store::Open(dir.path.string()));

    // The flow gets pointers to Flow's members and lambdas that capture this. A Flow must
    // therefore stay where it was built, and login is declared last so that it is destroyed before
    // what it points to.
    LoginDeps d;
    d.cfg = &cfgStore;
    d.sessions = &sessions;
    d.store = store.get();
    d.captchaKey = kSecret;
    // Keeps the page's data instead of drawing it; tests read the flash message and view values
    // from there, not from HTML.
    d.render = [this](httpd::ResponseWriter& w, const web::Page& page) {
      pages.push_back(page);
      base::Ignore(w.Write("login page"));
    };
    // With a service name given, authenticate stays empty and the flow falls back to the real PAM
    // stack.
    if (pamService.empty())
      d.authenticate = [this](std::string_view service, std::string_view user,
                              std::string_view password) -> base::Result<void> {
        // Recorded before the password is compared, so the size of pamCalls counts each try that
        // reached PAM, right or wrong.
        pamCalls.push_back(std::string(service) + " " + std::string(user) + " " +
                           std::string(password));
        auto it = passwords.find(std::string(user));
        if (it == passwords.end() || it->second != password) return base::Err("auth error");
        return {};
      };
    d.twoFAActive = [this](std::string_view user) { return twoFAUsers.count(std::string(user)); };
    // Compares exactly and for any user. A test that posts the code with blanks around it thus
    // shows that the flow trims it before the check.
    d.checkTwoFACode = [](std::string_view, std::string_view code) { return code == "123456"; };
    d.notifyUser = [this](std::string_view user, std::string_view category, std::string_view level,
                          std::string_view title, std::string_view text) {
      notices.push_back(fmt::format("{} {} {} {}: {}", user, category, level, title, text));
    };
    d.notifyAdmins = [this](std::string_view category, std::string_view level,
                            std::string_view title, std::string_view text) {
      notices.push_back(fmt::format("admins {} {} {}: {}", category, level, title, text));
    };
    // Reads the member at each call, so a test ages throttle waits and failure windows by adding
    // to f.now.
    d.now = [this] { return now; };
    login = std::make_unique<LoginFlow>(std::move(d));
  }

  void addAccount(const std::string& user) {
    // The record a login needs besides its password unless it is an administrator; only the user
    // name is filled in.
    model::Account a;
    a.Username = user;
    ASSERT_TRUE(state::Save(*store, "accounts", user, a));
  }

  // Builds a request without sending it, for tests that need their own headers or method. An empty
  // body sets no content type, length or body.
  static std::unique_ptr<httpd::Request> request(
      std::string method, std::string_view target, std::string body = "",
      std::string remote = "192.0.2.7:5555", std::initializer_list<std::string_view> headers = {}) {
    auto r = httpd::httptest::NewRequest(std::move(method), target, headers);
    r->RemoteAddr = std::move(remote);
    if (!body.empty()) {
      r->Header.Set("Content-Type", "application/x-www-form-urlencoded");
      // The length must be taken before the next line moves the body away.
      r->ContentLength = static_cast<int64_t>(body.size());
      r->Body = std::make_unique<servertest::StringBody>(std::move(body));
    }
    return r;
  }

  // POSTs a form to "/login" (or path) and answers the recorded reply.
  Recorder post(std::string body, std::string remote = "192.0.2.7:5555",
                std::string_view path = "/login") {
    // There is no router here, so the path also picks the handler: "/login/2fa" goes to the code
    // step and anything else to the password step.
    auto r = request("POST", path, std::move(body), std::move(remote));
    Recorder w;
    if (path == "/login/2fa") {
      login->handleLogin2FA(w, *r);
    } else {
      login->handleLogin(w, *r);
    }
    return w;
  }

  // A solved captcha for the form field "captcha", fetched from "/login/captcha".
  std::string solvedCaptcha() {
    Recorder w;
    login->handleCaptchaChallenge(w, *request("GET", "/login/captcha"));
    EXPECT_EQ(w.Code, 200);
    captcha::Challenge c;
    EXPECT_TRUE(codec::DecodeJSON(w.Body, c)) << w.Body;
    // Finds the answer by trying 0, 1, 2 and so on until the salted hash equals the challenge. If
    // none up to MaxNumber fits, n ends one above it and the answer is simply a wrong one.
    int64_t n = 0;
    while (n <= c.MaxNumber && captcha::hashHex(c.Salt, n) != c.Challenge) ++n;
    std::string json = fmt::format(
        R"({{"algorithm":"SHA-256","challenge":"{}","number":{},"salt":"{}","signature":"{}"}})",
        c.Challenge, n, c.Salt, c.Signature);
    // Base64 may contain "+", which form decoding would turn into a blank, so the answer is
    // escaped before it goes into a body.
    return httpd::QueryEscape(base::Base64Encode(json));
  }

  // Needs at least one rendered page: calling it before any page was drawn is undefined behaviour.
  // After a redirect it still returns the page drawn before.
  const web::Page& lastPage() const { return pages.back(); }
  // Gives a view value as text, with booleans as "true" or "false". A key the page lacks gives
  // "<missing>", so it can't pass for an empty value.
  std::string view(std::string_view key) const {
    const tmpl::Value* v = lastPage().Body.Find(key);
    if (v == nullptr) return "<missing>";
    if (v->kind() == tmpl::Value::Kind::kBool) return v->AsBool() ? "true" : "false";
    return v->AsString();
  }

  static inline const std::string kSecret = std::string(32, 'z');
  httpd::httptest::TempDir dir;
  config::Store cfgStore;
  std::unique_ptr<state::Store> store;
  // One clock for the sessions and the flow: moving it ages pending tokens and failure counts
  // together.
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  auth::Manager sessions{kSecret, true, [this] { return now; }};
  // The blank at the end of bob's password is deliberate: he gets in only if the flow passes
  // passwords on untrimmed, unlike user names.
  std::map<std::string, std::string> passwords = {{"root", "rootpw"}, {"bob", "bob pw "}};
  std::set<std::string> twoFAUsers;
  std::vector<std::string> pamCalls;
  std::vector<web::Page> pages;
  std::vector<std::string> notices;
  std::unique_ptr<LoginFlow> login;
};

// An empty want means the target is refused. The path must start with "/app/" including the last
// slash, which is why "/app" and "/application" both fail.
TEST(SafeNext, KeepsOnlyPlainPathsBelowApp) {
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"/app/sites", "/app/sites"},
      {"/app/sites?tab=ssl", "/app/sites?tab=ssl"},
      {"/app//evil.example", ""},
      {"/app/x//y", ""},
      {"/app/\\evil", ""},
      {"/application", ""},
      {"/app", ""},
      {"/login", ""},
      {"https://evil.example/app/", ""},
      {"//evil.example/app/", ""},
      {"", ""},
      // Dot segments are resolved first: the browser asks for the cleaned path.
      {"/app/./sites", "/app/sites"},
      {"/app/sites/../dns?tab=zones", "/app/dns?tab=zones"},
      {"/app/../login", ""},
      {"/app/..", ""},
      // Browsers drop tabs and line feeds: "/\t/host" would be "//host", another host.
      {"/app/../\t/host/x", ""},
      {"/app/\n/x", ""},
      {"/app/x\x7f", ""},
      {"/app/x?next=/\\evil", ""},
  };
  // For "/app/sites/../dns?tab=zones" the dot segment removes "sites" and the query stays, giving
  // "/app/dns?tab=zones". For "/app/../login" the same step leaves "/login", outside the allowed
  // part.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    EXPECT_EQ(safeNext(tc.target), tc.want);
  }
}

// The header counts only when the peer's address equals the configured proxy, compared as
// addresses and not as text. Then the last entry of the list is the client, being the one the
// proxy itself added; if that entry is no address, the peer's own is used.
TEST(ClientIP, TrustsForwardedForOnlyFromTheConfiguredFrontProxy) {
  struct Case {
    const char* name;
    const char* remote;
    const char* forwarded;
    const char* proxy;
    const char* want;
  } cases[] = {
      {"direct client", "192.0.2.7:5555", "", "", "192.0.2.7"},
      {"direct client's header ignored", "192.0.2.7:5555", "10.9.9.9", "", "192.0.2.7"},
      {"direct IPv6 client", "[2001:db8::7]:443", "10.9.9.9", "", "2001:db8::7"},
      // Every hosting account can connect from loopback and send any header.
      {"loopback peer, no proxy configured", "127.0.0.1:40000", "198.51.100.4", "", "127.0.0.1"},
      {"IPv6 loopback peer", "[::1]:40000", "198.51.100.4", "", "::1"},
      {"IPv4-mapped loopback peer", "[::ffff:127.0.0.1]:1", "198.51.100.4", "", "::ffff:127.0.0.1"},
      {"loopback peer that is not the proxy", "127.0.0.2:40000", "198.51.100.4", "127.0.0.1",
       "127.0.0.2"},
      {"client beside the proxy", "192.0.2.7:1", "198.51.100.4", "192.0.2.1", "192.0.2.7"},
      {"the proxy", "192.0.2.1:40000", "198.51.100.4", "192.0.2.1", "198.51.100.4"},
      {"the proxy on loopback", "127.0.0.1:40000", "198.51.100.4", "127.0.0.1", "198.51.100.4"},
      {"the proxy, its address written another way", "[::ffff:192.0.2.1]:1", "198.51.100.4",
       " 192.0.2.1 ", "198.51.100.4"},
      {"the proxy on IPv6", "[2001:db8::1]:4", "2001:db8::9", "2001:db8:0:0:0:0:0:1",
       "2001:db8::9"},
      {"proxy appends to a client's list", "192.0.2.1:4", "10.0.0.1, 198.51.100.4", "192.0.2.1",
       "198.51.100.4"},
      {"proxy entry with blanks", "192.0.2.1:4", "  198.51.100.4  ", "192.0.2.1", "198.51.100.4"},
      {"forged name not an address", "192.0.2.1:4", "10.0.0.1, evil", "192.0.2.1", "192.0.2.1"},
      {"empty last entry", "192.0.2.1:4", "198.51.100.4,", "192.0.2.1", "192.0.2.1"},
      {"no header", "192.0.2.1:4", "", "192.0.2.1", "192.0.2.1"},
      {"a proxy setting that is no address", "127.0.0.1:1", "198.51.100.4", "localhost",
       "127.0.0.1"},
      {"peer without port", "192.0.2.7", "", "", "192.0.2.7"},
      {"unsplittable peer", "2001:db8::7", "198.51.100.4", "", "2001:db8::7"},
      // A second header line is the end of the same list: the proxy's entry is its last.
      {"proxy entry on a second line", "192.0.2.1:4", "10.0.0.1\n198.51.100.4", "192.0.2.1",
       "198.51.100.4"},
      {"client's line after the proxy's", "192.0.2.1:4", "198.51.100.4\nevil", "192.0.2.1",
       "192.0.2.1"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    httpd::Request r;
    r.RemoteAddr = tc.remote;
    for (std::string_view rest = tc.forwarded; !rest.empty();) {
      size_t nl = rest.find('\n');
      r.Header.Add("X-Forwarded-For", std::string(rest.substr(0, nl)));
      rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    }
    EXPECT_EQ(clientIP(r, tc.proxy), tc.want);
  }
}

// A query does not affect the match, but a further path segment does: "/logout/x" is not let
// through although it begins with "/logout".
TEST(AllowedDuring2FASetup, LetsOnlyProfileAndLogoutThrough) {
  EXPECT_TRUE(allowedDuring2FASetup("/app/profile"));
  EXPECT_TRUE(allowedDuring2FASetup("/app/profile?tab=security"));
  EXPECT_TRUE(allowedDuring2FASetup("/logout"));
  EXPECT_FALSE(allowedDuring2FASetup("/app/dashboard"));
  EXPECT_FALSE(allowedDuring2FASetup("/logout/x"));
}

TEST(Login, GetShowsTheFormOrSkipsItWithASession) {
  Flow f;
  Recorder w;
  // When next is given twice, the first value is the one the form keeps.
  f.login->handleLogin(w, *Flow::request("GET", "/login?next=/app/sites&next=/app/x"));
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(f.lastPage().Title, "Sign in");
  EXPECT_EQ(f.lastPage().Flash, "");
  EXPECT_EQ(f.view("Next"), "/app/sites");
  EXPECT_EQ(f.view("Captcha"), "false");
  EXPECT_EQ(f.view("TwoFAStep"), "false");

  Recorder set;
  f.sessions.Create(set, "root", "admin");
  std::string cookie = set.Header().Get("Set-Cookie");
  // Set-Cookie carries attributes after the first semicolon; a browser sends back only the name
  // and value before it.
  cookie = "Cookie: " + cookie.substr(0, cookie.find(';'));
  Recorder again;
  f.login->handleLogin(
      again, *Flow::request("GET", "/login?next=/app/sites", "", "192.0.2.7:1", {cookie}));
  EXPECT_EQ(again.Code, 303);
  // A visitor who already has a session goes to the dashboard, whatever next says.
  EXPECT_EQ(again.Sent.Get("Location"), "/app/dashboard");

  Recorder put;
  f.login->handleLogin(put, *Flow::request("PUT", "/login"));
  EXPECT_EQ(put.Code, 405);
  EXPECT_EQ(put.Body, "method not allowed\n");
}

TEST(Login, AdminSignsInAndHearsAboutNewAddresses) {
  Flow f;
  LogCapture log;
  // The plus signs decode to blanks, so the name arrives as " root ". The PAM record below holds
  // it trimmed, next to the default service name "panel".
  Recorder w = f.post("username=+root+&password=rootpw&next=/app/sites");
  EXPECT_EQ(w.Code, 303);
  EXPECT_EQ(w.Sent.Get("Location"), "/app/sites");
  ASSERT_EQ(f.pamCalls, std::vector<std::string>{"panel root rootpw"});

  auto r = Flow::request(
      "GET", "/app/", "", "192.0.2.7:1",
      {"Cookie: " + w.Sent.Get("Set-Cookie").substr(0, w.Sent.Get("Set-Cookie").find(';'))});
  auto s = f.sessions.FromRequest(*r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->User, "root");
  EXPECT_TRUE(s->IsAdmin());
  EXPECT_NE(log.text().find("auth: admin \"root\" signed in from 192.0.2.7:5555"),
            std::string::npos)
      << log.text();
  // Neither this log nor the one for a failed sign-in may contain the password that was typed.
  EXPECT_EQ(log.text().find("rootpw"), std::string::npos);
  // An administrator's new address causes two notices, the personal one first and then the one to
  // all administrators. Both name the address without its port, while the log line keeps the port.
  EXPECT_EQ(f.notices,
            (std::vector<std::string>{
                "root acct_security warning New sign-in to your account: Your account was signed "
                "in from a new address: 192.0.2.7. If this wasn't you, change your password.",
                "admins admin_security warning Admin sign-in from a new address: Admin \"root\" "
                "signed in from a new address: 192.0.2.7."}));

  f.notices.clear();
  // The address is known by now, so the second sign-in sends nothing; without next it leads to the
  // dashboard.
  EXPECT_EQ(f.post("username=root&password=rootpw").Sent.Get("Location"), "/app/dashboard");
  EXPECT_TRUE(f.notices.empty());
  auto ips = state::Load<loginIPs>(*f.store, "loginips", "root");
  ASSERT_TRUE(ips);
  // Two sign-ins from one address leave one entry, so repeats do not push other addresses out of
  // the list.
  EXPECT_EQ(ips->IPs, std::vector<std::string>{"192.0.2.7"});
}

TEST(Login, AccountUserNeedsAnAccountRecord) {
  Flow f;
  LogCapture log;
  Recorder refused = f.post("username=bob&password=bob+pw+");
  EXPECT_EQ(refused.Code, 403);
  EXPECT_EQ(f.lastPage().Flash, "This account has no panel access.");
  EXPECT_NE(log.text().find("auth: \"bob\" authenticated but is not a panel user"),
            std::string::npos);
  // The password was right, so the refusal is not counted as a failed sign-in and can't lead to a
  // captcha or a wait.
  EXPECT_EQ(f.login->loginFailCount("192.0.2.7"), 0);

  f.addAccount("bob");
  Recorder ok = f.post("username=bob&password=bob+pw+");
  EXPECT_EQ(ok.Code, 303);
  EXPECT_EQ(f.notices.size(), 1u);  // the personal notice only: bob is no administrator
}

TEST(Login, FailuresAreRefusedLoggedAndCounted) {
  Flow f;
  LogCapture log;
  Recorder w = f.post("username=root&password=guess%21&next=/app/sites");
  EXPECT_EQ(w.Code, 401);
  EXPECT_EQ(w.Sent.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(f.lastPage().Flash, "Invalid username or password.");
  EXPECT_EQ(f.view("Next"), "/app/sites");
  EXPECT_NE(log.text().find("auth: failed login for \"root\" from 192.0.2.7:5555"),
            std::string::npos);
  EXPECT_EQ(log.text().find("guess"), std::string::npos);

  // Two plus signs decode to a blank name. It is refused without asking PAM but counted all the
  // same, which makes two failures from one PAM call.
  Recorder blank = f.post("username=++&password=x");
  EXPECT_EQ(blank.Code, 401);
  EXPECT_EQ(f.pamCalls.size(), 1u);  // the blank name never reached PAM
  EXPECT_EQ(f.login->loginFailCount("192.0.2.7"), 2);
  // Failures are kept by address, so a neighbouring one starts at zero.
  EXPECT_EQ(f.login->loginFailCount("192.0.2.8"), 0);
}

TEST(Login, FifthFailureInAWindowAlertsOnce) {
  Flow f;
  // The fifth failure, at i == 4, has an empty name, which the alert shows as "(blank)". The sixth
  // adds to the count but sends no second alert.
  for (int i = 0; i < 6; ++i) f.login->onLoginFailed(i == 4 ? "" : "mallory", "203.0.113.5");
  EXPECT_EQ(f.notices, std::vector<std::string>{
                           "admins admin_security error Repeated failed sign-ins: 5 failed sign-in "
                           "attempts from 203.0.113.5 in a short window (last username tried: "
                           "\"(blank)\")."});
  EXPECT_EQ(f.login->loginFailCount("203.0.113.5"), 6);

  // One second past the ten-minute window the old failures no longer count, and the next one
  // starts again at 1.
  f.now += 10min + 1s;
  EXPECT_EQ(f.login->loginFailCount("203.0.113.5"), 0);
  f.login->onLoginFailed("mallory", "203.0.113.5");
  EXPECT_EQ(f.login->loginFailCount("203.0.113.5"), 1);

  f.login->onLoginFailed("mallory", "");  // an unknown address records nothing
  EXPECT_EQ(f.login->loginFailCount(""), 0);
}

TEST(Login, CaptchaEnabledAfterThreeFailures) {
  Flow f("enabled");
  f.post("username=root&password=a");
  f.post("username=root&password=b");
  Recorder third = f.post("username=root&password=c");
  EXPECT_EQ(third.Code, 401);
  EXPECT_EQ(f.view("Captcha"), "false");  // counted after the page was drawn

  // Three failures are on record by now, so the captcha is asked for before the password is looked
  // at. Even the right password gets 400, PAM keeps its three calls and the count stays at 3.
  Recorder fourth = f.post("username=root&password=rootpw");
  EXPECT_EQ(fourth.Code, 400);
  EXPECT_EQ(f.lastPage().Flash, "Please complete the verification and try again.");
  EXPECT_EQ(f.view("Captcha"), "true");
  EXPECT_EQ(f.pamCalls.size(), 3u);
  EXPECT_EQ(f.login->loginFailCount("192.0.2.7"), 3);

  // One solved captcha is good for one sign-in: the second post with the same answer is refused
  // although its signature has not changed.
  std::string solved = f.solvedCaptcha();
  EXPECT_EQ(f.post("username=root&password=rootpw&captcha=" + solved).Code, 303);
  EXPECT_EQ(f.post("username=root&password=rootpw&captcha=" + solved).Code, 400);  // used up
  // The captcha is asked for by address; one without failures signs in straight away.
  EXPECT_EQ(f.post("username=root&password=rootpw", "192.0.2.99:1").Code, 303);
}

TEST(Login, CaptchaRequiredForEveryAttempt) {
  Flow f("required");
  // In this mode no earlier failure is needed: the very first try without an answer is refused
  // before PAM.
  EXPECT_EQ(f.post("username=root&password=rootpw").Code, 400);
  EXPECT_TRUE(f.pamCalls.empty());
  EXPECT_EQ(f.post("username=root&password=rootpw&captcha=" + f.solvedCaptcha()).Code, 303);
}

TEST(Login, TwoFactorStepFinishesTheSignIn) {
  Flow f;
  f.twoFAUsers.insert("root");
  LogCapture log;
  Recorder w = f.post("username=root&password=rootpw&next=/app/dns");
  EXPECT_EQ(w.Code, 200);
  // A right password alone gives no session. The page carries a signed pending token instead, and
  // only the code step turns that into a cookie.
  EXPECT_FALSE(w.Sent.Has("Set-Cookie"));
  EXPECT_EQ(f.view("TwoFAStep"), "true");
  EXPECT_EQ(f.view("Next"), "/app/dns");
  std::string pending = f.view("Pending");
  EXPECT_TRUE(f.sessions.VerifyPending2FA(pending).Valid);

  // The same token serves several tries; a wrong code redraws the form with it, so the user need
  // not enter the password again.
  std::string form = "pending=" + httpd::QueryEscape(pending) + "&next=/app/dns&code=";
  Recorder wrong = f.post(form + "654321", "192.0.2.7:5555", "/login/2fa");
  EXPECT_EQ(wrong.Code, 401);
  EXPECT_EQ(f.lastPage().Flash, "That code is incorrect. Try again.");
  EXPECT_EQ(f.view("Pending"), pending);
  // A wrong code counts against the address just as a wrong password does.
  EXPECT_EQ(f.login->loginFailCount("192.0.2.7"), 1);
  EXPECT_NE(log.text().find("auth: failed 2FA for \"root\" from 192.0.2.7:5555"),
            std::string::npos);
  EXPECT_EQ(log.text().find("654321"), std::string::npos);

  // A code of one blank is refused like a wrong one, and the token still works afterwards.
  Recorder blank = f.post(form + "+", "192.0.2.7:5555", "/login/2fa");
  EXPECT_EQ(blank.Code, 401);

  Recorder right = f.post(form + "+123456+", "192.0.2.7:5555", "/login/2fa");
  EXPECT_EQ(right.Code, 303);
  EXPECT_EQ(right.Sent.Get("Location"), "/app/dns");
  EXPECT_TRUE(right.Sent.Has("Set-Cookie"));

  // One second beyond the token's five minutes. Even the right code is refused now, and the page
  // goes back to the password step.
  f.now += 5min + 1s;
  Recorder late = f.post(form + "123456", "192.0.2.7:5555", "/login/2fa");
  EXPECT_EQ(late.Code, 401);
  EXPECT_EQ(f.lastPage().Flash, "Your sign-in timed out. Please start again.");
  EXPECT_EQ(f.view("TwoFAStep"), "false");
  EXPECT_EQ(f.login->loginFailCount("192.0.2.7"), 2);

  Recorder get;
  // Opening the code step's address directly has no pending token to work with, so it leads back
  // to the sign-in form.
  f.login->handleLogin2FA(get, *Flow::request("GET", "/login/2fa"));
  EXPECT_EQ(get.Code, 303);
  EXPECT_EQ(get.Sent.Get("Location"), "/login");
}

TEST(Login, RecoveryCodeWorksOnceUnderConcurrentSignIns) {
  Flow f;
  // A record-backed check as the two-factor store does it: load, match, remove, save.
  std::set<std::string> codes = {"abcde-fghjk"};
  std::atomic<int> inside = 0, overlaps = 0, accepted = 0;
  // Only what verify2FACode needs is set; no page is rendered and no password checked here.
  LoginDeps d;
  d.cfg = &f.cfgStore;
  d.sessions = &f.sessions;
  d.store = f.store.get();
  d.checkTwoFACode = [&](std::string_view, std::string_view code) {
    // fetch_add returns the value before adding, so anything but 0 means another thread is inside
    // the check at the same moment.
    if (inside.fetch_add(1) != 0) overlaps++;
    // Works on a copy and writes it back after a yield. If two threads ran this together, both
    // could find the code in their copies and be accepted. The set has no lock of its own, so
    // verify2FACode must let in one caller at a time.
    std::set<std::string> loaded = codes;
    bool found = loaded.erase(std::string(code)) > 0;
    std::this_thread::yield();
    codes = loaded;
    inside--;
    return found;
  };
  LoginFlow login(std::move(d));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (login.verify2FACode("root", " abcde-fghjk ")) accepted++;
    });
  for (auto& t : threads) t.join();
  // Of eight threads with the same code one wins. The blanks around it are trimmed by
  // verify2FACode, as the set lookup needs the exact text.
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(overlaps, 0);
}

TEST(Login, SignOutTakesOnlyThePanelsOwnForm) {
  Flow f;
  Recorder set;
  f.sessions.Create(set, "root", "admin");
  std::string cookie = set.Header().Get("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  auto withCookie = [&](std::string method, std::string body) {
    auto r = Flow::request(std::move(method), "/logout", std::move(body), "192.0.2.7:1",
                           {"Cookie: " + cookie});
    return r;
  };
  // The token is asked for with the session's cookie on the request, and each case below sends
  // that same cookie, so a 403 comes from the form's token and not from a lost session.
  std::string csrf = f.sessions.CSRFToken(*withCookie("GET", ""));
  struct Case {
    const char* name;
    std::string method, body;
    int code;
    bool ended;
  } cases[] = {
      {"a link or an image", "GET", "", 405, false},
      {"a cross-site form", "POST", "x=1", 403, false},
      {"a wrong token", "POST", "csrf=" + csrf + "x", 403, false},
      {"the panel's own form", "POST", "csrf=" + httpd::QueryEscape(csrf), 303, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Recorder w;
    f.login->handleLogout(w, *withCookie(tc.method, tc.body));
    EXPECT_EQ(w.Code, tc.code);
    // The session has ended only when the reply clears the cookie. Comparing with tc.ended also
    // proves that a refused request leaves it in place.
    EXPECT_EQ(w.Sent.Get("Set-Cookie").find("panel_session=; Path=/; Max-Age=0") !=
                  std::string::npos,
              tc.ended);
    if (tc.ended) {
      EXPECT_EQ(w.Sent.Get("Location"), "/login");
    }
  }
  // Without a live session there is nothing to protect: the cookie is dropped all the same.
  Recorder stale;
  f.login->handleLogout(stale, *Flow::request("POST", "/logout", "x=1"));
  EXPECT_EQ(stale.Code, 303);
  EXPECT_NE(stale.Sent.Get("Set-Cookie").find("Max-Age=0"), std::string::npos);
}

TEST(Login, RepeatedFailuresAreThrottledByLoginAndAddressAndByAddress) {
  Flow f;  // the captcha is off: the throttle holds all the same
  // Uses up the free failures: each is answered at once with 401, and the last one starts a wait
  // of one second.
  for (int i = 0; i < kFreeSignInFailures; ++i)
    EXPECT_EQ(f.post("username=root&password=guess", "192.0.2.7:1").Code, 401);
  size_t pamCalls = f.pamCalls.size();
  struct Case {
    const char* name;
    const char* form;
    const char* remote;
  } refused[] = {
      {"right password, same login and address", "username=root&password=rootpw", "192.0.2.7:1"},
      {"another login from the same address", "username=ops&password=x", "192.0.2.7:2"},
  };
  // The clock stands still, so the wait is still running. The second case uses another login,
  // which shows that the address itself is held back and not just the pair of login and address.
  for (const Case& tc : refused) {
    SCOPED_TRACE(tc.name);
    Recorder w = f.post(tc.form, tc.remote);
    EXPECT_EQ(w.Code, 429);
    EXPECT_EQ(w.Sent.Get("Retry-After"), "1");
    EXPECT_EQ(f.lastPage().Flash, "Too many failed sign-ins. Try again in 1 second.");
  }
  EXPECT_EQ(f.pamCalls.size(), pamCalls) << "a refused try never reaches PAM";
  // One address's guesses hold back no other.
  EXPECT_EQ(f.post("username=root&password=rootpw", "198.51.100.9:1").Code, 303);

  // The waits double. The one-second wait is over, so one more guess is answered, and that failure
  // starts a wait of two seconds, which holds back even the right password.
  f.now += 1s;
  EXPECT_EQ(f.post("username=root&password=guess", "192.0.2.7:1").Code, 401);
  EXPECT_EQ(f.post("username=root&password=rootpw", "192.0.2.7:1").Code, 429);
  f.now += 2s;
  EXPECT_EQ(f.post("username=root&password=rootpw", "192.0.2.7:1").Code, 303);
  // The success took back its own count only: the address's six failures still stand, so after
  // one more the next try waits again.
  EXPECT_EQ(f.post("username=root&password=guess", "192.0.2.7:1").Code, 401);
  Recorder braked = f.post("username=root&password=rootpw", "192.0.2.7:1");
  EXPECT_EQ(braked.Code, 429);
  // After the free failures the address waited 1 second, then 2 after its sixth failure; the
  // seventh makes it 4. Had the success cleared the address's count, this try would not have been
  // held back.
  EXPECT_EQ(braked.Sent.Get("Retry-After"), "4");
}

// 150 wrong guesses sent at once for one login from one address: each is counted before PAM is
// asked, so only the free ones get an answer.
TEST(Login, ParallelWrongGuessesGetOnlyTheFreeAnswers) {
  Flow f;
  std::atomic<int> pam = 0, alerts = 0;
  // Flow's own lambdas append to plain vectors, which threads may not share. This flow therefore
  // gets its own, which touch only atomics.
  LoginDeps d;
  d.cfg = &f.cfgStore;
  d.sessions = &f.sessions;
  d.store = f.store.get();
  d.captchaKey = Flow::kSecret;
  d.render = [](httpd::ResponseWriter& w, const web::Page&) { base::Ignore(w.Write("page")); };
  d.authenticate = [&](std::string_view, std::string_view, std::string_view) -> base::Result<void> {
    pam++;
    std::this_thread::sleep_for(2ms);  // PAM takes its time: the guesses overlap
    return base::Err("auth error");
  };
  d.notifyAdmins = [&](std::string_view, std::string_view, std::string_view, std::string_view) {
    alerts++;
  };
  // One instant for all: on a slow machine a real clock would let a later guess past its wait.
  d.now = [t = f.now] { return t; };
  LoginFlow login(std::move(d));
  std::atomic<bool> go = false;
  std::mutex mu;  // guards codes
  std::map<int, int> codes;
  std::vector<std::thread> threads;
  for (int i = 0; i < 150; ++i)
    threads.emplace_back([&, i] {
      auto r = Flow::request("POST", "/login", fmt::format("username=root&password=guess{}", i),
                             "192.0.2.7:5555");
      while (!go) std::this_thread::yield();
      Recorder w;
      login.handleLogin(w, *r);
      std::scoped_lock lock(mu);
      codes[w.Code]++;
    });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(pam, kFreeSignInFailures);
  // Exact counts, not limits: counting a guess only after PAM's answer would let many overlapping
  // ones through during the sleep.
  EXPECT_EQ(codes,
            (std::map<int, int>{{401, kFreeSignInFailures}, {429, 150 - kFreeSignInFailures}}));
  EXPECT_EQ(alerts, 1);
}

// The attack that kept root out: one address guessing on and on. It holds that address back and
// never the owner elsewhere. Guesses from many addresses slow the guessing at root, and still
// the owner signs in, from a new address or a known one.
TEST(Login, RightPasswordSignsInFromAnotherAddressDuringAGuessingAttack) {
  Flow f;
  int answered = 0;
  // The clock moves one second per guess, so the loop covers 80 seconds and some guesses fall
  // inside a wait.
  for (int i = 0; i < 80; ++i, f.now += 1s) {
    if (f.post(fmt::format("username=root&password=guess{}", i), "192.0.2.7:1").Code == 401)
      answered++;
  }
  // The six answers beyond the free ones fit doubling waits: 1 + 2 + 4 + 8 + 16 + 32 is 63
  // seconds, and a further wait of 64 would run past the end of the loop.
  EXPECT_LE(answered, kFreeSignInFailures + 6);
  EXPECT_EQ(f.post("username=root&password=guess", "192.0.2.7:1").Code, 429);
  EXPECT_EQ(f.post("username=root&password=rootpw", "192.0.2.8:1").Code, 303);

  // Now from many addresses, each within its own free guesses: root is under attack.
  for (int a = 0; a < 30; ++a) {
    for (int i = 0; i < kFreshAddressFailures; ++i) {
      // Each address stays within what a fresh one may try, so all get 401. Root's own count,
      // however, grows with every guess from the 30 addresses.
      EXPECT_EQ(f.post("username=root&password=guess", fmt::format("203.0.113.{}:1", a)).Code, 401);
    }
  }
  EXPECT_EQ(f.post("username=root&password=guess", "203.0.113.5:1").Code, 429)
      << "an address that guessed wrong waits for the login";
  struct Case {
    const char* name;
    const char* remote;
  } owner[] = {
      {"from a new address", "198.51.100.20:1"},
      {"from the address it signed in from, after two typos", "192.0.2.8:1"},
  };
  for (const Case& tc : owner) {
    SCOPED_TRACE(tc.name);
    // Only the known address makes typos first. They are answered with 401, not 429, and the right
    // password then still gets in although root is being held back for others.
    if (std::string_view(tc.remote).starts_with("192.0.2.8")) {
      for (int i = 0; i < kFreshAddressFailures; ++i) {
        EXPECT_EQ(f.post("username=root&password=typo", tc.remote).Code, 401);
      }
    }
    EXPECT_EQ(f.post("username=root&password=rootpw", tc.remote).Code, 303);
  }
}

// A local process (every hosting account can start one) reaches the panel from loopback and can
// name any address it likes; only the configured front proxy names the client.
TEST(Login, ForwardedForFromLoopbackIsNotTheClient) {
  Flow f;
  // The peer is always loopback while the header names 10.0.0.n, so each call claims to be a
  // different client.
  auto post = [&](int n) {
    auto r = Flow::request("POST", "/login", "username=root&password=guess", "127.0.0.1:40000",
                           {fmt::format("X-Forwarded-For: 10.0.0.{}", n)});
    Recorder w;
    f.login->handleLogin(w, *r);
    return w.Code;
  };
  for (int i = 0; i < kFreeSignInFailures; ++i) EXPECT_EQ(post(i), 401);
  EXPECT_EQ(post(99), 429);
  EXPECT_EQ(f.login->loginFailCount("127.0.0.1"), kFreeSignInFailures);
  EXPECT_EQ(f.login->loginFailCount("10.0.0.1"), 0);

  ASSERT_TRUE(f.cfgStore.Update([](config::Config& c) { c.Panel.FrontProxy = "127.0.0.1"; }));
  EXPECT_EQ(post(100), 401) << "each client of the proxy counts for itself";
  EXPECT_EQ(f.login->loginFailCount("10.0.0.100"), 1);
}

TEST(Login, WrongCodesAreCountedPerLoginAcrossSignIns) {
  Flow f;
  f.twoFAUsers.insert("root");
  // Signs in with the right password and returns the start of a code form with the new pending
  // token; the caller appends the code.
  auto signIn = [&] {
    f.post("username=root&password=rootpw", "192.0.2.7:1");
    return "pending=" + httpd::QueryEscape(f.view("Pending")) + "&code=";
  };
  std::string form = signIn();
  // The fifth wrong code spends the token, so the page asks for a new sign-in.
  for (int i = 0; i < kMaxWrongCodes; ++i) f.post(form + "000000", "192.0.2.7:1", "/login/2fa");
  EXPECT_EQ(f.lastPage().Flash, kTooManyCodesMessage);

  // A fresh password sign-in brings a fresh token, not fresh guesses: the login's wrong codes
  // go on counting.
  f.now += 1s;
  // The second that just passed ends the wait the five failures caused; without it the password
  // step would be refused as well.
  form = signIn();
  // The sixth wrong code for the login. It is still answered, but it starts a wait of two seconds,
  // in which the right code is refused too.
  EXPECT_EQ(f.post(form + "000000", "192.0.2.7:1", "/login/2fa").Code, 401);
  Recorder braked = f.post(form + "123456", "192.0.2.7:1", "/login/2fa");
  EXPECT_EQ(braked.Code, 429);
  EXPECT_EQ(braked.Sent.Get("Retry-After"), "2");
  EXPECT_EQ(f.lastPage().Flash, "Too many incorrect codes. Try again in 2 seconds.");
  // A wait does not spend the token: the code form stays up, and the same token works once the two
  // seconds are over.
  EXPECT_EQ(f.view("TwoFAStep"), "true");
  f.now += 2s;
  EXPECT_EQ(f.post(form + "123456", "192.0.2.7:1", "/login/2fa").Code, 303);
  // The right code cleared the login's count.
  f.now += 1s;
  form = signIn();
  // A wrong code and then the right one without any time between them. With the earlier count
  // still standing, the second would have been held back.
  EXPECT_EQ(f.post(form + "000000", "192.0.2.7:1", "/login/2fa").Code, 401);
  EXPECT_EQ(f.post(form + "123456", "192.0.2.7:1", "/login/2fa").Code, 303);
}

// Wrong codes are counted by the token's exact text, so a second spelling that verified would have
// a count of its own. A line feed, a carriage return or extra padding must therefore make the
// token invalid.
TEST(Login, OtherSpellingsOfAPendingTokenGetNoFreshTries) {
  Flow f;
  f.twoFAUsers.insert("root");
  f.post("username=root&password=rootpw");
  std::string pending = f.view("Pending");
  EXPECT_EQ(f.sessions.VerifyPending2FA(pending).Token, pending);
  for (std::string other : {pending.substr(0, 10) + "\n" + pending.substr(10),
                            pending.substr(0, 10) + "\r" + pending.substr(10), pending + "="}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(f.sessions.VerifyPending2FA(other).Valid);
    // Sends the right code, so the refusal can only be due to the token.
    f.post("pending=" + httpd::QueryEscape(other) + "&code=123456", "192.0.2.7:5555",
           "/login/2fa");
    EXPECT_EQ(f.lastPage().Flash, "Your sign-in timed out. Please start again.");
  }
}

TEST(Login, SignInFormsAreSmallAndTheirNamesLoggedShort) {
  Flow f;
  LogCapture log;
  // The name alone fills the limit, so with the field names the body is certain to exceed it.
  std::string huge = "username=" + std::string(kMaxSignInBody, 'a') + "&password=x";
  for (std::string_view path : {"/login", "/login/2fa"}) {
    SCOPED_TRACE(path);
    Recorder w = f.post(huge, "192.0.2.7:5555", path);
    EXPECT_EQ(w.Code, 413);
    EXPECT_EQ(w.Body, "The sign-in form is too large.\n");
    // A body that claims no length is cut off as it is read.
    auto r = Flow::request("POST", path, huge);
    // Without a stated length the handler can't refuse by the header and has to stop while
    // reading. Both ways must end in 413 before PAM is asked.
    r->ContentLength = -1;
    Recorder chunked;
    if (path == "/login") f.login->handleLogin(chunked, *r);
    else f.login->handleLogin2FA(chunked, *r);
    EXPECT_EQ(chunked.Code, 413);
  }
  EXPECT_TRUE(f.pamCalls.empty());

  // A body of about 4000 bytes is accepted, but the log keeps only the first 64 characters of the
  // name and an ellipsis, so a long name can't fill the log.
  Recorder w = f.post("username=" + std::string(4000, 'b') + "&password=x");
  EXPECT_EQ(w.Code, 401);
  std::string text = log.text();
  EXPECT_NE(text.find("auth: failed login for \"" + std::string(64, 'b') + "\"\u2026 from"),
            std::string::npos)
      << text;
  EXPECT_LT(text.size(), 300u);
}

// Origin must match the Host header, port included and letter case ignored; Sec-Fetch-Site must
// say same-origin. A request with neither header is let through, as scripts send none.
TEST(Login, RefusesSignInFormsFromOtherSites) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int code;
  } cases[] = {
      {"a script sends neither header", {}, 303},
      {"the panel's own page", {"Origin: https://panel.example:8443"}, 303},
      {"host compared without case", {"Origin: https://PANEL.example:8443"}, 303},
      {"another site", {"Origin: https://evil.example"}, 403},
      {"another port", {"Origin: https://panel.example:9443"}, 403},
      {"an opaque origin", {"Origin: null"}, 403},
      {"fetch metadata, cross-site", {"Sec-Fetch-Site: cross-site"}, 403},
      {"fetch metadata, same site", {"Sec-Fetch-Site: same-site"}, 403},
      {"fetch metadata, same origin", {"Sec-Fetch-Site: same-origin"}, 303},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new flow per case, so that pamCalls and the pages hold only this request's traces.
    Flow f;
    auto r = Flow::request("POST", "/login", "username=root&password=rootpw");
    r->Host = "panel.example:8443";
    for (const std::string& h : tc.headers) {
      size_t colon = h.find(':');
      r->Header.Add(h.substr(0, colon), h.substr(colon + 2));
    }
    Recorder w;
    f.login->handleLogin(w, *r);
    EXPECT_EQ(w.Code, tc.code);
    if (tc.code == 403) {
      EXPECT_FALSE(w.Sent.Has("Set-Cookie"));
      // The right password was in the form, yet PAM was not asked: the origin is checked first.
      EXPECT_TRUE(f.pamCalls.empty());
      EXPECT_EQ(f.lastPage().Flash,
                "This sign-in did not come from the panel's own page. Open the sign-in page "
                "and try again.");
    }
  }
}

TEST(Login, RemembersTheLast25Addresses) {
  Flow f;
  // Each call both asks and records: an address is new the first time and is then added to the end
  // of the list.
  for (int i = 0; i < 30; ++i)
    EXPECT_FALSE(f.login->seenLoginIP("bob", fmt::format("10.0.0.{}", i)));
  EXPECT_TRUE(f.login->seenLoginIP("bob", "10.0.0.29"));
  EXPECT_FALSE(f.login->seenLoginIP("bob", "10.0.0.0"));  // forgotten, so new again
  auto ips = state::Load<loginIPs>(*f.store, "loginips", "bob");
  ASSERT_TRUE(ips);
  ASSERT_EQ(ips->IPs.size(), 25u);
  EXPECT_EQ(ips->IPs.front(), "10.0.0.6");
  EXPECT_EQ(ips->IPs.back(), "10.0.0.0");
}

// The whole road with the real PAM stack, for a throw-away user in a private mount namespace.
TEST(Login, SignsInThroughPAM) {
  // Adding a user and a PAM service writes below /etc, which must stay inside the sandbox.
  system::testing::InSandbox([] {
    ASSERT_EQ(std::system("useradd -M -s /usr/sbin/nologin a1login && "
                          "echo 'a1login:Corr3ct horse' | chpasswd"),
              0);
    // The file name is the service name handed to Flow below. With nodelay, pam_unix does not
    // pause after the wrong password.
    system::testing::WriteFile("/etc/pam.d/a1login",
                               "auth required pam_unix.so nodelay\n"
                               "account required pam_unix.so\n");
    Flow f("", "a1login");
    // PAM knows the user, but the panel also wants an account record, as for any login that is no
    // administrator.
    f.addAccount("a1login");
    // One letter short, to show that the real stack compares the password; this is the one failure
    // counted at the end.
    EXPECT_EQ(f.post("username=a1login&password=Corr3ct+hors").Code, 401);
    Recorder w = f.post("username=a1login&password=Corr3ct+horse");
    EXPECT_EQ(w.Code, 303);
    EXPECT_EQ(w.Sent.Get("Location"), "/app/dashboard");
    EXPECT_TRUE(w.Sent.Has("Set-Cookie"));
    // The later success leaves the address's failure on record.
    EXPECT_EQ(f.login->loginFailCount("192.0.2.7"), 1);
  });
}

}  // namespace
}  // namespace panel::server
