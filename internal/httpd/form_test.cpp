/*
 * Checks form parsing from two sides. Real curl requests go to a test server whose handler echoes
 * what the parser made of them, and hand-built requests with scripted bodies reach cases curl
 * would not produce: boundaries split across reads, odd parts and endless input. The scripted
 * bodies are placed on the request before parsing and are used up by it, so each scenario builds
 * its own request. Cookie parsing and formatting are covered at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/httpd/http.h"
#include "internal/httpd/test_server.h"

namespace panel::httpd {
namespace {

using httptest::NewRequest;
using httptest::RunCommand;
using httptest::TestServer;

// Silent except for errors, without certificate checks for the test server, and with a time limit
// so that a hanging server fails the test.
const std::string kFormCurl = "curl -sS -k --max-time 10 ";

// Reports what the form parser made of a request.
void echoForm(ResponseWriter& w, Request& r) {
  // A threshold of 16 bytes is below the 21 bytes of the uploaded file and forces it to disk. The
  // parse result is kept rather than acted on, because the values must be readable even when the
  // body is not multipart.
  int64_t maxMemory = r.URL.Query().Has("small") ? 16 : 32 << 20;
  auto parsed = r.ParseMultipartForm(maxMemory);
  std::string out =
      "a=" + r.FormValue("a") + " b=" + r.PostFormValue("b") + " query-b=" + r.URL.Query().Get("b");
  if (auto f = r.FormFile("f")) {
    auto content = (*f)->ReadAll();
    out += " file=" + (*f)->Filename + " size=" + std::to_string((*f)->Size) +
           " disk=" + ((*f)->tmpPath.empty() ? "no" : "yes") +
           " content=" + (content ? *content : content.error().message());
  } else if (!parsed) {
    out += " (" + parsed.error().message() + ")";
  }
  base::Ignore(w.Write(out + "\n"));
}

TEST(Form, ReadsQueryURLEncodedAndMultipartBodies) {
  TestServer s(echoForm);
  httptest::TempDir dir;
  { std::ofstream(dir / "up.txt") << "uploaded file content"; }
  // In the URL-encoded row a is in both the body and the query, and the body's value must win. The
  // plus sign decodes to a blank and the escapes to the two bytes of one UTF-8 character.
  struct Case {
    const char* name;
    std::string args;
    const char* want;
  } cases[] = {
      {"query only", "'" + s.URL("/f?a=1&b=2") + "'",
       "a=1 b= query-b=2 (request Content-Type isn't multipart/form-data)\n"},
      {"url-encoded body first", "-d 'a=x+y&b=%C3%A9' '" + s.URL("/f?a=q") + "'",
       "a=x y b=\xC3\xA9 query-b= (request Content-Type isn't multipart/form-data)\n"},
      {"multipart in memory",
       "-F a=1 -F b=two -F f=@" + (dir / "up.txt") + " '" + s.URL("/f") + "'",
       "a=1 b=two query-b= file=up.txt size=21 disk=no content=uploaded file content\n"},
      {"multipart spilled to disk",
       "-F b=two -F f=@" + (dir / "up.txt") + " '" + s.URL("/f?small=1") + "'",
       "a= b=two query-b= file=up.txt size=21 disk=yes content=uploaded file content\n"},
  };
  // The same expectations hold for both protocols, so the parser may not depend on how the body
  // arrives.
  for (const char* proto : {"--http1.1", "--http2"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(proto) + " " + c.name);
      auto o = RunCommand(kFormCurl + proto + " " + c.args);
      EXPECT_EQ(o.out, c.want);
    }
  }
}

// A preamble, a part without a name, and a file name with a path that must be dropped.
const std::string kOddMultipart =
    "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\nwith break"
    "\r\n--XyZ\r\nContent-Disposition: form-data\r\n\r\nignored"
    "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"../../etc/x.txt\"\r\n"
    "Content-Type: text/plain\r\n\r\n--XyZ is not a boundary here"
    "\r\n--XyZ--\r\nepilogue";

class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string s) : s(std::move(s)) {}
  // Hands out 7 bytes at a time so boundaries straddle reads.
  Result<size_t> Read(char* buf, size_t n) override {
    // The remaining length is part of the minimum, so the result becomes 0 at the end, which is
    // how a BodyReader signals it.
    size_t got = std::min({n, size_t{7}, s.size() - off});
    std::copy_n(s.data() + off, got, buf);
    off += got;
    return got;
  }

 private:
  std::string s;
  size_t off = 0;
};

// Builds a new request each time, since parsing uses up the body.
std::unique_ptr<Request> oddMultipartRequest() {
  auto r = NewRequest("POST", "/", {"Content-Type: multipart/form-data; boundary=XyZ"});
  r->Body = std::make_unique<StringBody>(kOddMultipart);
  return r;
}

TEST(Form, ParsesMultipartWithBoundaryOddities) {
  auto r = oddMultipartRequest();
  ASSERT_TRUE(r->ParseMultipartForm(1 << 20));
  EXPECT_EQ(r->FormValue("a"), "value\r\nwith break");
  auto f = r->FormFile("f");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Filename, "x.txt");
  // The line break before this text closed the part's headers and is already consumed, so the
  // dashes do not follow a line break within the content and are no delimiter.
  EXPECT_EQ(*(*f)->ReadAll(), "--XyZ is not a boundary here");
  EXPECT_EQ((*f)->Header.Get("Content-Type"), "text/plain");
}

// The streaming reader gives the same parts one at a time, in small reads; a part left half
// read is skipped by the next; once it has the body, the body is not parsed again.
TEST(Form, ReadsMultipartPartsOneByOne) {
  auto r = oddMultipartRequest();
  auto parts = r->MultipartReader();
  ASSERT_TRUE(parts);
  // The unnamed part shows up here although ParseMultipartForm would leave it out of the form.
  struct Want {
    const char* name;
    bool file;
    const char* fileName;
    const char* content;
  } wants[] = {
      {"a", false, "", "value\r\nwith break"},
      {"", false, "", "ignored"},
      {"f", true, "x.txt", "--XyZ is not a boundary here"},
  };
  for (const Want& want : wants) {
    SCOPED_TRACE(want.content);
    auto part = parts->NextPart();
    ASSERT_TRUE(part && *part);
    EXPECT_EQ((*part)->FormName, want.name);
    EXPECT_EQ((*part)->IsFile, want.file);
    EXPECT_EQ((*part)->FileName, want.fileName);
    std::string got;
    // Three bytes are fewer than any part holds, so every part takes several reads.
    char buf[3];
    while (auto n = parts->Read(buf, sizeof buf)) {
      // A successful Result holding 0 still counts as true in the loop condition, so the end of
      // the part needs its own check.
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, want.content);
  }
  auto end = parts->NextPart();
  // The call succeeds and the optional inside is empty: the end of the body is not an error.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // The streaming reader has claimed the body, so both ways of parsing it must now refuse.
  EXPECT_FALSE(r->ParseMultipartForm(1 << 20));
  EXPECT_FALSE(r->MultipartReader());

  auto skipping = oddMultipartRequest();
  auto some = skipping->MultipartReader();
  ASSERT_TRUE(some);
  ASSERT_TRUE(*some->NextPart());
  char one;
  // Takes only the "v" of "value"; the next call has to skip the rest, including the line break
  // inside the content.
  ASSERT_EQ(*some->Read(&one, 1), 1u);
  auto second = some->NextPart();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->FormName, "");
  auto third = some->NextPart();
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->FileName, "x.txt");
}

TEST(Form, RefusesBodiesPastTheLimit) {
  auto r = NewRequest("POST", "/", {"Content-Type: application/x-www-form-urlencoded"});
  class Endless : public BodyReader {
   public:
    // Never returns 0, so only the size limit can end the parse.
    Result<size_t> Read(char* buf, size_t n) override {
      std::fill_n(buf, n, 'a');
      return n;
    }
  };
  r->Body = std::make_unique<Endless>();
  auto parsed = r->ParseForm();
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "http: POST too large");
  // Whoever asks next learns the same, not an empty form that parsed.
  auto again = r->ParseForm();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "http: POST too large");

  // So does a bad escape, in the body or in the query, while the values before it stay.
  struct Case {
    const char* name;
    const char* target;
    const char* body;
  } cases[] = {
      {"in the body", "/?b=2", "a=1&c=%zz"},
      {"in the query", "/?b=%zz", "a=1"},
  };
  // In both rows a=1 comes from the body and must survive, whether the bad escape follows it there
  // or sits in the query.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = NewRequest("POST", c.target, {"Content-Type: application/x-www-form-urlencoded"});
    bad->Body = std::make_unique<StringBody>(c.body);
    auto first = bad->ParseForm();
    ASSERT_FALSE(first);
    auto second = bad->ParseForm();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), first.error().message());
    EXPECT_EQ(bad->FormValue("a"), "1");
  }

  auto limited = NewRequest("POST", "/", {"Content-Type: text/plain"});
  limited->Body = std::make_unique<Endless>();
  // Applied after the endless body is in place, as it is that body which gets limited. Reading
  // past 100 bytes must fail rather than look like a shorter, complete body.
  LimitBody(*limited, 100);
  auto all = ReadAll(*limited->Body);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "http: request body too large");
}

TEST(Cookies, ParsesAndFormats) {
  // Four pairs over two header lines give three cookies: the name with a blank in it is dropped
  // without affecting its neighbours, and the quotes around "two" are removed.
  auto r = NewRequest("GET", "/", {"Cookie: a=1; b=\"two\"; bad name=x", "Cookie: c=3"});
  auto all = r->Cookies();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(r->Cookie("b")->Value, "two");
  EXPECT_EQ(r->Cookie("c")->Value, "3");
  EXPECT_FALSE(r->Cookie("bad name"));
  Cookie c;
  c.Name = "session";
  c.Value = "abc";
  c.Path = "/";
  // A negative age is written as Max-Age=0, which tells the browser to delete the cookie at once.
  c.MaxAge = -1;
  c.HttpOnly = true;
  c.Secure = true;
  c.SameSite = "Lax";
  EXPECT_EQ(c.String(), "session=abc; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

}  // namespace
}  // namespace panel::httpd
