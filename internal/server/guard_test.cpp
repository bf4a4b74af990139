// The session guard over a panel built by New: a session ends on the server when its login signs
// out or loses its role, and forms with bytes that are not UTF-8 never reach a handler.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/job/logview.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;

Reply get(Panel& p, const std::string& cookie, const std::string& path = "/app/profile") {
  return p.Do("GET", path, {"-H", "Cookie: " + cookie});
}

TEST(Guard, SignOutEndsTheSessionForEveryCopyOfItsCookie) {
  Panel p;
  std::string cookie = p.Cookie("root", "admin");
  std::string other = p.Cookie("root", "admin");
  ASSERT_NE(cookie, other);
  ASSERT_NE(p.CSRF(cookie), p.CSRF(other));
  ASSERT_EQ(get(p, cookie).status, 200);

  Reply out =
      p.Do("POST", "/logout",
           {"-H", "Cookie: " + cookie, "--data", "csrf=" + httpd::QueryEscape(p.CSRF(cookie))});
  EXPECT_EQ(out.status, 303);
  // A copy kept by whoever had it, and every other session of the login, are over.
  for (const std::string& c : {cookie, other}) {
    Reply after = get(p, c);
    EXPECT_EQ(after.status, 303);
    EXPECT_EQ(after.header.Get("Location"), "/login");
  }
  EXPECT_EQ(get(p, p.Cookie("root", "admin")).status, 200) << "a new sign-in works";
}

TEST(Guard, ASessionEndsWhenItsRoleNoLongerHolds) {
  struct Case {
    const char* name;
    const char* user;
    const char* role;
    bool liveBefore;
    std::function<void(Panel&)> revoke;
  } cases[] = {
      {"administrator removed from admin_users", "root", "admin", true,
       [](Panel& p) {
         ASSERT_TRUE(p.srv->cfg.Update([](config::Config& c) { c.Auth.AdminUsers = {"ops"}; }));
       }},
      {"administrator without a system user", "nosuchadmin-q7", "admin", false,
       [](Panel& p) {
         ASSERT_TRUE(p.srv->cfg.Update(
             [](config::Config& c) { c.Auth.AdminUsers.push_back("nosuchadmin-q7"); }));
       }},
      {"account removed", "alice", "user", true,
       [](Panel& p) { ASSERT_TRUE(p.srv->store->Delete("accounts", "alice")); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Panel p;
    p.AddAccount("alice");
    std::string cookie = p.Cookie(tc.user, tc.role);
    if (tc.liveBefore) {
      ASSERT_EQ(get(p, cookie).status, 200);
    }
    tc.revoke(p);
    Reply r = get(p, cookie);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header.Get("Location"), "/login");
    EXPECT_NE(r.header.Get("Set-Cookie").find("Max-Age=0"), std::string::npos);
  }

  // Given back the right, the login signs in anew: the old session stays over.
  Panel p;
  std::string cookie = p.Cookie("root", "admin");
  ASSERT_TRUE(p.srv->cfg.Update([](config::Config& c) { c.Auth.AdminUsers = {"ops"}; }));
  EXPECT_EQ(get(p, cookie).status, 303);
  ASSERT_TRUE(p.srv->cfg.Update([](config::Config& c) { c.Auth.AdminUsers = {"root"}; }));
  EXPECT_EQ(get(p, cookie).status, 303);
}

TEST(Guard, RefusesFormsThatAreNotUTF8) {
  Panel p;
  std::string cookie = p.Cookie("root", "admin");
  std::string csrf = httpd::QueryEscape(p.CSRF(cookie));
  for (const char* form : {"language=%FF", "%C0%AF=x", "language=caf%C3"}) {
    SCOPED_TRACE(form);
    Reply r = p.Do("POST", "/app/profile",
                   {"-H", "Cookie: " + cookie, "--data", "csrf=" + csrf + "&" + form});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              "The form holds text that is not valid UTF-8. Check what was pasted into it and try "
              "again.\n");
  }
  Reply fine = p.Do("POST", "/app/profile",
                    {"-H", "Cookie: " + cookie, "--data", "csrf=" + csrf + "&x=caf%C3%A9"});
  EXPECT_EQ(fine.body.find("not valid UTF-8"), std::string::npos);

  // The same refusal for a multipart body, with the token in the body or in the header.
  std::string upload = p.tmp / "up.txt";
  { std::ofstream(upload) << "content\xff is not text and need not be"; }
  std::string token = p.CSRF(cookie);
  struct Case {
    const char* name;
    std::vector<std::string> form;
    bool refused;
  } cases[] = {
      {"value", {"-F", "language=caf\xC3"}, true},
      {"name", {"-F", "\xC0\xAF=x"}, true},
      {"file name", {"-F", "f=@" + upload + ";filename=caf\xC3.txt"}, true},
      {"file content", {"-F", "f=@" + upload, "-F", "x=caf\xC3\xA9"}, false},
  };
  for (const Case& c : cases) {
    for (bool inHeader : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (inHeader ? " token in header" : " token in body"));
      std::vector<std::string> args = {"-H", "Cookie: " + cookie};
      args.insert(args.end(),
                  inHeader ? std::initializer_list<std::string>{"-H", "X-CSRF-Token: " + token}
                           : std::initializer_list<std::string>{"-F", "csrf=" + token});
      args.insert(args.end(), c.form.begin(), c.form.end());
      Reply r = p.Do("POST", "/app/profile", args);
      EXPECT_EQ(r.status == 400 && r.body.find("not valid UTF-8") != std::string::npos, c.refused)
          << r.status << " " << r.body;
    }
  }
}

TEST(SecurityHeaders, OnEveryKindOfResponse) {
  Panel p;
  std::string cookie = p.Cookie("root", "admin");
  struct Case {
    const char* path;
    bool signedIn;
    int status;
  } cases[] = {
      {"/login", false, 200},         {"/app/profile", true, 200},   {"/app/profile", false, 303},
      {"/static/app.js", false, 200}, {"/no-such-page", false, 404},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    Reply r = tc.signedIn ? get(p, cookie, tc.path) : p.Do("GET", tc.path);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.header.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.header.Get("Referrer-Policy"), "same-origin");
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header.Get("Strict-Transport-Security"), "max-age=31536000");
    std::string csp = r.header.Get("Content-Security-Policy");
    for (const char* directive :
         {"default-src 'self'", "script-src 'self';", "style-src 'self';", "frame-ancestors 'none'",
          "object-src 'none'", "base-uri 'none'", "form-action 'self'"})
      EXPECT_NE(csp.find(directive), std::string::npos) << csp;
  }
}

TEST(Guard, JobLogLevelsFollowTheAccountsPlan) {
  Panel p;
  p.AddAccount("alice");
  EXPECT_EQ(job::jobLogLevelFor("alice"), "status");
  auto plan = p.srv->plans->Get("Default");
  ASSERT_TRUE(plan);
  plan->JobLogView = "raw";
  ASSERT_TRUE(p.srv->plans->Save(*plan));
  EXPECT_EQ(job::jobLogLevelFor("alice"), "raw");
  plan->JobLogView = "short";
  ASSERT_TRUE(p.srv->plans->Save(*plan));
  EXPECT_EQ(job::jobLogLevelFor("alice"), "short");
}

}  // namespace
}  // namespace panel::server
