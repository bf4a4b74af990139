#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;

constexpr const char* kRefusal =
    "This request could not be verified \u2014 reload the page and try again.\n";

// Who sends a request in the route table below.
enum class Who { kNobody, kAdmin, kUser, kSuspended, kDeleted };

class RouteTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    panel = new Panel();
    panel->AddAccount("alice");
    panel->AddAccount("sam", /*suspended=*/true);
  }
  static void TearDownTestSuite() {
    delete panel;
    panel = nullptr;
  }
  static std::vector<std::string> as(Who who) {
    switch (who) {
      case Who::kNobody:
        return {};
      case Who::kAdmin:
        return {"-H", "Cookie: " + panel->Cookie("root", "admin")};
      case Who::kUser:
        return {"-H", "Cookie: " + panel->Cookie("alice", "user")};
      case Who::kSuspended:
        return {"-H", "Cookie: " + panel->Cookie("sam", "user")};
      case Who::kDeleted:
        return {"-H", "Cookie: " + panel->Cookie("gone", "user")};
    }
    return {};
  }
  static Panel* panel;
};
Panel* RouteTable::panel = nullptr;

TEST_F(RouteTable, AnswersEveryKindOfRouteAsRegistered) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    Who who;
    int status;
    std::string location = "";  // path of the Location header, when expected
    std::string body = "";      // the whole body, when it matters
  };
  const Case cases[] = {
      {"root without a session goes to sign-in", "GET", "/", Who::kNobody, 303, "/login"},
      {"root for an administrator", "GET", "/", Who::kAdmin, 303, "/app/dashboard"},
      {"root for an account user", "GET", "/", Who::kUser, 303, "/app/dashboard"},
      {"unknown public path", "GET", "/nothing", Who::kNobody, 404, "", "404 page not found\n"},
      {"login with a trailing slash", "GET", "/login/", Who::kNobody, 404, "",
       "404 page not found\n"},
      {"bare app", "GET", "/app", Who::kAdmin, 301, "/app/"},
      {"unclean path", "GET", "//app//sites", Who::kAdmin, 301, "/app/sites"},
      {"app root goes to the dashboard", "GET", "/app/", Who::kAdmin, 303, "/app/dashboard"},
      {"guarded route without a session", "GET", "/app/version", Who::kNobody, 303, "/login"},
      {"version", "GET", "/app/version", Who::kAdmin, 200, "", "{\"version\":\"dev\"}\n"},
      {"dashboard for a user", "GET", "/app/dashboard", Who::kUser, 200},
      {"user section for a user", "GET", "/app/mailboxes", Who::kUser, 200},
      {"admin section refused to a user", "GET", "/app/firewall", Who::kUser, 403, "",
       "forbidden\n"},
      {"admin section for an administrator", "GET", "/app/firewall", Who::kAdmin, 200},
      {"section key in another case", "GET", "/app/Mailboxes", Who::kAdmin, 404, "",
       "404 page not found\n"},
      {"path below a section", "GET", "/app/dnssys/extra", Who::kAdmin, 404},
      {"group id is no section", "GET", "/app/www", Who::kAdmin, 404},
      {"block id is no section", "GET", "/app/administration", Who::kAdmin, 404},
      {"syspages leads to the system pages", "GET", "/app/syspages", Who::kAdmin, 303,
       "/app/defvhosts?tab=stub"},
      {"jobs page through the dispatcher", "GET", "/app/jobs", Who::kUser, 200},
      {"job routes below jobs", "GET", "/app/jobs/j1", Who::kUser, 404, "", "404 page not found\n"},
      {"sites page", "GET", "/app/sites", Who::kUser, 200},
      {"users page refused to a user", "GET", "/app/users", Who::kUser, 403, "", "forbidden\n"},
      {"users page for an administrator", "GET", "/app/users", Who::kAdmin, 200},
      {"sql page", "GET", "/app/sql", Who::kUser, 200},
      {"files page", "GET", "/app/files", Who::kUser, 200},
      {"migration page sends users to their backups", "GET", "/app/migrate", Who::kUser, 303,
       "/app/mybackups?tab=migrate"},
      {"migration page for an administrator", "GET", "/app/migrate", Who::kAdmin, 200},
      {"migration api refused to a user", "GET", "/app/migrate/api", Who::kUser, 403, "",
       "{\"error\":\"admins only\"}\n"},
      {"ui kit only in development mode", "GET", "/app/ui-kit", Who::kAdmin, 404},
      {"suspended account loses its session", "GET", "/app/sites", Who::kSuspended, 303, "/login"},
      {"deleted account loses its session", "GET", "/app/sites", Who::kDeleted, 303, "/login"},
      {"post without a token is refused", "POST", "/app/sites", Who::kAdmin, 403, "", kRefusal},
      {"setup path is not exempt", "POST", "/app/setup", Who::kAdmin, 403, "", kRefusal},
      {"head needs no token", "HEAD", "/app/sites", Who::kAdmin, 200},
      {"options needs no token", "OPTIONS", "/app/sites", Who::kAdmin, 200},
      {"lower-case get is checked", "get", "/app/sites", Who::kAdmin, 403},
      {"event stream without topics", "GET", "/app/events", Who::kAdmin, 400, "",
       "no readable topics requested\n"},
      {"migration api without a connection", "GET", "/app/migrate/api", Who::kAdmin, 400, "",
       "{\"error\":\"no source panel selected\"}\n"},
      {"account detail of a migration", "GET", "/app/migrate/detail", Who::kUser, 200},
      {"no logo is set", "GET", "/branding/logo", Who::kNobody, 404, "", "404 page not found\n"},
      {"sign-in page", "GET", "/login", Who::kNobody, 200},
      {"api routes pass the key guard", "GET", "/api/v1/whoami", Who::kNobody, 403, "",
       "{\"code\":\"forbidden\",\"error\":\"the API is disabled on this panel\"}\n"},
      {"api routes await their subsystem", "GET", "/api/v1/migration/state", Who::kNobody, 403},
      {"static files", "GET", "/static/app.css", Who::kNobody, 200},
      {"bare static", "GET", "/static", Who::kNobody, 301, "/static/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply rep = panel->Do(c.method, c.path, as(c.who));
    EXPECT_EQ(rep.status, c.status);
    if (!c.location.empty()) {
      EXPECT_EQ(rep.header.Get("Location"), c.location);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(rep.body, c.body);
    }
  }
}

