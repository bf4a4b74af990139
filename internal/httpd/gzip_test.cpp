/*
 * Runs curl against a test server over HTTP/1.1 and HTTP/2 to check what the gzip wrappers really
 * send, and calls the Accept-Encoding parser directly. The server tests look at the response
 * header for the encoding, then let curl decode a body to show that the stream is complete.
 */
#include "internal/httpd/gzip.h"

#include <gtest/gtest.h>

#include "internal/httpd/test_server.h"

namespace panel::httpd {
namespace {

using httptest::RunCommand;
using httptest::TestServer;

TEST(Gzip, CompressesForClientsThatAcceptIt) {
  std::string text(4000, 'x');
  TestServer s(Gzip([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "4000");  // dropped: the compressed length differs
    base::Ignore(w.Write(text));
  }));
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    std::string curl = std::string("curl -sS -k --max-time 10 ") + proto + " -D - ";
    auto zipped = RunCommand(curl + "-o /dev/null -H 'Accept-Encoding: gzip' '" + s.URL("/") + "'");
    std::string head = zipped.out;
    // HTTP/2 sends field names in lower case and HTTP/1.1 as they were set, so both are folded
    // before the search.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(head.find("content-encoding: gzip"), std::string::npos) << zipped.out;
    EXPECT_NE(head.find("vary: accept-encoding"), std::string::npos) << zipped.out;
    // The handler sets no type: text/plain shows that the sniffer saw the x's and not the gzip
    // bytes.
    EXPECT_NE(head.find("content-type: text/plain; charset=utf-8"), std::string::npos);
    EXPECT_EQ(head.find("content-length: 4000"), std::string::npos) << zipped.out;
    // With --compressed curl asks for an encoding and decodes it. The output also holds the header
    // because of -D -, hence a search and not a comparison.
    auto body = RunCommand(curl + "-o - --compressed '" + s.URL("/") + "'");
    EXPECT_NE(body.out.find(text), std::string::npos);
    // No Accept-Encoding goes out here, so the text must follow the blank line untouched; the Vary
    // field does not contain the word gzip.
    auto plain = RunCommand(curl + "'" + s.URL("/") + "'");
    EXPECT_EQ(plain.out.find("gzip"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("\r\n\r\n" + text), std::string::npos);
  }
}

// Pages are compressed; what else a handler answers (a stream it flushes, a download, an answer
// its handler compressed itself) goes out as written.
TEST(Gzip, CompressesOnlyPages) {
  // The doctype lets the sniffer recognise HTML on /sniffed, where the handler sets no type.
  std::string page = "<!doctype html><p>" + std::string(4000, 'x');
  TestServer s(GzipPages([&](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/page") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      // The choice falls at this call, before any body, and the status must survive the wrapper.
      w.WriteHeader(422);
      base::Ignore(w.Write(page));
    } else if (r.URL.Path == "/sniffed") {
      base::Ignore(w.Write(page));
    } else if (r.URL.Path == "/events") {
      w.Header().Set("Content-Type", "text/event-stream");
      base::Ignore(w.Write("data: one\n\n"));
      base::Ignore(w.Flush());
    } else if (r.URL.Path == "/encoded") {
      w.Header().Set("Content-Type", "text/html");
      // Only the label matters: the body is not real br data, and curl discards it undecoded.
      w.Header().Set("Content-Encoding", "br");
      base::Ignore(w.Write("raw"));
    } else {
      w.Header().Set("Content-Type", "application/octet-stream");
      base::Ignore(w.Write(std::string(4000, 'y')));
    }
  }));
  struct Case {
    const char* path;
    bool gzipped;
    // The leading space ties the match to a code standing after the protocol, as in "HTTP/2 422".
    const char* status;
  } cases[] = {{"/page", true, " 422"},
               {"/sniffed", true, " 200"},
               {"/events", false, " 200"},
               {"/encoded", false, " 200"},
               {"/download", false, " 200"}};
  for (const char* proto : {"--http1.1", "--http2"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(proto) + " " + c.path);
      std::string curl = std::string("curl -sS -k --max-time 10 ") + proto +
                         " -o /dev/null -D - -H 'Accept-Encoding: gzip' '" + s.URL(c.path) + "'";
      std::string head = RunCommand(curl).out;
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(head.find(c.status), std::string::npos) << head;
      EXPECT_EQ(head.find("content-encoding: gzip") != std::string::npos, c.gzipped) << head;
    }
    auto body = RunCommand(std::string("curl -sS -k --max-time 10 ") + proto + " --compressed '" +
                           s.URL("/page") + "'");
    // Without -D the output is the body alone, so it can be compared whole; a missing trailer or
    // lost bytes would show.
    EXPECT_EQ(body.out, page);
  }
}

// The cases cover a weight of 0, which names gzip yet refuses it, and gzipx, which a mere prefix
// match would accept.
TEST(Gzip, ReadsAcceptEncodingWeights) {
  struct Case {
    const char* header;
    bool accepts;
  } cases[] = {{"gzip", true},      {"deflate, gzip;q=0.5", true},
               {"gzip;q=0", false}, {"br", false},
               {"x-gzip", true},    {"gzipx", false}};
  for (const Case& c : cases) {
    auto r = httptest::NewRequest("GET", "/", {std::string("Accept-Encoding: ") + c.header});
    EXPECT_EQ(AcceptsGzip(*r), c.accepts) << c.header;
  }
}

}  // namespace
}  // namespace panel::httpd
