/*
 * Checks CanonicalHeaderKey and ParseRequestURI against tables of inputs and expected results, and
 * that Header finds a key written in another case. SCOPED_TRACE names the failing row.
 */
#include "internal/httpd/http.h"

#include <gtest/gtest.h>

namespace panel::httpd {
namespace {

TEST(CanonicalHeaderKey, AsGoWritesThem) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-ACCEL-buffering", "X-Accel-Buffering"},
      {"hx-request", "Hx-Request"},
      {"x-1a--b", "X-1a--B"},
      {"", ""},
      {"bad key", "bad key"},              // not a token: left alone
      {"caf\xc3\xa9-x", "caf\xc3\xa9-x"},  // neither is a byte past ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(CanonicalHeaderKey(c.key), c.want);
  }
  // Set and Get meet whatever the case.
  Header h;
  h.Set("x-panel-thing", "1");
  EXPECT_EQ(h.Get("X-PANEL-THING"), "1");
}

// RawPath is expected only where escaping Path again would not give back what was sent. "/a%20b"
// decodes to "/a b" and re-escapes to itself, so it stays empty; "/a%2fb" decodes to "/a/b", whose
// slash would not be escaped again.
TEST(ParseRequestURI, DecodesThePathAndKeepsTheEscapedFormWhereItDiffers) {
  struct Case {
    const char* target;
    const char* path;
    const char* rawPath;
    const char* rawQuery;
  } cases[] = {
      {"/static/app.css", "/static/app.css", "", ""},
      {"/a+b/c;d=1,e@f:g$h&i~j", "/a+b/c;d=1,e@f:g$h&i~j", "", ""},
      {"/a%20b", "/a b", "", ""},
      {"/a%2fb", "/a/b", "/a%2fb", ""},
      {"/a%7e", "/a~", "/a%7e", ""},
      {"/a b", "/a b", "/a b", ""},
      {"/x?y=1&z", "/x", "", "y=1&z"},
      {"https://host/p?q", "/p", "", "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto u = ParseRequestURI(c.target);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawPath, c.rawPath);
    EXPECT_EQ(u->RawQuery, c.rawQuery);
  }
  // Refused are a non-hex escape, a truncated one, a target with neither leading slash nor scheme,
  // and an empty one.
  for (const char* bad : {"/%zz", "/a%2", "x/y", ""}) EXPECT_FALSE(ParseRequestURI(bad)) << bad;
}

}  // namespace
}  // namespace panel::httpd
