// The session guard over a panel built by New: a session ends on the server when its login signs
// out or loses its role, and forms that do not parse or hold bytes that are not UTF-8 never
// reach a handler.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/job/logview.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/userprefs.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;

// Being a GET, the request passes checkCSRF without a token, so its answer depends on the session
// and its role: 200 while they hold, 303 to "/login" once they do not.
Reply get(Panel& p, const std::string& cookie, const std::string& path = "/app/profile") {
  return p.Do("GET", path, {"-H", "Cookie: " + cookie});
}

// Two sessions of one login are opened and one signs out. Both must end on the server, since a
// cookie copied elsewhere cannot be cleared in a browser.
TEST(Guard, SignOutEndsTheSessionForEveryCopyOfItsCookie) {
  Panel p;
  std::string cookie = p.Cookie("root", "admin");
  std::string other = p.Cookie("root", "admin");
  // Without two distinct cookies the loop below would test one session twice, and distinct tokens
  // show that nothing is shared per login.
  ASSERT_NE(cookie, other);
  ASSERT_NE(p.CSRF(cookie), p.CSRF(other));
  ASSERT_EQ(get(p, cookie).status, 200);

  // The token is escaped because it travels in a URL-encoded body, where a character such as "+"
  // would otherwise be read as a space.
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
  // Sign-out ends the sessions that exist; it must not bar the login from opening new ones.
  EXPECT_EQ(get(p, p.Cookie("root", "admin")).status, 200) << "a new sign-in works";
}

