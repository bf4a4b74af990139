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

}  // namespace
}  // namespace panel::httpd
