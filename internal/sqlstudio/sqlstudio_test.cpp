/*
 * Exercises the page data and the file handler on a bundle laid out in a temporary directory
 * instead of the compiled-in one. The tests write the files they need, open the directory as a
 * bundle and pass it to the forms of Page and Assets that take one.
 */
#include "internal/sqlstudio/sqlstudio.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir_testing.h"
#include "internal/httpd/test_server.h"

namespace panel::sqlstudio {
namespace {

using httpd::httptest::NewRequest;
using httpd::httptest::Recorder;

// GoogleTest builds a new fixture for each test, so a manifest written by one test is not there in
// the next.
class Bundle : public ::testing::Test {
 protected:
  base::TempDir dir{"sqlstudio"};
};

TEST_F(Bundle, PageDataFromTheManifest) {
  dir.write("manifest.json", R"({
    "index.html": {"file": "assets/index-1a.js", "css": ["assets/index-2b.css"], "isEntry": true},
    "other.js": {"file": "assets/o.js"}
  })");
  embed::DirFS fs(dir.path());
  Boot boot;
  boot.Engine = "mysql";
  boot.APIBase = "/app/sql";
  boot.Me = "bob";
  boot.Lang = "en";
  boot.T["run"] = "</script><b>&\xE2\x80\xA8";
  auto page = Page(fs, boot);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->JS, "assets/index-1a.js");
  EXPECT_EQ(page->CSS, std::vector<std::string>{"assets/index-2b.css"});
  EXPECT_EQ(page->Boot, R"({"engine":"mysql","apiBase":"/app/sql","isAdmin":false,"accounts":[],)"
                        R"("roles":[],"me":"bob","lang":"en",)"
                        R"("t":{"run":"\u003c/script\u003e\u003cb\u003e\u0026\u2028"}})");
}

TEST_F(Bundle, ReportsWhatIsWrong) {
  embed::DirFS fs(dir.path());
  struct Case {
    const char* name;
    std::string manifest;  // empty: no file
    std::string prefix;
  } cases[] = {
      {"no manifest", "", "SQL Studio bundle missing — "},
      {"not JSON", "[", "SQL Studio manifest parse: "},
      {"no entry", R"({"main.js": {"file": "a.js"}})",
       "SQL Studio manifest has no index.html entry"},
      {"empty file", R"({"index.html": {"file": ""}})",
       "SQL Studio manifest has no index.html entry"},
  };
  // The rows share one directory and depend on their order: the row without a manifest has to come
  // first, because the later rows overwrite manifest.json and nothing removes it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.manifest.empty()) dir.write("manifest.json", c.manifest);
    auto page = Page(fs, Boot{});
    ASSERT_FALSE(page);
    EXPECT_TRUE(page.error().message().starts_with(c.prefix)) << page.error().message();
  }
}

// The second path lacks the slash after the prefix and must not reach the file that the first one
// finds; the third has the right prefix but names no file.
TEST_F(Bundle, ServesTheBundleUnderItsPrefixOnly) {
  dir.write("assets/index-1.js", "export {}");
  embed::DirFS fs(dir.path());
  httpd::Handler h = Assets(fs);
  struct Case {
    std::string path;
    int code;
  } cases[] = {
      {"/static/sqlstudio/assets/index-1.js", 200},
      {"/static/sqlstudioassets/index-1.js", 404},
      {"/static/sqlstudio/assets/none.js", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder w;
    auto r = NewRequest("GET", c.path, {});
    h(w, *r);
    EXPECT_EQ(w.Code, c.code);
    if (c.code == 200) {
      EXPECT_EQ(w.Body, "export {}");
    }
  }
}

}  // namespace
}  // namespace panel::sqlstudio
