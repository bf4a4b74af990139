#include "internal/auth/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/httpd/test_server.h"
#include "internal/state/state.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/testkit/regex.h"

namespace panel::auth {
namespace {

using testkit::Regex;

using std::chrono::system_clock;
using namespace std::chrono_literals;

const std::string kSecret(32, 'k');
// 2026-01-01T00:00:00Z, a whole second.
const system_clock::time_point kStart{std::chrono::seconds(1767225600)};

std::string b64(std::string_view s) {
  return base::Base64Encode(s, base::Base64Alphabet::kURL, base::Padding::kNone);
}

// A token signed the way the panel signs, for forging variants of it.
std::string tokenFor(std::string_view payload, std::string_view secret = kSecret) {
  return b64(payload) + "." + b64(base::HMACSHA256(secret, payload));
}

// The payload of a signed token.
std::string payloadOf(std::string_view token) {
  return *base::Base64Decode(token.substr(0, token.find('.')), base::Base64Alphabet::kURL,
                             base::Padding::kNone);
}

constexpr std::string_view kNonce = "|0123456789abcdef0123456789abcdef";

std::unique_ptr<httpd::Request> withCookie(std::string_view value) {
  std::string header = "Cookie: panel_session=" + std::string(value);
  return httpd::httptest::NewRequest("GET", "/app/dashboard", {header});
}

// The value of the panel_session cookie that a response sets.
std::string cookieValue(const httpd::httptest::Recorder& w) {
  std::string c = w.Sent.Get("Set-Cookie");
  size_t eq = c.find('='), semi = c.find(';');
  return c.substr(eq + 1, semi - eq - 1);
}

struct Clocked {
  system_clock::time_point t = kStart;
  Manager m{kSecret, true, [this] { return t; }};
};

TEST(Session, CreateSetsSignedCookieThatReadsBack) {
  Clocked c;
  httpd::httptest::Recorder w;
  Session s = c.m.Create(w, "alice", "user");
  w.WriteHeader(200);
  EXPECT_EQ(s.Expires, kStart + 12h);

  std::string header = w.Sent.Get("Set-Cookie");
  std::string token = cookieValue(w);
  EXPECT_EQ(header, "panel_session=" + token +
                        "; Path=/; Expires=Thu, 01 Jan 2026 12:00:00 GMT; HttpOnly; Secure;"
                        " SameSite=Lax");
  std::string payload = payloadOf(token);
  EXPECT_TRUE(Regex(R"(alice\|user\|1767268800\|0\|[0-9a-f]{32})").Matches(payload)) << payload;
  EXPECT_EQ(token, tokenFor(payload));

  auto got = c.m.FromRequest(*withCookie(cookieValue(w)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->User, "alice");
  EXPECT_EQ(got->Role, "user");
  EXPECT_FALSE(got->IsAdmin());
  EXPECT_EQ(got->Expires, kStart + 12h);
}

TEST(Session, RefusesForgedOrMalformedCookies) {
  Clocked c;
  const std::string good = tokenFor("root|admin|1767268800|0" + std::string(kNonce));
  std::string mac = good.substr(good.find('.') + 1);
  struct Case {
    const char* name;
    std::string value;
  } cases[] = {
      {"other secret",
       tokenFor("root|admin|1767268800|0" + std::string(kNonce), std::string(32, 'x'))},
      {"changed payload", b64("root|admin|1767268801|0" + std::string(kNonce)) + "." + mac},
      {"padding characters", good + "="},
      {"line feed in the signature",
       good.substr(0, good.size() - 4) + "\n" + good.substr(good.size() - 4)},
      {"no dot", b64("root|admin|1767268800|0" + std::string(kNonce))},
      {"empty", ""},
      {"pending token", tokenFor("2fa|root|admin|1767268800")},
      {"cookie of the former three-field form", tokenFor("root|admin|1767268800")},
      {"expiry not a number", tokenFor("root|admin|soon|0" + std::string(kNonce))},
      {"generation not a number", tokenFor("root|admin|1767268800|x" + std::string(kNonce))},
      {"later generation", tokenFor("root|admin|1767268800|1" + std::string(kNonce))},
  };
  ASSERT_TRUE(c.m.FromRequest(*withCookie(good)));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_FALSE(c.m.FromRequest(*withCookie(tc.value)));
  }
  EXPECT_FALSE(c.m.FromRequest(*httpd::httptest::NewRequest("GET", "/")));
}

TEST(Session, ExpiresOnceItsSecondHasPassed) {
  Clocked c;
  std::string token = tokenFor("alice|user|1767225700|0" + std::string(kNonce));
  c.t = kStart + 100s;
  EXPECT_TRUE(c.m.FromRequest(*withCookie(token)));
  c.t = kStart + 100s + 1ms;
  EXPECT_FALSE(c.m.FromRequest(*withCookie(token)));
}

TEST(Session, TwoSignInsInOneSecondGetDifferentCookiesAndCSRFTokens) {
  Clocked c;
  httpd::httptest::Recorder a, b;
  c.m.Create(a, "alice", "user");
  c.m.Create(b, "alice", "user");
  a.WriteHeader(200);
  b.WriteHeader(200);
  EXPECT_NE(cookieValue(a), cookieValue(b));
  EXPECT_NE(c.m.CSRFToken(*withCookie(cookieValue(a))), c.m.CSRFToken(*withCookie(cookieValue(b))));
}

// A session ends on the server: sign-out or an advance of the login's generation (password
// change, lost rights) refuses every copy of its cookie, across a restart too.
TEST(Session, AdvancedGenerationEndsEveryCopyOfTheLoginsSessions) {
  base::TempDir dir("auth-generations");
  auto store = *state::Store::Open(dir.path());
  system_clock::time_point t = kStart;
  auto cookieFor = [&](const Manager& m, std::string_view user) {
    httpd::httptest::Recorder w;
    m.Create(w, user, "user");
    w.WriteHeader(200);
    return cookieValue(w);
  };
  {
    Generations gens(*store);
    Manager m(
        kSecret, true, [&] { return t; }, &gens);
    std::string alice1 = cookieFor(m, "alice"), alice2 = cookieFor(m, "alice");
    std::string bob = cookieFor(m, "bob");
    ASSERT_TRUE(m.FromRequest(*withCookie(alice1)));

    httpd::httptest::Recorder out;
    m.Destroy(out, *withCookie(alice1));  // sign-out from one browser
    EXPECT_FALSE(m.FromRequest(*withCookie(alice1)));
    EXPECT_FALSE(m.FromRequest(*withCookie(alice2)));
    EXPECT_TRUE(m.FromRequest(*withCookie(bob)));

    std::string alice3 = cookieFor(m, "alice");
    EXPECT_TRUE(m.FromRequest(*withCookie(alice3)));
    ASSERT_TRUE(gens.Advance("bob"));  // e.g. the password was changed
    EXPECT_FALSE(m.FromRequest(*withCookie(bob)));

    // A forged or stale cookie signs nobody out.
    httpd::httptest::Recorder forged;
    m.Destroy(forged, *withCookie(alice1));
    EXPECT_TRUE(m.FromRequest(*withCookie(alice3)));
    Generations restarted(*store);
    Manager after(
        kSecret, true, [&] { return t; }, &restarted);
    EXPECT_FALSE(after.FromRequest(*withCookie(alice1)));
    EXPECT_FALSE(after.FromRequest(*withCookie(bob)));
    EXPECT_TRUE(after.FromRequest(*withCookie(alice3)));
  }
  // An unreadable generation record refuses the login's sessions instead of reviving old ones.
  ASSERT_TRUE(store->SaveText("sessions", "carol", "generation = 'x\n"));
  Generations gens(*store);
  Manager m(
      kSecret, true, [&] { return t; }, &gens);
  EXPECT_FALSE(m.FromRequest(*withCookie(cookieFor(m, "carol"))));
}

// A password changed outside the panel ends the login's sessions: chpasswd, as an administrator
// runs it on the host, changes the shadow entry that the login's generation follows. Inside a
// private mount namespace over a copy of /etc, with a throw-away user.
TEST(Session, PasswordChangedOutsideThePanelEndsTheSessions) {
  system::testing::InSandbox([] {
    auto sh = [](const std::string& line) { ASSERT_EQ(std::system(line.c_str()), 0) << line; };
    sh("useradd -M -s /usr/sbin/nologin a1sess && echo 'a1sess:First pass1' | chpasswd");
    base::TempDir dir("auth-shadow-sessions");
    auto store = *state::Store::Open(dir.path());
    auto cookieFor = [](const Manager& m, std::string_view user) {
      httpd::httptest::Recorder w;
      m.Create(w, user, "user");
      w.WriteHeader(200);
      return cookieValue(w);
    };
    auto live = [](const Manager& m, const std::string& cookie) {
      return m.FromRequest(*withCookie(cookie)).has_value();
    };
    std::string third;
    {
      Generations gens(*store, std::make_unique<ShadowStamps>(kSecret));
      Manager m(kSecret, true, {}, &gens);
      std::string before = cookieFor(m, "a1sess"), root = cookieFor(m, "root");
      ASSERT_TRUE(live(m, before));
      sh("echo 'a1sess:Second pass2' | chpasswd");
      EXPECT_FALSE(live(m, before));
      EXPECT_TRUE(live(m, root)) << "another login's sessions live on";
      std::string after = cookieFor(m, "a1sess");
      EXPECT_TRUE(live(m, after));

      // Locked and unlocked again, the hash is the one before: what ended stays ended.
      sh("usermod -L a1sess");
      EXPECT_FALSE(live(m, after));
      sh("usermod -U a1sess");
      EXPECT_FALSE(live(m, after));
      third = cookieFor(m, "a1sess");
      EXPECT_TRUE(live(m, third));
    }
    // Changed while the panel was stopped: the next start still ends the old sessions.
    sh("echo 'a1sess:Third pass3' | chpasswd");
    Generations restarted(*store, std::make_unique<ShadowStamps>(kSecret));
    Manager m(kSecret, true, {}, &restarted);
    EXPECT_FALSE(live(m, third));
    EXPECT_TRUE(live(m, cookieFor(m, "a1sess")));
  });
}

TEST(Session, DestroyExpiresTheCookie) {
  Clocked c;
  httpd::httptest::Recorder w;
  c.m.Destroy(w, *withCookie("x"));
  w.WriteHeader(200);
  EXPECT_EQ(w.Sent.Get("Set-Cookie"), "panel_session=; Path=/; Max-Age=0; HttpOnly; Secure");
}

TEST(Pending2FA, CarriesUserAndRoleForFiveMinutes) {
  Clocked c;
  std::string token = c.m.Pending2FA("root", "admin");
  EXPECT_EQ(token, tokenFor("2fa|root|admin|1767225900"));

  c.t = kStart + 5min + 999ms;  // still within the expiry second
  Pending2FAResult p = c.m.VerifyPending2FA(token);
  EXPECT_TRUE(p.Valid);
  EXPECT_EQ(p.User, "root");
  EXPECT_EQ(p.Role, "admin");

  c.t = kStart + 5min + 1s;
  p = c.m.VerifyPending2FA(token);
  EXPECT_FALSE(p.Valid);
  EXPECT_EQ(p.User, "");
}

TEST(Pending2FA, RefusesSessionTokensAndForgeries) {
  Clocked c;
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"session token", tokenFor("root|admin|1767268800")},
      {"other label", tokenFor("2fb|root|admin|1767268800")},
      {"other secret", tokenFor("2fa|root|admin|1767268800", std::string(32, 'x'))},
      {"garbage", "not a token"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_FALSE(c.m.VerifyPending2FA(tc.token).Valid);
  }
}

TEST(CSRF, TokenIsBoundToTheSessionCookie) {
  Clocked c;
  auto r = withCookie("abc.def");
  std::string token = c.m.CSRFToken(*r);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token, c.m.CSRFToken(*withCookie("abc.def")));
  EXPECT_NE(token, c.m.CSRFToken(*withCookie("abc.deg")));
  EXPECT_NE(token, b64(base::HMACSHA256(kSecret, "abc.def")));  // domain-separated