// Every registered pattern answers an administrator's GET from its own handler: no route is
// shadowed by the dispatcher (an exact route never says 404), none fails with a server error,
// and a page is a whole document.
TEST_F(RouteTable, WalksEveryRegisteredPattern) {
  const std::vector<std::string>& patterns = panel->srv->routePatterns();
  ASSERT_GT(patterns.size(), 90u);
  // The logo route says "404 page not found" itself while there is no logo: give it one.
  system::testing::WriteFile(panel->srv->cfg.Get()->LogoPath(), "GIF89a");
  ASSERT_TRUE(panel->srv->cfg.Update([](config::Config& c) { c.Panel.LogoType = "image/gif"; }));
  // A live stream never ends by itself: its answer is read from the head it sends first.
  const std::set<std::string> liveStreams = {"/app/updates/selfupdate-stream"};
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE(pattern);
    if (liveStreams.contains(pattern)) {
      std::string cmd = "curl -sk --http1.1 -m 3 -o /dev/null -D - -H " +
                        servertest::shellQuote("Cookie: " + panel->Cookie("root", "admin")) + " " +
                        servertest::shellQuote(panel->https->URL(pattern));
      std::string head = httpd::httptest::RunCommand(cmd).out;
      EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
      EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
      continue;
    }
    bool subtree = pattern.ends_with('/');
    Reply rep = panel->Do("GET", subtree ? pattern + "probe" : pattern, as(Who::kAdmin));
    EXPECT_LT(rep.status, 500);
    if (!subtree) {
      // A handler may answer 404 about what it was asked for (a run log of no job); the
      // dispatcher's own "404 page not found" means the route was shadowed.
      EXPECT_FALSE(rep.status == 404 && rep.body == "404 page not found\n") << rep.body;
    }
    if (rep.status == 200 && rep.header.Get("Content-Type").starts_with("text/html")) {
      EXPECT_NE(rep.body.find("</html>"), std::string::npos);
    }
  }
}

TEST_F(RouteTable, GuardedRepliesAreNotCached) {
  Reply rep = panel->Do("GET", "/app/version", as(Who::kAdmin));
  EXPECT_EQ(rep.header.Get("Cache-Control"), "no-store, private");
  EXPECT_EQ(rep.header.Get("Pragma"), "no-cache");
  EXPECT_EQ(rep.header.Get("Content-Type"), "application/json");
}

