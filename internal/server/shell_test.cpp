// The pieces of the shell as the application object connects them: the sign-in road asks the
// two-factor store, the profile page hands its two-factor actions to the two-factor code, and
// the session guard follows the two-factor policy. Requests go over HTTPS to a panel built by
// New; only the PAM check of the sign-in is replaced.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>

#include "internal/base/file.h"
#include "internal/server/access/login.h"
#include "internal/server/access/signin_throttle.h"
#include "internal/server/access/twofa_store.h"
#include "internal/server/server_test_fixture.h"
#include "internal/testkit/regex.h"
#include "internal/twofa/twofa.h"

namespace panel::server {
namespace {

using testkit::Regex;

using servertest::Panel;
using servertest::Reply;

// A panel whose sign-in accepts the password "pw" for every user. Its brake on password
// guessing counts by a clock that stands still until a test moves it.
class Shell : public ::testing::Test {
 protected:
  Shell() {
    LoginDeps d = loginDepsOf(*p.srv);
    d.authenticate = [](std::string_view, std::string_view, std::string_view password) {
      return password == "pw" ? base::Result<void>() : base::Result<void>(base::Err("auth"));
    };
    p.srv->login = std::make_unique<LoginFlow>(std::move(d));
    p.AddAccount("alice");
  }

  Reply post(const std::string& path, const std::string& form,
             std::vector<std::string> extra = {}) {
    extra.push_back("--data");
    extra.push_back(form);
    return p.Do("POST", path, extra);
  }

  // An enabled two-factor record for user; returns its secret.
  std::string enrol(const std::string& user) {
    twoFARecord rec;
    rec.Enabled = true;
    rec.Secret = twofa::GenerateSecret();
    EXPECT_TRUE(p.srv->twofa->save2FA(user, rec));
    return rec.Secret;
  }

  std::atomic<std::chrono::system_clock::rep> signInNow{
      std::chrono::system_clock::now().time_since_epoch().count()};
  Panel p{true, Options{.SignInClock = [this] {
            return std::chrono::system_clock::time_point(
                std::chrono::system_clock::duration(signInNow.load()));
          }}};

