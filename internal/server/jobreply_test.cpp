/*
 * Calls the reply functions directly with requests built in memory and reads status, headers and
 * body back from a recorder. The cases cover both sides of the script test, the escaping of the
 * URL reply and the two text helpers.
 */
#include "internal/server/jobreply.h"

#include <gtest/gtest.h>

#include "internal/httpd/test_server.h"

namespace panel::server {
namespace {

using httpd::httptest::NewRequest;
using httpd::httptest::Recorder;

TEST(JobReply, ScriptsGetJSONAndFormsARedirect) {
  struct Case {
    const char* name;
    std::initializer_list<std::string_view> headers;
    bool ajax;
  } cases[] = {
      {"page script", {"X-Requested-With: fetch"}, true},
      {"htmx", {"HX-Request: true"}, true},
      {"htmx header with another value", {"HX-Request: 1"}, false},
      {"other X-Requested-With", {"X-Requested-With: XMLHttpRequest"}, false},
      {"plain form", {}, false},
  };
  // One table drives both checks, so the verdict of isAjax and the reply that jobResponse picks
  // cannot drift apart unnoticed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewRequest("POST", "/app/memcached", c.headers);
    EXPECT_EQ(isAjax(*r), c.ajax);
    Recorder w;
    jobResponse(w, *r, "j42", "/app/memcached?job=j42");
    if (c.ajax) {
      EXPECT_EQ(w.Code, 200);
      EXPECT_EQ(w.Sent.Get("Content-Type"), "application/json");
      EXPECT_EQ(w.Body, R"({"job":"j42"})");
    } else {
      EXPECT_EQ(w.Code, 303);
      EXPECT_EQ(w.Sent.Get("Location"), "/app/memcached?job=j42");
    }
  }
}

TEST(JobReply, URLReplyNamesTheJobAndThePage) {
  auto script = NewRequest("POST", "/app/migrate", {"X-Requested-With: fetch"});
  Recorder w;
  // An empty id, meaning that no job was started, must still give the script its URL.
  jobResponseURL(w, *script, "", "/app/restore?archive=a&b=<c>");
  EXPECT_EQ(w.Code, 200);
  // The escapes of "&", "<" and ">" and the closing newline are part of the expected body.
  EXPECT_EQ(w.Body, "{\"job\":\"\",\"url\":\"/app/restore?archive=a\\u0026b=\\u003cc\\u003e\"}\n");

  auto form = NewRequest("POST", "/app/migrate");
  Recorder redirected;
  jobResponseURL(redirected, *form, "j7", "/app/migrate?run=7");
  EXPECT_EQ(redirected.Code, 303);
  EXPECT_EQ(redirected.Sent.Get("Location"), "/app/migrate?run=7");
}

TEST(JobReply, PlainTextAndSSESafeText) {
  Recorder w;
  writeText(w, "ok\n");
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Body, "ok\n");
  // "\r\n" becomes one blank, not two, and the last "\r" leaves nothing.
  EXPECT_EQ(sseSafe("a\r\nb\nc\r"), "a b c");
}

}  // namespace
}  // namespace panel::server