TEST_F(RouteTable, SuspendedAccountsCookieIsExpired) {
  Reply rep = panel->Do("GET", "/app/sites", as(Who::kSuspended));
  std::string set = rep.header.Get("Set-Cookie");
  EXPECT_TRUE(set.starts_with("panel_session=;")) << set;
  EXPECT_NE(set.find("Max-Age=0"), std::string::npos) << set;
}

TEST_F(RouteTable, AcceptsTheCSRFTokenInTheHeaderOrTheForm) {
  std::string cookie = panel->Cookie("root", "admin");
  std::string token = panel->CSRF(cookie);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"header", {"-H", "X-CSRF-Token: " + token}, 200},
      {"header with blanks", {"-H", "X-CSRF-Token:   " + token + "  "}, 200},
      {"form field", {"--data", "csrf=" + token}, 200},
      {"blank header falls back to the form",
       {"-H", "X-CSRF-Token:  ", "--data", "csrf=" + token},
       200},
      {"wrong token", {"-H", "X-CSRF-Token: " + token.substr(1) + "x"}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-H", "Cookie: " + cookie};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(panel->Do("POST", "/app/sites", args).status, c.status);
  }
}

// A fresh host sends its administrators to the wizard, which answers, and leaves account users
// alone; once Finish has started the setup job, the panel opens normally and the wizard refuses
// a second submission.
TEST(SetupRedirect, SendsAdministratorsToTheWizardUntilFinish) {
  Panel p(/*setupComplete=*/false);
  p.AddAccount("alice");
  std::string adminCookie = p.Cookie("root", "admin");
  std::vector<std::string> admin = {"-H", "Cookie: " + adminCookie};
  std::vector<std::string> user = {"-H", "Cookie: " + p.Cookie("alice", "user")};
  EXPECT_EQ(p.Do("GET", "/", admin).header.Get("Location"), "/app/setup");
  for (const char* path : {"/app/dashboard", "/app/dnssys", "/app/sites"}) {
    SCOPED_TRACE(path);
    Reply got = p.Do("GET", path, admin);
    EXPECT_EQ(got.status, 303);
    EXPECT_EQ(got.header.Get("Location"), "/app/setup");
  }
  Reply wizard = p.Do("GET", "/app/setup", admin);
  EXPECT_EQ(wizard.status, 200);
  EXPECT_TRUE(has(wizard, "<title>Set up Brelvane · Brelvane</title>")) << wizard.body;
  EXPECT_TRUE(has(wizard, "Brelvane · first run"));
  EXPECT_FALSE(has(wizard, ">wiz."));  // every text came from the catalogue
  EXPECT_FALSE(has(wizard, "=\"wiz."));
  EXPECT_EQ(p.Do("GET", "/app/setup", user).status, 403);
  EXPECT_EQ(p.Do("POST", "/app/setup", user).status, 403);
  EXPECT_EQ(p.Do("GET", "/app/mailboxes", user).status, 200);
  EXPECT_EQ(p.Do("GET", "/", user).header.Get("Location"), "/app/dashboard");

  std::vector<std::string> finish = {
      "-H", "Cookie: " + adminCookie,  "-H", "X-CSRF-Token: " + p.CSRF(adminCookie),
      "-H", "X-Requested-With: fetch", "-F", "ssl_mode=selfsigned",
      "-F", "firewall_preset=off"};
  Reply started = p.Do("POST", "/app/setup", finish);
  ASSERT_EQ(started.status, 200) << started.body;
  std::string id = jobOf(started);
  ASSERT_FALSE(id.empty()) << started.body;
  EXPECT_TRUE(p.srv->cfg.Get()->Setup.Complete);
  auto outcome = p.srv->jobs->Wait(id);
  std::string log = p.srv->jobs->Log(id).value_or("");
  EXPECT_TRUE(outcome) << log;
  EXPECT_NE(log.find("Setup complete. Welcome aboard."), std::string::npos) << log;

  EXPECT_EQ(p.Do("GET", "/app/dashboard", admin).status, 200);
  Reply again = p.Do("POST", "/app/setup", finish);
  EXPECT_EQ(again.status, 409);
  EXPECT_TRUE(has(again, "Setup is already complete — this panel is configured.")) << again.body;
  EXPECT_EQ(p.Do("GET", "/app/setup", admin).status, 200);
}

