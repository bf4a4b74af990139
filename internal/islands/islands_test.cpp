/*
 * Checks manifest lookup, error texts and file serving against bundles written to a temporary
 * directory and read through DirFS. The tests write the manifest or asset first and then call Page
 * or Assets on the same directory. This leaves the compiled-in bundle out of the results.
 */
#include "internal/islands/islands.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir_testing.h"
#include "internal/httpd/test_server.h"

namespace panel::islands {
namespace {

using httpd::httptest::NewRequest;
using httpd::httptest::Recorder;

// GoogleTest makes a new fixture for each test, so every test starts with its own directory and no
// manifest.
class Bundle : public ::testing::Test {
 protected:
  base::TempDir dir{"islands"};
};

TEST_F(Bundle, MountsAnIslandByNameOrEntryKey) {
  dir.write("manifest.json", R"({
    "src/transfer/main.ts": {"file": "assets/transfer-1a.js", "css": ["assets/transfer-2b.css"],
                             "name": "main", "isEntry": true},
    "src/other/main.ts": {"file": "assets/o.js", "name": "wizard"}
  })");
  embed::DirFS fs(dir.path());
  // No entry is named "transfer", since that module's name is "main", so this goes through the
  // key. The title holds a closing script tag, which must come out escaped or it would end the
  // script element that carries the payload.
  auto byKey = Page(fs, "transfer", tmpl::Map{{"title", "</script><b>"}});
  ASSERT_TRUE(byKey) << byKey.error().message();
  EXPECT_EQ(byKey->ID, "island-transfer");
  EXPECT_EQ(byKey->Boot, "{\"title\":\"\\u003c/script\\u003e\\u003cb\\u003e\"}");
  EXPECT_EQ(byKey->JS, "assets/transfer-1a.js");
  EXPECT_EQ(byKey->CSS, std::vector<std::string>{"assets/transfer-2b.css"});

  // The reverse lookup: "wizard" is found by name although its key says "other". A default Value
  // is encoded as "null", so Boot is never empty here.
  auto byName = Page(fs, "wizard", tmpl::Value());
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->JS, "assets/o.js");
  EXPECT_EQ(byName->Boot, "null");

  tmpl::Value mount = ToValue(*byKey);
  EXPECT_EQ(mount.Find("Boot")->kind(), tmpl::Value::Kind::kJS);
}

// Each step gets one stage further in Page than the last: no manifest, unparsable text, an entry
// with an empty file, and finally a good entry with a payload that cannot be encoded.
TEST_F(Bundle, ReportsWhatIsWrong) {
  embed::DirFS fs(dir.path());
  auto missing = Page(fs, "transfer", tmpl::Value());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("internal/islands/ui"), std::string::npos);

  dir.write("manifest.json", "[");
  auto broken = Page(fs, "transfer", tmpl::Value());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("islands manifest parse: ", 0), 0u);

  dir.write("manifest.json", R"({"src/transfer/main.ts": {"file": ""}})");
  auto absent = Page(fs, "transfer", tmpl::Value());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "islands manifest has no entry named \"transfer\"");

  dir.write("manifest.json", R"({"src/transfer/main.ts": {"file": "t.js"}})");
  // A function value has no JSON form, which makes the encoding step fail.
  tmpl::Func fn = [](std::span<const tmpl::Value>) -> base::Result<tmpl::Value> { return {}; };
  auto payload = Page(fs, "transfer", tmpl::Value(fn));
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().message().rfind("island boot payload: ", 0), 0u);
}

TEST_F(Bundle, ServesTheBundleWithoutCaching) {
  dir.write("assets/t.js", "export {}");
  embed::DirFS fs(dir.path());
  httpd::Handler h = Assets(fs);
  Recorder w;
  // The request offers gzip, so the missing Content-Encoding below shows that compression is off
  // and not merely unrequested.
  auto r = NewRequest("GET", "/static/islands/assets/t.js", {"Accept-Encoding: gzip"});
  h(w, *r);
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body, "export {}");
  EXPECT_FALSE(w.Sent.Has("Cache-Control"));
  EXPECT_FALSE(w.Sent.Has("Content-Encoding"));

  // The directory does not exist, so Assets falls back to the not-found handler even for a path
  // that was served above.
  embed::DirFS gone(dir / "nowhere");
  Recorder missing;
  Assets(gone)(missing, *r);
  EXPECT_EQ(missing.Code, 404);
}

}  // namespace
}  // namespace panel::islands
