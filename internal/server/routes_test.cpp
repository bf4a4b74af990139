#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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
      {"the icon browsers ask for by themselves", "GET", "/favicon.ico", Who::kNobody, 301,
       "/static/brelvane-icon.svg"},
      {"the icon pages name", "GET", "/static/brelvane-icon.svg", Who::kNobody, 200},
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

// A multipart form whose one file has no end: what a parser reading the form whole would spool
// to disk up to the body's last byte.
constexpr const char* kFloodType = "multipart/form-data; boundary=flood";
constexpr const char* kFloodHead =
    "--flood\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n";

struct Flood {
  std::string status;
  int64_t sent = 0;
  std::string errors;  // what the client said of the end
};

// A POST of limit bytes streamed as fast as the server takes them: the status of the answer,
// and how much of the body the client sent before it stopped. Over HTTP/1.1 curl sends it from
// a pipe; over HTTP/2, nghttp, because this curl takes the stream's reset after a complete
// answer (the standard way to stop a body the server does not want) for a failure and drops
// the answer.
Flood floodPostH2(const std::string& url, const std::string& cookie, int64_t limit) {
  servertest::TempDir out;
  std::string body = out / "body";
  std::ofstream(body) << kFloodHead;
  std::filesystem::resize_file(body, static_cast<uintmax_t>(limit));
  std::string cmd = "nghttp -v -n -t 120 -H ':method: POST' -H " +
                    servertest::shellQuote("cookie: " + cookie) + " -H " +
                    servertest::shellQuote(std::string("content-type: ") + kFloodType) + " -d " +
                    body + " " + servertest::shellQuote(url);
  Flood f;
  std::istringstream lines(httpd::httptest::RunCommand(cmd).out);
  for (std::string line; std::getline(lines, line);) {
    if (size_t at = line.find("send DATA frame <length="); at != std::string::npos) {
      f.sent += std::stoll(line.substr(at + std::strlen("send DATA frame <length=")));
    } else if (size_t st = line.find(":status: "); st != std::string::npos && f.status.empty()) {
      f.status = line.substr(st + std::strlen(":status: "), 3);
    } else if (line.find("RST_STREAM") != std::string::npos ||
               line.find("GOAWAY") != std::string::npos) {
      f.errors += line + "\n";
    }
  }
  return f;
}

Flood floodPost(const std::string& url, const std::string& cookie, const std::string& proto,
                int64_t limit) {
  if (proto == "--http2") return floodPostH2(url, cookie, limit);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  servertest::TempDir out;
  std::string headFile = out / "head", errFile = out / "errors";
  // -T streams the body as it comes from the pipe; no Expect, so that it starts at once.
  std::vector<std::string> args = {"curl",
                                   "-sSk",
                                   "-m",
                                   "120",
                                   proto,
                                   "-o",
                                   "/dev/null",
                                   "-D",
                                   headFile,
                                   "-X",
                                   "POST",
                                   "-H",
                                   "Cookie: " + cookie,
                                   "-H",
                                   std::string("Content-Type: ") + kFloodType,
                                   "-H",
                                   "Expect:",
                                   "-T",
                                   "-",
                                   url};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, "curl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  Flood f;
  if (spawned == 0) {
    // A write past curl's end fails with EPIPE instead of killing the test.
    struct sigaction ignore {
    }, was{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &was);
    std::string chunk = kFloodHead + std::string(1 << 16, 'x');
    while (f.sent < limit) {
      size_t want = static_cast<size_t>(std::min<int64_t>(limit - f.sent, chunk.size()));
      ssize_t n = ::write(in[1], chunk.data(), want);
      if (n <= 0) break;
      f.sent += n;
      chunk.assign(1 << 16, 'x');
    }
    ::close(in[1]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    f.errors += "curl's exit status " + std::to_string(WEXITSTATUS(st)) + ": ";
    ::sigaction(SIGPIPE, &was, nullptr);
  } else {
    ::close(in[1]);
  }
  // The status line as it came; curl may still report the end of the stream as a failure.
  std::string head = system::testing::ReadText(headFile);
  if (size_t sp = head.find(' '); sp != std::string::npos) f.status = head.substr(sp + 1, 3);
  f.errors += system::testing::ReadText(errFile);
  return f;
}

// An account user's 200 MB POST to an administrator's page is refused before its body is read:
// the answer comes while curl is still sending, and curl stops having sent a small part of it,
// over HTTP/1.1 (the connection ends) and HTTP/2 (the stream is reset).
TEST_F(RouteTable, RefusesAnAccountUsersBodyToAnAdministratorsPageUnread) {
  constexpr int64_t kBody = 200 << 20;
  struct Case {
    const char* name;
    const char* path;
    const char* proto;
  };
  const Case cases[] = {
      {"section page over HTTP/1.1", "/app/settings", "--http1.1"},
      {"section page over HTTP/2", "/app/firewall", "--http2"},
      {"administrator's page over HTTP/2", "/app/users", "--http2"},
      {"administrator's page below a path over HTTP/1.1", "/app/users/bob", "--http1.1"},
      {"administrator's route over HTTP/1.1", "/app/observability-log", "--http1.1"},
      {"administrator's route over HTTP/2", "/app/logs/search", "--http2"},
  };
  // ivy's plan leaves her 10 GB of disk space, which would let her body through whole.
  model::Plan large;
  large.Name = "Large";
  large.DiskMB = 10240;
  ASSERT_TRUE(state::Save(*panel->srv->store, "plans", "large", large));
  panel->AddAccount("ivy");
  auto ivyAccount = state::Load<model::Account>(*panel->srv->store, "accounts", "ivy");
  ASSERT_TRUE(ivyAccount);
  ivyAccount->Plan = "Large";
  ASSERT_TRUE(state::Save(*panel->srv->store, "accounts", "ivy", *ivyAccount));
  std::string ivy = panel->Cookie("ivy", "user");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Flood f = floodPost(panel->https->URL(c.path), ivy, c.proto, kBody);
    EXPECT_EQ(f.status, "403") << f.errors;
    // What the refusal leaves unread may still be taken for a moment so that the client gets
    // the answer before the connection ends (at most 16 MB): far from the body's 200 MB, or
    // from the 36 MB a form parser takes before it gives up.
    EXPECT_LT(f.sent, kBody / 8) << "bytes the client sent";
  }
  // An administrator's body to the same page is read.
  Flood admin = floodPost(panel->https->URL("/app/settings"), panel->Cookie("root", "admin"),
                          "--http1.1", 1 << 20);
  EXPECT_EQ(admin.sent, 1 << 20);
  EXPECT_EQ(admin.status, "403");  // no CSRF token in it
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