// Error answers that a browser opens are pages: in the frame for a signed-in user, with a
// heading and the way back; standalone otherwise. Script requests keep the plain text.
TEST(ErrorPages, AreFramedForBrowsersAndPlainForScripts) {
  Panel p;
  p.AddAccount("alice");
  p.AddAccount("nosh", false, "/usr/sbin/nologin");
  const std::string html = "Accept: text/html,application/xhtml+xml";
  const std::string admin = "Cookie: " + p.Cookie("root", "admin");
  const std::string user = "Cookie: " + p.Cookie("alice", "user");
  const std::string noShell = "Cookie: " + p.Cookie("nosh", "user");
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"unknown section",
       "/app/no-such-page",
       {"-H", admin, "-H", html},
       404,
       {"<html lang=\"en\">", "<title>Page not found · Brelvane</title>", "id=\"sidebar\"",
        "<h1>Page not found</h1>", "href=\"/app/dashboard\">Back to the dashboard</a>"}},
      {"administrators' section for an account user",
       "/app/firewall",
       {"-H", user, "-H", html},
       403,
       {"<title>Not allowed · Brelvane</title>", "id=\"sidebar\"",
        "Your account may not open this page."}},
      {"the Users page for an account user",
       "/app/users",
       {"-H", user, "-H", html},
       403,
       {"<h1>Not allowed</h1>", "id=\"sidebar\""}},
      // The Default plan allows no PostgreSQL; nosh's login shell is not a real one.
      {"PostgreSQL databases for an account without them",
       "/app/pgdatabases",
       {"-H", user, "-H", html},
       403,
       {"<h1>Not allowed</h1>", "id=\"sidebar\""}},
      {"the PostgreSQL studio for an account without it",
       "/app/pgsql",
       {"-H", user, "-H", html},
       403,
       {"<h1>Not allowed</h1>", "id=\"sidebar\""}},
      {"the shell for an account without one",
       "/app/shell",
       {"-H", noShell, "-H", html},
       403,
       {"<h1>Not allowed</h1>", "id=\"sidebar\""}},
      {"unknown path, signed out",
       "/no-such-page",
       {"-H", html},
       404,
       {"<html lang=\"en\">", "<title>Page not found · Brelvane</title>",
        "href=\"/login\">Go to the sign-in page</a>"}},
      {"a script's request", "/app/no-such-page", {"-H", admin}, 404, {"404 page not found"}},
      {"a fetch",
       "/app/firewall",
       {"-H", user, "-H", html, "-H", "X-Requested-With: fetch"},
       403,
       {"forbidden"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply got = p.Do("GET", c.path, c.args);
    EXPECT_EQ(got.status, c.status);
    for (const std::string& w : c.want) EXPECT_NE(got.body.find(w), std::string::npos) << w;
    bool page = got.body.find("<html") != std::string::npos;
    EXPECT_EQ(page, c.want.size() > 1) << got.body.substr(0, 200);
    if (!page) {
      EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(TwoFactorGate, SendsAccountUsersToEnrolWhenRequired) {
  Panel p;
  p.AddAccount("alice");
  ASSERT_TRUE(p.srv->cfg.Update([](config::Config& c) { c.Security.TwoFA = "required"; }));
  std::vector<std::string> user = {"-H", "Cookie: " + p.Cookie("alice", "user")};
  std::vector<std::string> admin = {"-H", "Cookie: " + p.Cookie("root", "admin")};
  Reply get = p.Do("GET", "/app/sites", user);
  EXPECT_EQ(get.status, 303);
  EXPECT_EQ(get.header.Get("Location"), "/app/profile?tab=security");
  Reply post = p.Do("POST", "/app/sites", user);
  EXPECT_EQ(post.status, 303) << "redirected before the CSRF step";
  EXPECT_FALSE(post.header.Has("Cache-Control"));
  EXPECT_EQ(p.Do("GET", "/app/profile", user).status, 200);
  EXPECT_EQ(p.Do("GET", "/app/sites", admin).status, 200);
}

TEST(StaticFiles, CarryTheCacheAndCompressionRules) {
  Panel p;
  Reply versioned = p.Do("GET", "/static/app.css?v=abc", {"-H", "Accept-Encoding: gzip"});
  EXPECT_EQ(versioned.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(versioned.header.Get("Content-Encoding"), "gzip");
  Reply plain = p.Do("GET", "/static/app.css?v=");
  EXPECT_EQ(plain.header.Get("Cache-Control"), "public, max-age=3600");
  EXPECT_FALSE(plain.header.Has("Content-Encoding"));
}

}  // namespace
}  // namespace panel::server