// Each case takes away one thing the role rests on, leaving the session itself alone, so the
// refusal has to come from the role check that requireAuth makes on the request.
TEST(Guard, ASessionEndsWhenItsRoleNoLongerHolds) {
  struct Case {
    const char* name;
    const char* user;
    const char* role;
    // False where the login is refused from the start: that name is neither in admin_users nor a
    // system user, so there is no 200 to see before the change.
    bool liveBefore;
    std::function<void(Panel&)> revoke;
  } cases[] = {
      {"administrator removed from admin_users", "root", "admin", true,
       [](Panel& p) {
         // The whole list is replaced, so "root" is no longer named while its system user remains:
         // the IsAdmin half of the check fails alone.
         ASSERT_TRUE(p.srv->cfg.Update([](config::Config& c) { c.Auth.AdminUsers = {"ops"}; }));
       }},
      {"administrator without a system user", "nosuchadmin-q7", "admin", false,
       [](Panel& p) {
         // Naming the login in admin_users makes IsAdmin hold, which leaves the missing system
         // user as the reason for the refusal.
         ASSERT_TRUE(p.srv->cfg.Update(
             [](config::Config& c) { c.Auth.AdminUsers.push_back("nosuchadmin-q7"); }));
       }},
      {"account removed", "alice", "user", true,
       [](Panel& p) { ASSERT_TRUE(p.srv->store->Delete("accounts", "alice")); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The changes edit the configuration or the store, so a panel shared between cases would carry
    // one revocation into the next.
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
    // Max-Age=0 makes the browser drop the cookie. It shows that the session was destroyed with
    // the redirect, not merely turned away this once.
    EXPECT_NE(r.header.Get("Set-Cookie").find("Max-Age=0"), std::string::npos);
  }

  // Given back the right, the login signs in anew: the old session stays over.
  Panel p;
  std::string cookie = p.Cookie("root", "admin");
  ASSERT_TRUE(p.srv->cfg.Update([](config::Config& c) { c.Auth.AdminUsers = {"ops"}; }));
  // This request is needed: requireAuth destroys a session when a request finds its role gone.
  // Without it the role would be back before the guard ever looked, and the last check would meet
  // a live session.
  EXPECT_EQ(get(p, cookie).status, 303);
  ASSERT_TRUE(p.srv->cfg.Update([](config::Config& c) { c.Auth.AdminUsers = {"root"}; }));
  EXPECT_EQ(get(p, cookie).status, 303);
}

// The frame of a page reads the session's facts once per request and keeps what changes rarely:
// each change below must show on the very next request, as a page read afresh would show it.
TEST(Guard, EveryChangeToWhatTheFrameShowsHoldsOnTheNextRequest) {
  // The record is loaded, edited and saved whole, so fields the edit does not touch keep their
  // values and a case changes just what its name says.
  auto saveAccount = [](Panel& p, const std::function<void(model::Account&)>& edit) {
    auto a = state::Load<model::Account>(*p.srv->store, "accounts", "alice");
    ASSERT_TRUE(a);
    edit(*a);
    ASSERT_TRUE(state::Save(*p.srv->store, "accounts", "alice", *a));
  };
  auto has = [](const std::string& text) {
    // The text is captured by value because the returned predicate is kept in the case table and
    // outlives the argument.
    return [text](const Reply& r) { return r.body.find(text) != std::string::npos; };
  };
  auto lacks = [](const std::string& text) {
    // The status is checked here because a redirect or an error page lacks the text too and would
    // pass for a page that dropped the link.
    return [text](const Reply& r) {
      return r.status == 200 && r.body.find(text) == std::string::npos;
    };
  };
  // Whether the page's boot data opens the job window, whatever spaces the script context puts
  // around the value.
  auto jobModal = [](bool on) {
    return [on](const Reply& r) {
      size_t at = r.body.find("\"jobModal\":");
      // A page without the value fails whether on or off is expected, so a missing key is never
      // taken for "false".
      if (r.status != 200 || at == std::string::npos) return false;
      // The key with its quotes and colon is 11 characters long, so at + 11 is the first one after
      // the colon: from "jobModal": true, the trimmed rest starts with "true".
      std::string_view rest = base::TrimSpace(std::string_view(r.body).substr(at + 11));
      return rest.starts_with(on ? "true" : "false");
    };
  };
  // Writes a record's file the way an editor that saves in place does, making its directory.
  auto writeInPlace = [](Panel& p, std::string_view kind, std::string_view name,
                         const std::string& text) {
    std::string path = p.srv->store->RecordFile(kind, name);
    // Cutting the path at its last slash gives the record's directory, which may not exist before
    // the first record of that kind is written.
    ASSERT_TRUE(base::MkdirAll(path.substr(0, path.rfind('/')), 0750));
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before the next request reads it.
    std::ofstream(path, std::ios::trunc) << text;
  };
  auto signedOut = [](const Reply& r) {
    return r.status == 303 && r.header.Get("Location") == "/login";
  };
  // A row runs as setup, before (checked on two requests), change, after (checked on one). The
  // field setup comes last with a default so that rows without it can leave it out.
  struct Case {
    const char* name;
    const char* user;  // "alice" is an account user with no shell, root an administrator
    std::function<bool(const Reply&)> before;
    std::function<void(Panel&)> change;
    std::function<bool(const Reply&)> after;
    std::function<void(Panel&)> setup = nullptr;  // before the first request
  } cases[] = {
      {"the account is given a shell", "alice", lacks("href=\"/app/shell\""),
       [&](Panel& p) { saveAccount(p, [](model::Account& a) { a.Shell = "/bin/bash"; }); },
       has("href=\"/app/shell\"")},
      {"the account is suspended", "alice", has("href=\"/app/dashboard\""),
       [&](Panel& p) { saveAccount(p, [](model::Account& a) { a.Suspended = true; }); }, signedOut},
      {"the account is deleted", "alice", has("href=\"/app/dashboard\""),
       [](Panel& p) { ASSERT_TRUE(p.srv->store->Delete("accounts", "alice")); }, signedOut},
      {"the plan takes MySQL away", "alice", has("href=\"/app/databases\""),
       [](Panel& p) {
         // The plan is edited and alice's own record is left as it was, so a frame that watched
         // the account alone would still show the link.
         auto plan = p.srv->plans->Get("Default");
         ASSERT_TRUE(plan);
         plan->MySQLOff = true;
         ASSERT_TRUE(p.srv->plans->Save(*plan));
       },
       lacks("href=\"/app/databases\"")},
      {"the account's own override takes MySQL away", "alice", has("href=\"/app/databases\""),
       [&](Panel& p) {
         // Two parts are set together: the plan that holds the overriding value and the list that
         // names the overridden field. The shared plan stays as it was.
         saveAccount(p, [](model::Account& a) {
           a.Overrides = model::Plan{};
           a.Overrides->MySQLOff = true;
           a.Overridden = {"mysql_off"};
         });
       },
       lacks("href=\"/app/databases\"")},
      {"the administrator is removed from admin_users", "root", has("href=\"/app/users\""),
       [](Panel& p) {
         ASSERT_TRUE(p.srv->cfg.Update([](config::Config& c) { c.Auth.AdminUsers = {"ops"}; }));
       },
       signedOut},
      {"the language is saved in the profile", "alice", has("<html lang=\"en\""),
       [](Panel& p) {
         model::Profile profile;
         profile.Language = "de";
         ASSERT_TRUE(state::Save(*p.srv->store, kProfileKind, "alice", profile));
       },
       has("<html lang=\"de\"")},
      {"the job window is switched off", "root", jobModal(true),
       [](Panel& p) {
         model::UserPrefs prefs;
         prefs.JobModalOff = true;
         ASSERT_TRUE(state::Save(*p.srv->store, kUserPrefsKind, "root", prefs));
       },
       jobModal(false)},
      // The same records changed by another process or by hand, straight on disk.
      {"a profile made by hand where there was none", "alice", has("<html lang=\"en\""),
       [&](Panel& p) { writeInPlace(p, kProfileKind, "alice", "language = \"de\"\n"); },
       has("<html lang=\"de\"")},
      {"the profile written in place", "alice", has("<html lang=\"de\""),
       [&](Panel& p) { writeInPlace(p, kProfileKind, "alice", "language = \"fr\"\n"); },
       has("<html lang=\"fr\""),
       [&](Panel& p) { writeInPlace(p, kProfileKind, "alice", "language = \"de\"\n"); }},
      {"the profile renamed over by another process", "alice", has("<html lang=\"de\""),
       [](Panel& p) {
         // The path ends up naming a new file, where the case above rewrites the existing one. Old
         // and new text are both 16 bytes long, so a comparison of sizes would miss the change.
         ASSERT_TRUE(base::WriteFileAtomic(p.srv->store->RecordFile(kProfileKind, "alice"),
                                           "language = \"fr\"\n", 0640));
       },
       has("<html lang=\"fr\""),
       [&](Panel& p) { writeInPlace(p, kProfileKind, "alice", "language = \"de\"\n"); }},
      {"the profile deleted by hand", "alice", has("<html lang=\"de\""),
       [](Panel& p) {
         // With the record gone the page must fall back to "en", the language shown to an account
         // without a profile, rather than keep the "de" it read before.
         ASSERT_EQ(::unlink(p.srv->store->RecordFile(kProfileKind, "alice").c_str()), 0);
       },
       has("<html lang=\"en\""),
       [&](Panel& p) { writeInPlace(p, kProfileKind, "alice", "language = \"de\"\n"); }},
      {"the profiles' directory replaced", "alice", has("<html lang=\"de\""),
       [&](Panel& p) {
         std::string file = p.srv->store->RecordFile(kProfileKind, "alice");
         std::string dir = file.substr(0, file.rfind('/'));
         // The old directory lives on under another name with the "de" profile still in it.
         // Whatever stays tied to that directory instead of the path would go on answering "de";
         // the write below makes a new directory at the path.
         ASSERT_EQ(::rename(dir.c_str(), (dir + ".old").c_str()), 0);
         writeInPlace(p, kProfileKind, "alice", "language = \"fr\"\n");
       },
       has("<html lang=\"fr\""),
       [&](Panel& p) { writeInPlace(p, kProfileKind, "alice", "language = \"de\"\n"); }},
      {"the job window switched off in the preferences' file by hand", "root", jobModal(true),
       [&](Panel& p) { writeInPlace(p, kUserPrefsKind, "root", "job_modal_off = true\n"); },
       jobModal(false)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Panel p;
    p.AddAccount("alice");
    if (tc.setup) tc.setup(p);
    // Converting to std::string compares the characters; two const char pointers compared with ==
    // would compare addresses.
    std::string cookie = p.Cookie(tc.user, tc.user == std::string("root") ? "admin" : "user");
    // Twice, so that whatever the frame keeps is kept before the change.
    for (int i = 0; i < 2; i++) {
      Reply r = get(p, cookie, "/app/dashboard");
      ASSERT_EQ(r.status, 200);
      ASSERT_TRUE(tc.before(r)) << r.body.substr(0, 2000);
    }
    tc.change(p);
    // A single request follows the change, because an answer that is right only from the second
    // request on would still be stale.
    Reply r = get(p, cookie, "/app/dashboard");
    EXPECT_TRUE(tc.after(r)) << r.status << " " << r.body.substr(0, 2000);
  }
}

// A form is taken with its own session's token only: another session's, of the same login too,
// or one of a session that has ended, is refused.
TEST(Guard, AFormIsTakenOnlyWithItsOwnSessionsToken) {
  Panel p;
  p.AddAccount("alice");
  std::string cookie = p.Cookie("alice", "user");
  std::string other = p.Cookie("alice", "user");
  std::string bob = p.Cookie("bob", "user");
  // The account may come after the session was made, but must exist before bob's first request
  // below: the guard would find no account then and destroy the session.
  p.AddAccount("bob");
  // The cookie is the same in each post and the token alone varies, so a difference in the answers
  // comes from the token.
  auto post = [&](const std::string& token) {
    return p
        .Do("POST", "/app/profile",
            {"-H", "Cookie: " + cookie, "--data", "csrf=" + httpd::QueryEscape(token)})
        .status;
  };
  // Kept after the first request of each session.
  for (const std::string& c : {cookie, other, bob}) ASSERT_EQ(get(p, c).status, 200);
  struct Case {
    const char* name;
    std::string token;
    bool refused;
  } cases[] = {
      {"its own token", p.CSRF(cookie), false},
      {"another session of the same login", p.CSRF(other), true},
      {"another account's session", p.CSRF(bob), true},
      {"no token", "", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Only 403, the answer of checkCSRF, counts as refused. What the profile page answers to an
    // accepted but otherwise empty form is left open.
    EXPECT_EQ(post(tc.token) == 403, tc.refused);
  }
  // Signed out, the session's kept token takes nothing.
  std::string token = p.CSRF(other);
  ASSERT_EQ(p.Do("POST", "/logout",
                 {"-H", "Cookie: " + other, "--data", "csrf=" + httpd::QueryEscape(token)})
                .status,
            303);
  Reply after = p.Do("POST", "/app/profile",
                     {"-H", "Cookie: " + other, "--data", "csrf=" + httpd::QueryEscape(token)});
  // The answer is a redirect and not 403 because requireAuth looks up the session before it checks
  // the token.
  EXPECT_EQ(after.status, 303);
  EXPECT_EQ(after.header.Get("Location"), "/login");
}

TEST(Guard, RefusesFormsThatAreNotUTF8) {
  Panel p;
  std::string cookie = p.Cookie("root", "admin");
  std::string csrf = httpd::QueryEscape(p.CSRF(cookie));
  // The byte FF occurs nowhere in UTF-8, C0 AF is an overlong form of "/" and stands in a name
  // instead of a value, and C3 opens a two-byte character that never gets its second byte.
  for (const char* form : {"language=%FF", "%C0%AF=x", "language=caf%C3"}) {
    SCOPED_TRACE(form);
    // The valid token takes the request past checkCSRF, which runs before the form check; a bad
    // token would give 403 and the bytes would never be looked at.
    Reply r = p.Do("POST", "/app/profile",
                   {"-H", "Cookie: " + cookie, "--data", "csrf=" + csrf + "&" + form});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              "The form holds text that is not valid UTF-8. Check what was pasted into it and try "
              "again.\n");
  }
  // C3 A9 is the complete two-byte "é", so this differs from the refused "caf%C3" by the one
  // missing byte.
  Reply fine = p.Do("POST", "/app/profile",
                    {"-H", "Cookie: " + cookie, "--data", "csrf=" + csrf + "&x=caf%C3%A9"});
  EXPECT_EQ(fine.body.find("not valid UTF-8"), std::string::npos);

  // The same refusal for a multipart body, with the token in the body or in the header.
  std::string upload = p.tmp / "up.txt";
  { std::ofstream(upload) << "content\xff is not text and need not be"; }
  // Unescaped this time, since neither a multipart field nor a header is percent-decoded.
  std::string token = p.CSRF(cookie);
  // The bytes are given raw for the same reason. The last case is accepted although the file holds
  // the byte FF, because formIsUTF8 looks at field names, values and file names but not at file
  // contents.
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
    // The two ways parse the body at different steps: without the header, checkCSRF has to read
    // the form to find the token, while with it the body is left for formFault to parse.
    for (bool inHeader : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (inHeader ? " token in header" : " token in body"));
      std::vector<std::string> args = {"-H", "Cookie: " + cookie};
      args.insert(args.end(),
                  inHeader ? std::initializer_list<std::string>{"-H", "X-CSRF-Token: " + token}
                           : std::initializer_list<std::string>{"-F", "csrf=" + token});
      args.insert(args.end(), c.form.begin(), c.form.end());
      Reply r = p.Do("POST", "/app/profile", args);
      // Status and text are tested together, so a 400 for another reason does not pass as this
      // refusal, and an accepted form may get whatever status the handler gives.
      EXPECT_EQ(r.status == 400 && r.body.find("not valid UTF-8") != std::string::npos, c.refused)
          << r.status << " " << r.body;
    }
  }
}

// A form cut short by a bad escape reaches no handler: acting on the part before the fault
// would start work nobody asked for (a PHP extension job for a series that was never named).
TEST(Guard, RefusesFormsThatDoNotParse) {
  Panel p;
  std::string cookie = p.Cookie("root", "admin");
  std::string csrf = httpd::QueryEscape(p.CSRF(cookie));
  struct Case {
    const char* name;
    const char* path;
    const char* form;
  } cases[] = {
      {"bad escape in the body", "/app/php", "action=ext-save&series=%zz%"},
      {"escape cut short in the body", "/app/profile", "language=en%4"},
      {"bad escape in the query", "/app/php?series=%zz", "action=ext-save"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The token stands before the faulty part and is still found, so the answer is 400 from the
    // form check and not 403 from the CSRF step.
    Reply r =
        p.Do("POST", c.path, {"-H", "Cookie: " + cookie, "--data", "csrf=" + csrf + "&" + c.form});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "bad form\n");
    // An action that starts a job answers with a redirect to follow it, so an empty Location is a
    // sign that none was started.
    EXPECT_EQ(r.header.Get("Location"), "");
  }
  // The same form, well escaped, is the handler's again.
  Reply fine = p.Do("POST", "/app/profile",
                    {"-H", "Cookie: " + cookie, "--data", "csrf=" + csrf + "&language=en"});
  EXPECT_NE(fine.status, 400) << fine.body;
}

// The paths are answered by different parts of the server: a public page, a page behind the guard,
// the guard's own redirect, a static file and the 404. The headers must not depend on which one
// answers.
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
    // The semicolon after 'self' in the script and style entries pins the end of the directive: a
    // further source such as 'unsafe-inline' would come before it and break the match. Entries
    // without one match by their beginning.
    for (const char* directive :
         {"default-src 'self'", "script-src 'self';", "style-src 'self';", "frame-ancestors 'none'",
          "object-src 'none'", "base-uri 'none'", "form-action 'self'"})
      EXPECT_NE(csp.find(directive), std::string::npos) << csp;
  }
}

// The level is asked for by account name alone, and each saved plan must show in the very next
// call, with no request or new sign-in between.
TEST(Guard, JobLogLevelsFollowTheAccountsPlan) {
  Panel p;
  p.AddAccount("alice");
  // "status" is what holds before the test sets a level in the plan.
  EXPECT_EQ(job::jobLogLevelFor("alice"), "status");
  auto plan = p.srv->plans->Get("Default");
  ASSERT_TRUE(plan);
  plan->JobLogView = "raw";
  ASSERT_TRUE(p.srv->plans->Save(*plan));
  EXPECT_EQ(job::jobLogLevelFor("alice"), "raw");
  // A second change shows that the level is looked up again, not kept from the first answer.
  plan->JobLogView = "short";
  ASSERT_TRUE(p.srv->plans->Save(*plan));
  EXPECT_EQ(job::jobLogLevelFor("alice"), "short");
}

}  // namespace
}  // namespace panel::server