  EXPECT_TRUE(c.m.ValidCSRF(*r, token));
  EXPECT_FALSE(c.m.ValidCSRF(*r, token.substr(1)));
  EXPECT_FALSE(c.m.ValidCSRF(*r, ""));
  EXPECT_FALSE(c.m.ValidCSRF(*withCookie("abc.deg"), token));

  auto empty = withCookie("");
  EXPECT_EQ(c.m.CSRFToken(*empty), "");
  EXPECT_FALSE(c.m.ValidCSRF(*empty, ""));
  EXPECT_FALSE(c.m.ValidCSRF(*httpd::httptest::NewRequest("POST", "/"), token));
}

// The token a session carries is kept from its first request on; kept, it must stay the token of
// that one cookie under that one secret, and go with the session.
TEST(CSRF, AKeptTokenStaysBoundToItsSession) {
  Clocked c;
  httpd::httptest::Recorder wa, wb;
  Session made = c.m.Create(wa, "alice", "user");
  c.m.Create(wb, "alice", "user");
  wa.WriteHeader(200);
  wb.WriteHeader(200);
  auto ra = withCookie(cookieValue(wa));
  auto rb = withCookie(cookieValue(wb));
  std::string tokenA = c.m.CSRFToken(*ra), tokenB = c.m.CSRFToken(*rb);
  EXPECT_EQ(made.CSRF, tokenA);
  // Twice, so that the second answer is the kept one.
  for (int i = 0; i < 2; i++) {
    auto a = c.m.FromRequest(*ra);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->CSRF, tokenA);
  }
  Session a = *c.m.FromRequest(*ra);
  Session b = *c.m.FromRequest(*rb);

  Manager rotated{std::string(32, 'r'), true, [&c] { return c.t; }};
  httpd::httptest::Recorder wr;
  Session underNewSecret = rotated.Create(wr, "alice", "user");
  wr.WriteHeader(200);
  Session byHand{.User = "alice", .Role = "user"};
  struct Case {
    const char* name;
    const Session& session;
    std::string token;
    bool valid;
  } cases[] = {
      {"its own token", a, tokenA, true},
      {"another session of the same login", a, tokenB, false},
      {"its token on the other session", b, tokenA, false},
      {"one byte changed", a, tokenA.substr(0, 42) + (tokenA[42] == 'A' ? "B" : "A"), false},
      {"cut short", a, tokenA.substr(0, 42), false},
      {"empty", a, "", false},
      {"a session made by hand carries none", byHand, "", false},
      {"its token under a changed secret", underNewSecret, tokenA, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Manager::ValidCSRF(tc.session, tc.token), tc.valid);
  }
  // A changed secret refuses the cookie and derives another token from it.
  EXPECT_FALSE(rotated.FromRequest(*ra));
  EXPECT_NE(rotated.CSRFToken(*ra), tokenA);

  // More sessions than are kept: every token is still its own cookie's.
  for (int i = 0; i < 5000; i++) {
    httpd::httptest::Recorder w;
    c.m.Create(w, "bob", "user");
    w.WriteHeader(200);
    auto s = c.m.FromRequest(*withCookie(cookieValue(w)));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->CSRF, c.m.CSRFToken(*withCookie(cookieValue(w))));
  }
  EXPECT_EQ(c.m.FromRequest(*ra)->CSRF, tokenA);

  // An expired session gives no token, kept or not, though its cookie still derives one.
  c.t += kSessionLifetime + 1s;
  EXPECT_FALSE(c.m.FromRequest(*ra));
  httpd::httptest::Recorder wn;
  Session fresh = c.m.Create(wn, "alice", "user");
  EXPECT_FALSE(Manager::ValidCSRF(fresh, tokenA));
}

}  // namespace
}  // namespace panel::auth
