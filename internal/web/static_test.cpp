/*
 * Drives the static handler in process: a temporary directory stands in for the shipped tree, and
 * each request is recorded instead of sent over a connection. The fixture builds tree and handler
 * anew for each of its tests, get() runs one request through them, and the cases compare status,
 * cache headers, compression and conditional answers. gunzip() undoes the compression so that a
 * body can be compared with the file written. The last test leaves the fixture aside and looks
 * names up in the embedded tree.
 */
#include "internal/web/static.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/base/temp_dir_testing.h"
#include "internal/httpd/test_server.h"
#include "internal/web/templates_testing.h"

namespace panel::web {
namespace {

using httpd::httptest::NewRequest;
using httpd::httptest::Recorder;

std::string gunzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer instead of its own format.
  // The output buffer is fixed at 64 KiB, so a larger body does not reach Z_STREAM_END and comes
  // back as the corrupt marker, as does one cut off before its trailer.
  inflateInit2(&z, 16 + MAX_WBITS);
  std::string out(64 * 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<corrupt gzip>";
}

class StaticFiles : public ::testing::Test {
 protected:
  StaticFiles() {
    // app.js and APP.JS differ by case alone, so the tree needs a case-sensitive file system to
    // hold both.
    dir.write("app.js", "console.log('hello');");
    dir.write("app.css", "body { color: red; }");
    dir.write("APP.JS", "upper");
    dir.write("fonts/space-grotesk-400.woff2", "wOF2font");
    handler = StaticHandler(std::make_shared<embed::DirFS>(dir.path()));
  }
  Recorder get(std::string_view target, std::initializer_list<std::string_view> headers = {}) {
    Recorder w;
    auto r = NewRequest("GET", target, headers);
    handler(w, *r);
    return w;
  }

  base::TempDir dir{"web-test"};
  httpd::Handler handler;
};

TEST_F(StaticFiles, CachesVersionedURLsForAYear) {
  struct Case {
    const char* target;
    int code;
    const char* cache;
  };
  // An empty v counts as no version and gets the hour. The cache header is set before the path is
  // looked at, so the 404 rows carry one too.
  const Case cases[] = {
      {"/static/app.css?v=1a2b3c4d", 200, "public, max-age=31536000, immutable"},
      {"/static/app.css", 200, "public, max-age=3600"},
      {"/static/app.css?v=", 200, "public, max-age=3600"},
      {"/static/missing.css?v=1", 404, "public, max-age=31536000, immutable"},
      {"/elsewhere/app.css", 404, "public, max-age=3600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder w = get(c.target);
    EXPECT_EQ(w.Code, c.code);
    EXPECT_EQ(w.Sent.Get("Cache-Control"), c.cache);
  }
  Recorder css = get("/static/app.css");
  EXPECT_EQ(css.Body, "body { color: red; }");
  EXPECT_EQ(css.Sent.Get("Content-Type"), "text/css; charset=utf-8");
}

TEST_F(StaticFiles, CompressesOnlyTextTypes) {
  struct Case {
    const char* target;
    const char* acceptEncoding;
    bool gzipped;
  };
  const Case cases[] = {
      {"/static/app.js", "gzip, deflate, br", true},
      {"/static/app.js", "gzip;q=0", true},
      {"/static/app.css", "br, gzip", true},
      {"/static/app.js", "br", false},
      {"/static/app.js", nullptr, false},
      {"/static/APP.JS", "gzip", false},
      {"/static/fonts/space-grotesk-400.woff2", "gzip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + (c.acceptEncoding ? c.acceptEncoding : "-"));
    std::string header = c.acceptEncoding ? std::string("Accept-Encoding: ") + c.acceptEncoding
                                          : std::string("X-None: 1");
    Recorder w = get(c.target, {header});
    ASSERT_EQ(w.Code, 200);
    if (c.gzipped) {
      EXPECT_EQ(w.Sent.Get("Content-Encoding"), "gzip");
      EXPECT_EQ(w.Sent.Get("Vary"), "Accept-Encoding");
      // The file's own length would be wrong for the compressed body.
      EXPECT_FALSE(w.Sent.Has("Content-Length"));
      EXPECT_NE(gunzip(w.Body), "<corrupt gzip>");
    } else {
      EXPECT_FALSE(w.Sent.Has("Content-Encoding"));
    }
  }
  Recorder js = get("/static/app.js", {"Accept-Encoding: gzip"});
  EXPECT_EQ(gunzip(js.Body), "console.log('hello');");
  EXPECT_EQ(js.Sent.Get("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(StaticFiles, AnswersConditionalRequests) {
  Recorder first = get("/static/app.css");
  std::string modified = first.Sent.Get("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // The date is taken from the first answer, since the file gets its time only when the fixture
  // writes it.
  Recorder again = get("/static/app.css", {"If-Modified-Since: " + modified});
  EXPECT_EQ(again.Code, 304);
  EXPECT_EQ(again.Body, "");
}

TEST(StaticTree, HoldsTheProjectAndVendorFiles) {
  auto statics = EmbeddedSources().statics;
  for (const char* name :
       {"brelvane.svg", "brelvane-dark.svg", "brelvane-icon.svg", "brelvane.png", "htmx.min.js",
        "alpine.min.js", "xterm.js", "xterm.css", "xterm-addon-fit.js", "uplot.js", "uplot.css",
        "svgmap.js", "svgmap.css", "svg-pan-zoom.js", "fonts/space-grotesk-400.woff2",
        "fonts/space-grotesk-700.woff2"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(statics->Stat(name));
  }
}

}  // namespace
}  // namespace panel::web
