/*
 * Drives the static file handler in process, with recorded responses and a temporary directory as
 * its disk, and checks status, headers and body together. The fixture writes a fresh tree before
 * each of its tests, builds the handler over it and keeps the date the server reported, so that
 * conditional and range requests can send that same date back. Requests go through one helper,
 * which can also put an ETag on the response before the handler runs. One test changes files
 * between requests and sleeps past the caching intervals, so its steps depend on their order.
 * Prefix stripping and name validation are tested without the fixture.
 */
#include "internal/httpd/fileserver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/httpd/test_server.h"

namespace panel::httpd {
namespace {

using httptest::NewRequest;
using httptest::Recorder;
using httptest::TempDir;

// The stream is a temporary, so the file is closed and its content handed to the system before
// this returns. Writing to an existing path truncates that same file rather than putting a new one
// in its place, which matters to the caching test.
void writeFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class FileServerTest : public ::testing::Test {
 protected:
  // "noext" has no extension, so its type can only come from sniffing the content. "sub" has an
  // index.html and "list" has none, which separates serving an index from listing entries.
  void SetUp() override {
    writeFile(dir / "hello.txt", "hello, world\n");
    writeFile(dir / "noext", "<html><body>x</body></html>");
    writeFile(dir / "app.js", "let a = 1;\n");
    writeFile(dir / "sub/index.html", "<p>index</p>");
    writeFile(dir / "list/a.txt", "a");
    writeFile(dir / "list/b&c.txt", "b");
    std::filesystem::create_directories(dir.path / "list/inner");
    server = FileServer(std::make_shared<DirFS>(dir.path.string()));
    // The modification time differs from run to run, so the expected date is taken from a real
    // response instead of being written into the tests.
    Recorder w;
    auto r = NewRequest("GET", "/hello.txt");
    server(w, *r);
    lastModified = w.Sent.Get("Last-Modified");
  }

  Recorder get(std::string_view target, std::initializer_list<std::string_view> headers = {},
               std::string etag = "") {
    Recorder w;
    // The handler compares conditions with an ETag already present in the response headers, so it
    // must be set before the call.
    if (!etag.empty()) w.Header().Set("Etag", etag);
    auto r = NewRequest("GET", target, headers);
    server(w, *r);
    return w;
  }

  TempDir dir;
  Handler server;
  std::string lastModified;
};

TEST_F(FileServerTest, ServesFilesWithTypeLengthAndDate) {
  struct Case {
    const char* target;
    const char* type;
    const char* body;
  } cases[] = {
      {"/hello.txt", "text/plain; charset=utf-8", "hello, world\n"},
      {"/app.js", "text/javascript; charset=utf-8", "let a = 1;\n"},
      {"/noext", "text/html; charset=utf-8", "<html><body>x</body></html>"},
      {"/sub/", "text/html; charset=utf-8", "<p>index</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder w = get(c.target);
    EXPECT_EQ(w.Code, 200);
    EXPECT_EQ(w.Body, c.body);
    EXPECT_EQ(w.Sent.Get("Content-Type"), c.type);
    EXPECT_EQ(w.Sent.Get("Content-Length"), std::to_string(std::string_view(c.body).size()));
    EXPECT_EQ(w.Sent.Get("Accept-Ranges"), "bytes");
  }
  // The other tests send this date back. If it did not parse, their date conditions would be
  // exercising the path for unparsable dates.
  EXPECT_TRUE(ParseHTTPDate(lastModified).has_value()) << lastModified;
}

// The If-Unmodified-Since row names a moment one second after the epoch; the file was written
// later, so the precondition fails with 412.
TEST_F(FileServerTest, AnswersConditionalRequests) {
  struct Case {
    const char* name;
    std::string header;
    std::string etag;  // set by the caller before serving
    int code;
  } cases[] = {
      {"not modified since", "If-Modified-Since: " + lastModified, "", 304},
      {"modified since", "If-Modified-Since: Mon, 02 Jan 2006 15:04:05 GMT", "", 200},
      {"unparsable date", "If-Modified-Since: yesterday", "", 200},
      {"etag matches", "If-None-Match: \"v1\"", "\"v1\"", 304},
      {"weak etag matches", "If-None-Match: W/\"v1\"", "\"v1\"", 304},
      {"one of several matches", "If-None-Match: \"v0\", \"v1\"", "\"v1\"", 304},
      {"etag differs", "If-None-Match: \"v2\"", "\"v1\"", 200},
      {"etag wins over date", "If-None-Match: \"v2\"", "\"v1\"", 200},
      {"if-match fails", "If-Match: \"v2\"", "\"v1\"", 412},
      {"unmodified since the epoch fails", "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:01 GMT", "",
       412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w = get("/hello.txt", {c.header}, c.etag);
    EXPECT_EQ(w.Code, c.code);
    // A 304 tells the client to use its own copy, so neither a body nor a type for one may be
    // sent.
    if (c.code == 304) {
      EXPECT_EQ(w.Body, "");
      EXPECT_FALSE(w.Sent.Has("Content-Type"));
    }
  }
}

TEST_F(FileServerTest, AnswersRangeRequests) {
  struct Case {
    const char* name;
    std::string range;
    int code;
    const char* contentRange;
    const char* body;
  } cases[] = {
      {"first bytes", "bytes=0-4", 206, "bytes 0-4/13", "hello"},
      {"suffix", "bytes=-6", 206, "bytes 7-12/13", "world\n"},
      {"open end", "bytes=7-", 206, "bytes 7-12/13", "world\n"},
      {"end past size", "bytes=7-100", 206, "bytes 7-12/13", "world\n"},
      {"beyond the end", "bytes=100-", 416, "bytes */13", "invalid range: failed to overlap\n"},
      {"malformed", "bytes=5-2", 416, "", "invalid range\n"},
      {"other unit", "items=0-1", 416, "", "invalid range\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w = get("/hello.txt", {"Range: " + c.range});
    EXPECT_EQ(w.Code, c.code);
    EXPECT_EQ(w.Sent.Get("Content-Range"), c.contentRange);
    EXPECT_EQ(w.Body, c.body);
  }
  Recorder multi = get("/hello.txt", {"Range: bytes=0-1,7-8"});
  EXPECT_EQ(multi.Code, 206);
  // A match of rfind at position 0 is a prefix test; the boundary text that follows is left open.
  EXPECT_EQ(multi.Sent.Get("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(
      multi.Body.find(
          "Content-Range: bytes 0-1/13\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhe\r\n"),
      std::string::npos);
  EXPECT_NE(multi.Body.find("Content-Range: bytes 7-8/13"), std::string::npos);
  // The length has to cover the boundaries and part headers too, not just the four content bytes
  // "he" and "wo".
  EXPECT_EQ(multi.Sent.Get("Content-Length"), std::to_string(multi.Body.size()));
  // A stale If-Range gets the whole file.
  Recorder stale =
      get("/hello.txt", {"Range: bytes=0-4", "If-Range: Mon, 02 Jan 2006 15:04:05 GMT"});
  EXPECT_EQ(stale.Code, 200);
  EXPECT_EQ(stale.Body, "hello, world\n");
  // With the file's own date in If-Range the range still holds, so the answer is partial again.
  Recorder fresh = get("/hello.txt", {"Range: bytes=0-4", "If-Range: " + lastModified});
  EXPECT_EQ(fresh.Code, 206);
}

TEST_F(FileServerTest, ListsDirectoriesAndRedirectsToCanonicalPaths) {
  Recorder list = get("/list/");
  EXPECT_EQ(list.Code, 200);
  EXPECT_EQ(list.Sent.Get("Content-Type"), "text/html; charset=utf-8");
  // Directories carry a trailing slash in both link and text. The ampersand is escaped in the
  // visible text but stands as it is in the href.
  EXPECT_EQ(list.Body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a.txt\">a.txt</a>\n<a href=\"b&c.txt\">b&amp;c.txt</a>\n"
            "<a href=\"inner/\">inner/</a>\n</pre>\n");
  // The locations are relative: from "/list", "list/" resolves to "/list/", and from
  // "/hello.txt/", "../hello.txt" resolves to "/hello.txt". A query string survives the redirect.
  struct Case {
    const char* target;
    int code;
    const char* location;
  } cases[] = {
      {"/list", 301, "list/"},
      {"/list?x=1", 301, "list/?x=1"},
      {"/hello.txt/", 301, "../hello.txt"},
      {"/sub/index.html", 301, "./"},
      {"/missing.txt", 404, ""},
      {"/list/../../etc/passwd", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder w = get(c.target);
    EXPECT_EQ(w.Code, c.code);
    EXPECT_EQ(w.Sent.Get("Location"), c.location);
  }
}

// Files kept in memory are served as the disk has them once the recheck interval has passed:
// changed in place (same size and mtime), replaced, grown past what is kept, removed, made a
// directory (a redirect to it). First while too new to be kept, then after they settled.
TEST_F(FileServerTest, ServesKeptFilesAsTheDiskHasThem) {
  namespace fs = std::filesystem;
  std::string big(100 << 10, 'b');
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    int code;
    std::string body;
  } cases[] = {
      {"inplace.txt",
       [](const fs::path& p) {
         // Overwriting three of the seven bytes and restoring the time leaves size and mtime as
         // they were, so a check of those two alone would miss the change. Adding the in flag
         // keeps ofstream from truncating, which is why "file" remains.
         auto mtime = fs::last_write_time(p);
         std::ofstream(p, std::ios::binary | std::ios::in) << "NEW";
         fs::last_write_time(p, mtime);
       },
       200, "NEWfile"},
      {"renamed.txt",
       [](const fs::path& p) {
         // Renaming over the path puts a different file there instead of altering the old one.
         writeFile(p.string() + ".tmp", "replaced");
         fs::rename(p.string() + ".tmp", p);
       },
       200, "replaced"},
      {"grown.txt", [&](const fs::path& p) { writeFile(p, big); }, 200, big},
      {"removed.txt", [](const fs::path& p) { fs::remove(p); }, 404, "404 page not found\n"},
      {"nowdir.txt",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       301, ""},
  };
  for (const Case& c : cases) writeFile(dir / c.name, "oldfile");
  for (const Case& fresh : cases) {
    SCOPED_TRACE(std::string("fresh ") + fresh.name);
    EXPECT_EQ(get(std::string("/") + fresh.name).Body, "oldfile");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These two requests come after the files settled and before the change, so a kept copy exists
    // to go stale; the range must work from it as well.
    EXPECT_EQ(get(std::string("/") + c.name).Body, "oldfile");
    EXPECT_EQ(get(std::string("/") + c.name, {"Range: bytes=1-2"}).Body, "ld");
    c.change(dir.path / c.name);
  }
  // Longer than the 100 ms for which a kept file may go unchecked.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w = get(std::string("/") + c.name);
    EXPECT_EQ(w.Code, c.code);
    EXPECT_EQ(w.Body, c.body);
    if (c.code == 200) {
      EXPECT_EQ(w.Sent.Get("Content-Length"), std::to_string(c.body.size()));
      // Ranges must come from the new content too: "NEWfile" gives "EW".
      EXPECT_EQ(get(std::string("/") + c.name, {"Range: bytes=1-2"}).Body, c.body.substr(1, 2));
    }
  }
  // A file written again right after it was served.
  writeFile(dir / "fresh.txt", "one");
  EXPECT_EQ(get("/fresh.txt").Body, "one");
  // Both contents are three bytes long and there is no pause, so the size cannot reveal the
  // rewrite.
  writeFile(dir / "fresh.txt", "two");
  EXPECT_EQ(get("/fresh.txt").Body, "two");
}

TEST(StripPrefix, HandsOnTheRestOfThePath) {
  std::string seen;
  Handler h = StripPrefix("/static", [&](ResponseWriter&, Request& r) { seen = r.URL.Path; });
  Recorder w;
  auto r = NewRequest("GET", "/static/app.css");
  h(w, *r);
  EXPECT_EQ(seen, "/app.css");
  // The caller's request still has its full path after the call, so the stripping must not leak
  // out of the handler.
  EXPECT_EQ(r->URL.Path, "/static/app.css");
  Recorder other;
  auto o = NewRequest("GET", "/elsewhere");
  h(other, *o);
  EXPECT_EQ(other.Code, 404);
}

// The rejected names cover an empty name, a leading, trailing or doubled slash, and dot segments
// at the start or in the middle.
TEST(ValidPath, AcceptsOnlyCleanUnrootedNames) {
  for (const char* ok : {".", "a", "a/b.txt"}) EXPECT_TRUE(ValidPath(ok)) << ok;
  for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/../b", ".."}) {
    EXPECT_FALSE(ValidPath(bad)) << bad;
  }
}

}  // namespace
}  // namespace panel::httpd