  void advanceSignInClock(std::chrono::system_clock::duration d) { signInNow += d.count(); }
};

std::string pendingOf(const std::string& page) {
  static const Regex re(R"re(name="pending" value="([^"]+)")re");
  testkit::Groups m = re.Search(page);
  return m.empty() ? "" : m[1];
}

TEST_F(Shell, SignInAsksAnEnrolledUserForTheCode) {
  std::string secret = enrol("alice");
  Reply first = post("/login", "username=alice&password=pw");
  EXPECT_EQ(first.status, 200);
  EXPECT_FALSE(first.header.Has("Set-Cookie"));
  std::string pending = pendingOf(first.body);
  ASSERT_FALSE(pending.empty()) << first.body;

  uint64_t step = static_cast<uint64_t>(::time(nullptr)) / 30;
  std::string stale = *twofa::code(secret, step - 100);
  Reply wrong = post("/login/2fa", "pending=" + pending + "&code=" + stale);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("That code is incorrect. Try again."), std::string::npos);

  Reply ok = post("/login/2fa", "pending=" + pending + "&code=" + *twofa::code(secret, step));
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.header.Get("Location"), "/app/dashboard");
  EXPECT_TRUE(ok.header.Has("Set-Cookie"));
}

TEST_F(Shell, FiveWrongCodesSpendThePendingSignIn) {
  std::string secret = enrol("alice");
  std::string pending = pendingOf(post("/login", "username=alice&password=pw").body);
  uint64_t step = static_cast<uint64_t>(::time(nullptr)) / 30;
  std::string stale = *twofa::code(secret, step - 100);
  for (int i = 1; i < kMaxWrongCodes; ++i)
    EXPECT_FALSE(
        pendingOf(post("/login/2fa", "pending=" + pending + "&code=" + stale).body).empty());
  Reply last = post("/login/2fa", "pending=" + pending + "&code=" + stale);
  EXPECT_NE(last.body.find("Too many incorrect codes. Please sign in again."), std::string::npos);
  Reply late = post("/login/2fa", "pending=" + pending + "&code=" + *twofa::code(secret, step));
  EXPECT_EQ(late.status, 401);
  EXPECT_FALSE(late.header.Has("Set-Cookie"));
}

TEST_F(Shell, AnUnreadableTwoFactorRecordRefusesTheSignIn) {
  std::string dir = p.dir / "state/twofa";
  ASSERT_TRUE(base::MkdirAll(dir, 0750));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/alice.toml", "enabled = [\n", 0600));
  Reply r = post("/login", "username=alice&password=pw");
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("Two-factor authentication for this account cannot be checked."),
            std::string::npos);
  EXPECT_FALSE(r.header.Has("Set-Cookie"));
}

TEST_F(Shell, TheProfilePageRunsTheTwoFactorActions) {
  std::string cookie = p.Cookie("root", "admin");
  Reply begun = post("/app/profile", "action=twofa-begin&tab=security&csrf=" + p.CSRF(cookie),
                     {"-H", "Cookie: " + cookie});
  EXPECT_EQ(begun.status, 200);
  EXPECT_NE(begun.body.find("Scan this QR code"), std::string::npos);
  // Attribute text escapes "+" as Go's templates do.
  EXPECT_NE(begun.body.find("<img src=\"data:image/svg&#43;xml;base64,"), std::string::npos);
  EXPECT_FALSE(p.srv->twofa->twoFAActive("root"));
}

TEST_F(Shell, ARequiredSecondFactorSendsAccountUsersToEnrol) {
  ASSERT_TRUE(p.srv->cfg.Update([](config::Config& c) { c.Security.TwoFA = "required"; }));
  std::vector<std::string> user = {"-H", "Cookie: " + p.Cookie("alice", "user")};
  Reply sites = p.Do("GET", "/app/sites", user);
  EXPECT_EQ(sites.status, 303);
  EXPECT_EQ(sites.header.Get("Location"), "/app/profile?tab=security");
  Reply profile = p.Do("GET", "/app/profile?tab=security", user);
  EXPECT_EQ(profile.status, 200);
  EXPECT_NE(profile.body.find("Two-factor authentication is required on this panel."),
            std::string::npos);
  EXPECT_EQ(p.Do("GET", "/app/sites", {"-H", "Cookie: " + p.Cookie("root", "admin")}).status, 200);
  enrol("alice");
  EXPECT_EQ(p.Do("GET", "/app/sites", user).status, 200);
}

// The profile's current password and the stack page's confirmation are guesses at the login's
// password like the sign-in's, counted with them by login and address: once the sign-in's free
// wrong guesses are spent, the re-checks from that address are held back too, before PAM.
TEST_F(Shell, PasswordReChecksCountWithTheSignIn) {
  std::string cookie = p.Cookie("root", "admin");
  auto wrongSignIn = [&] { EXPECT_EQ(post("/login", "username=root&password=wrong").status, 401); };
  for (int i = 0; i < kFreeSignInFailures; ++i) wrongSignIn();
  // Two more failures, each after its wait, leave a wait of four seconds for the checks below.
  advanceSignInClock(std::chrono::seconds(1));
  wrongSignIn();
  advanceSignInClock(std::chrono::seconds(2));
  wrongSignIn();

  std::vector<std::string> asRoot = {"-H", "Cookie: " + cookie, "-H", "X-Requested-With: fetch"};
  std::string csrf = "&csrf=" + p.CSRF(cookie);
  Reply profile =
      post("/app/profile",
           "action=password&tab=profile&current=pw&new=longer123&confirm=longer123" + csrf, asRoot);
  EXPECT_NE(profile.body.find("Too many wrong passwords. Try again in"), std::string::npos)
      << profile.body;
  Reply stack = post("/app/stack", "action=uninstall&module=web&admin_password=pw" + csrf, asRoot);
  EXPECT_NE(stack.body.find("Too many wrong passwords \u2014 nothing was changed."),
            std::string::npos)
      << stack.body;
}

}  // namespace
}  // namespace panel::server
