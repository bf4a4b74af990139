/*
 * Checks which pattern the mux answers from, when it redirects instead, and what the Error,
 * Redirect and CleanPath helpers produce. The requests are made by hand and handed straight to the
 * code under test, and a Recorder takes the answer, whose status, headers and body are then
 * compared. The larger tests walk a table of cases, with a new Recorder for each row so that
 * nothing carries over from the one before.
 */
#include "internal/httpd/mux.h"

#include <gtest/gtest.h>

#include "internal/httpd/test_server.h"

namespace panel::httpd {
namespace {

using httptest::NewRequest;
using httptest::Recorder;

// Answers with its own pattern as the body, so that the body shows which registration was picked.
// It sets no status: the 200 expected below comes from writing alone.
Handler named(std::string name) {
  return [name](ResponseWriter& w, Request&) { base::Ignore(w.Write(name)); };
}

TEST(ServeMux, PicksTheMostSpecificPattern) {
  ServeMux mux;
  // The short patterns go in first: a mux that took the first match would answer everything from
  // "/".
  for (const char* p : {"/", "/app/", "/app/sites", "/app/sites/", "/app/jobs", "/app/jobs/",
                        "/static/", "/login"}) {
    mux.Handle(p, named(p));
  }
  // A pattern ending in a slash covers all below it, and the longest match wins: "/app/jobs/5"
  // fits "/", "/app/" and "/app/jobs/". "/app" is registered only with its slash, so it redirects
  // there although "/" would match too.
  struct Case {
    const char* name;
    const char* target;
    int code;
    const char* body;      // the pattern that answered
    const char* location;  // for redirects
  } cases[] = {
      {"exact", "/app/sites", 200, "/app/sites", ""},
      {"subtree below exact", "/app/sites/7/edit", 200, "/app/sites/", ""},
      {"exact beats subtree root", "/app/jobs", 200, "/app/jobs", ""},
      {"longer subtree wins", "/app/jobs/5", 200, "/app/jobs/", ""},
      {"section path", "/app/dnssys", 200, "/app/", ""},
      {"subtree root itself", "/app/", 200, "/app/", ""},
      {"trailing slash on exact", "/login/", 200, "/", ""},
      {"catch-all", "/nothing/here", 200, "/", ""},
      {"bare subtree root", "/app", 301, "", "/app/"},
      {"bare subtree root keeps query", "/static?v=1", 301, "", "/static/?v=1"},
      {"doubled slash", "//app/sites", 301, "", "/app/sites"},
      {"dot segment", "/app/./sites", 301, "", "/app/sites"},
      {"dot-dot segment", "/app/x/../jobs/", 301, "", "/app/jobs/"},
      {"dot-dot above root", "/../login", 301, "", "/login"},
      // The decoded path goes back escaped: a raw "\\" or tab sends browsers to another host.
      {"escaped backslash", "/%5C127.0.0.2:18444//x", 301, "", "/%5C127.0.0.2:18444/x"},
      {"escaped tab", "/%09/evil.test//x", 301, "", "/%09/evil.test/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    auto r = NewRequest("GET", c.target);
    mux.ServeHTTP(w, *r);
    EXPECT_EQ(w.Code, c.code);
    // One column is compared per row; the other is left empty and not looked at.
    if (c.code == 200) {
      EXPECT_EQ(w.Body, c.body);
    } else {
      EXPECT_EQ(w.Sent.Get("Location"), c.location);
    }
  }
}

TEST(ServeMux, AnswersNotFoundWithoutACatchAll) {
  ServeMux mux;
  // Without a final slash "/a" matches itself alone, so nothing covers "/b".
  mux.Handle("/a", named("a"));
  Recorder w;
  auto r = NewRequest("GET", "/b");
  mux.ServeHTTP(w, *r);
  EXPECT_EQ(w.Code, 404);
  EXPECT_EQ(w.Body, "404 page not found\n");
  EXPECT_EQ(w.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Error, WritesPlainTextWithNosniff) {
  Recorder w;
  // Stands for a length set before the handler failed: with 99 declared and the five bytes of
  // "nope\n" sent, a client would wait for 94 more.
  w.Header().Set("Content-Length", "99");
  Error(w, "nope", 403);
  EXPECT_EQ(w.Code, 403);
  EXPECT_EQ(w.Body, "nope\n");
  EXPECT_EQ(w.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Sent.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.Sent.Has("Content-Length"));
}

// A relative target starts from the request path's directory: from "/a/b/x", "../c" gives "/a/c".
// The query's "&" is escaped in the HTML body but not in Location.
TEST(Redirect, ResolvesTheTargetAndWritesGoBody) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* target;
    int code;
    const char* location;
    const char* body;
  } cases[] = {
      {"absolute path", "GET", "/x", "/login", 303, "/login",
       "<a href=\"/login\">See Other</a>.\n"},
      {"relative", "GET", "/a/x", "b", 302, "/a/b", "<a href=\"/a/b\">Found</a>.\n"},
      {"relative with dots and query", "GET", "/a/b/x", "../c?d=1&e=2", 301, "/a/c?d=1&e=2",
       "<a href=\"/a/c?d=1&amp;e=2\">Moved Permanently</a>.\n"},
      {"keeps trailing slash", "GET", "/x", "/app/./", 301, "/app/",
       "<a href=\"/app/\">Moved Permanently</a>.\n"},
      {"other scheme untouched", "GET", "/x", "https://example.test/a/../b", 302,
       "https://example.test/a/../b", "<a href=\"https://example.test/a/../b\">Found</a>.\n"},
      {"POST has no body", "POST", "/x", "/login", 303, "/login", ""},
      {"HEAD has no body", "HEAD", "/x", "/login", 303, "/login", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    auto r = NewRequest(c.method, c.path);
    Redirect(w, *r, c.target, c.code);
    EXPECT_EQ(w.Code, c.code);
    EXPECT_EQ(w.Sent.Get("Location"), c.location);
    EXPECT_EQ(w.Body, c.body);
    // HEAD has no body either, yet must name the type.
    if (std::string(c.method) != "POST") {
      EXPECT_EQ(w.Sent.Get("Content-Type"), "text/html; charset=utf-8");
    }
  }
}

// Only a slash that ends the input survives: "/a/./b/" keeps it, "/a/b/.." becomes "/a".
TEST(CleanPath, MatchesGo) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "/"},         {"a", "/a"},           {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"},
               {"/a/../..", "/"}, {"/a/b/../c", "/a/c"}, {"/..", "/"},      {"/a/b/..", "/a"}};
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace panel::httpd
