#pragma once
// The request and response vocabulary every handler of the panel is written in, shaped after
// Go's net/http: a Request with its method, URL, headers, cookies, form values and body stream,
// and a ResponseWriter with Header, WriteHeader, Write and Flush. Handlers are plain blocking
// functions; the server (server.h) runs each on a thread of its own. A handler whose answer
// waits for data detaches it (ResponseWriter::Detach) and returns; the data's source writes
// it later without a thread waiting.
//
//   void hello(httpd::ResponseWriter& w, httpd::Request& r) {
//     w.Header().Set("Content-Type", "text/plain; charset=utf-8");
//     (void)w.Write("hello " + r.FormValue("name") + "\n");
//   }

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::httpd {

using base::Result;

// Header fields: keys compare without regard to case and keep the canonical form
// ("Content-Type"); a key may carry several values, in the order they were added.
class Header {
 public:
  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  // Every value of key.
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of key with value.
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // All fields in insertion order, keys in canonical form.
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields; }
  bool Empty() const { return fields.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields;
};

// "content-type" -> "Content-Type": Go's CanonicalMIMEHeaderKey.
std::string CanonicalHeaderKey(std::string_view key);

// Query or form values: a key may carry several values.
class Values {
 public:
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  const std::vector<std::string>* Find(std::string_view key) const;
  const std::map<std::string, std::vector<std::string>, std::less<>>& Map() const { return m; }
  // "a=1&b=x+y", keys sorted: Go's url.Values.Encode.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m;
};

// Parses "a=1&b=x+y". Pairs that do not decode are skipped; the first such failure (or a
// semicolon, which Go no longer accepts as a separator) is reported beside the values.
std::pair<Values, std::optional<base::Error>> ParseQuery(std::string_view query);

// Percent-decoding of a query component ('+' is a blank) and of a path ('+' stays).
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
// Percent-encoding for a query component and for a path (slashes kept).
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

struct URL {
  std::string Path;      // decoded: "/a b"
  std::string RawPath;   // the escaped form when it differs from PathEscape(Path), else ""
  std::string RawQuery;  // without '?'
  // The path as it travelled: RawPath when set, else PathEscape(Path).
  std::string EscapedPath() const;
  // ParseQuery(RawQuery), malformed pairs dropped.
  httpd::Values Query() const;
  // EscapedPath() followed by "?" and the query when there is one.
  std::string RequestURI() const;
};

// Splits a request target ("/a%20b?x=1") into a URL.
Result<URL> ParseRequestURI(std::string_view target);

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::optional<std::chrono::system_clock::time_point> Expires;
  int MaxAge = 0;  // < 0: delete now ("Max-Age=0"); 0: not sent; > 0: seconds
  bool Secure = false;
  bool HttpOnly = false;
  std::string SameSite;  // "", "Lax", "Strict" or "None"
  // The Set-Cookie header value; "" when the name is not a valid token.
  std::string String() const;
};

// The standard reason phrase of a status code ("Not Found"), "" for an unknown code.
std::string_view StatusText(int code);

// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT") and its parser (RFC 1123, RFC 850, asctime).
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s);

// The request body as a stream.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into buf; 0 means the body has ended.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads the rest of a body.
Result<std::string> ReadAll(BodyReader& body);

// An uploaded file of a multipart form: kept in memory or, past the memory threshold, in a
// temporary file that lives as long as the form.
struct FileHeader {
  std::string Filename;
  httpd::Header Header;
  int64_t Size = 0;
  std::string content;  // when held in memory
  std::string tmpPath;  // when spilled to disk
  // The file's bytes.
  Result<std::string> ReadAll() const;
  ~FileHeader();
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>, std::less<>> Value;
  std::map<std::string, std::vector<std::shared_ptr<FileHeader>>, std::less<>> File;
};

// What FormValue keeps of a multipart body in memory; the rest goes to temporary files.
inline constexpr int64_t kDefaultMultipartMemory = 32 << 20;

// The parts of a multipart/form-data body one after another, each read as it arrives: for a
// handler that stores uploads where they belong rather than in memory or temporary files (Go's
// multipart.Reader). At most 1000 parts, each header at most 10 KB.
class MultipartReader {
 public:
  struct Part {
    std::string FormName;  // the name of the form field
    bool IsFile = false;   // the part carries a filename
    std::string FileName;  // its last path element
    httpd::Header Header;
  };
  MultipartReader(BodyReader& body, std::string boundary);
  ~MultipartReader();
  MultipartReader(MultipartReader&&) noexcept;
  // The next part, skipping what is left of the one before; nullopt after the last.
  Result<std::optional<Part>> NextPart();
  // Reads up to n bytes of the current part; 0 at its end.
  Result<size_t> Read(char* buf, size_t n);

 private:
  struct State;
  std::unique_ptr<State> st;
};

class Request {
 public:
  std::string Method;  // "GET"
  httpd::URL URL;      // path and query of the request target
  std::string Proto;   // "HTTP/1.1" or "HTTP/2.0"
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  httpd::Header Header;              // without Host, which is in Host
  std::string Host;                  // the Host header or the :authority of HTTP/2
  std::string RemoteAddr;            // "127.0.0.1:51234"
  std::string RequestURI;            // the request target as sent
  int64_t ContentLength = -1;        // -1 when unknown
  bool TLS = false;                  // served over TLS
  std::unique_ptr<BodyReader> Body;  // never null; an empty stream when there is no body

  // Filled by ParseForm / ParseMultipartForm (FormValue calls them on demand).
  httpd::Values Form;      // query and POST body values, body values first
  httpd::Values PostForm;  // POST, PUT and PATCH body values
  std::shared_ptr<httpd::MultipartForm> MultipartForm;

  Request();
  ~Request();

  // Ends when the client goes away, the handler returns or the server is closed.
  base::Context Context() const { return ctx; }
  void SetContext(base::Context c) { ctx = std::move(c); }

  // The cookies of the Cookie headers; Cookie returns the first of that name.
  std::vector<httpd::Cookie> Cookies() const;
  std::optional<httpd::Cookie> Cookie(std::string_view name) const;

  // Parses the query and, for POST, PUT and PATCH with "application/x-www-form-urlencoded", the
  // body (at most 10 MB). Idempotent: a later call answers as the first did, its error
  // included, so that whoever asks after the first reader still learns the form is bad.
  Result<void> ParseForm();
  // ParseForm, then a "multipart/form-data" body: files up to maxMemory bytes in all are kept in
  // memory, the rest streamed to temporary files; other values at most 10 MB beyond that.
  Result<void> ParseMultipartForm(int64_t maxMemory);
  // The first value of key in the body, then in the query; parses on demand and ignores parse
  // errors, as Go does. Parsed on demand, a multipart body's files are held in memory, 32 MB at
  // most, and one larger is refused: only ParseMultipartForm, called on purpose, spills them to
  // temporary files, so that no handler that merely reads a value lets a client fill the disk.
  std::string FormValue(std::string_view key);
  // As FormValue, the body only.
  std::string PostFormValue(std::string_view key);
  // The first uploaded file of key (parsed on demand as FormValue does).
  Result<std::shared_ptr<FileHeader>> FormFile(std::string_view key);
  // The parts of a "multipart/form-data" body (POST, PUT, PATCH) to be read one by one, in
  // place of ParseMultipartForm: a body read so is not parsed again.
  Result<httpd::MultipartReader> MultipartReader();

 private:
  // The boundary of a multipart/form-data body of POST, PUT or PATCH.
  Result<std::string> multipartBoundary();
  // ParseMultipartForm; files past maxMemory go to temporary files only with spill.
  Result<void> parseMultipartForm(int64_t maxMemory, bool spill);

  base::Context ctx;
  bool formParsed = false;
  std::optional<base::Error> formErr;  // what the first ParseForm failed with
  bool multipartRead = false;          // MultipartReader has the body
};

// Makes Body fail with "http: request body too large" once more than n bytes were read: Go's
// http.MaxBytesReader.
void LimitBody(Request& r, int64_t n);

// A response whose handler has returned while the response stays open (see
// ResponseWriter::Detach): a stream that waits for data (an event stream, a job log, a long poll)
// holds no thread while it waits. Whoever has the data (the event bus, a job's log, a timer)
// writes it from its own thread; Write queues the bytes and returns at once, and the server
// sends them on. Every call may come from any thread.
class Stream {
 public:
  // Unsent bytes past which a write fails and ends the stream: the client reads nothing.
  static constexpr size_t kMaxBacklog = 256 << 10;

  virtual ~Stream() = default;
  // Queues data for the client. Fails once the stream has ended; a client that has left more
  // than kMaxBacklog unread, or has read nothing for the write time-out, loses the stream.
  virtual Result<void> Write(std::string_view data) = 0;
  // Ends the response once what is queued has gone out.
  virtual void End() = 0;
  // Whether the stream has ended: End, the client gone, a failed write, the server closing.
  virtual bool Done() const = 0;
  // fn runs once when the stream ends, whatever ends it, at once when it has ended already.
  // It runs on the thread that noticed (a poller's, the one that called End) and must not
  // block. A later call replaces an earlier fn that has not run yet.
  virtual void OnDone(std::function<void()> fn) = 0;
};

// The end-of-stream bookkeeping of a Stream: Done, OnDone and markEnded for the subclass.
class StreamEnd : public Stream {
 public:
  bool Done() const override {
    std::scoped_lock lock(endMu);
    return ended;
  }
  void OnDone(std::function<void()> fn) override {
    std::unique_lock lock(endMu);
    if (!ended) {
      onDone = std::move(fn);
      return;
    }
    lock.unlock();
    if (fn) fn();
  }

 protected:
  // Marks the stream ended and runs the callback; only the first call acts. Call it with no
  // lock held: the callback may call back into the stream.
  void markEnded() {
    std::function<void()> fn;
    {
      std::scoped_lock lock(endMu);
      if (ended) return;
      ended = true;
      fn = std::move(onDone);
      onDone = nullptr;
    }
    if (fn) fn();
  }

 private:
  mutable std::mutex endMu;  // guards the two below
  bool ended = false;
  std::function<void()> onDone;
};

// The writer through which a handler answers. Write sends the status 200 first when WriteHeader
// was not called; a Content-Type that is not set is sniffed from the first bytes.
class ResponseWriter : public base::Writer {
 public:
  // The header fields to send; changes after the status was written have no effect.
  virtual httpd::Header& Header() = 0;
  // Sends the status line and headers (at the latest with the first Write or Flush).
  virtual void WriteHeader(int code) = 0;
  Result<void> Write(std::string_view data) override = 0;
  // Sends what is buffered to the client now (server-sent events need it).
  virtual Result<void> Flush() = 0;
  // Whether Flush reaches the client incrementally.
  virtual bool CanFlush() const { return true; }
  // Takes the response over from the handler, which should return soon after: the status
  // (200 unless WriteHeader was called) and header go out now, the body follows through the
  // stream, and the connection serves nothing else until the stream ends. The request's
  // context ends with the handler; the stream's end is told by Stream::OnDone. Writes on w
  // fail afterwards. Fails for a HEAD request, a response already written without a way to
  // stream (Content-Length) and writers that cannot stream.
  virtual Result<std::shared_ptr<Stream>> Detach() {
    return base::Err("http: response cannot be detached");
  }
};

// Appends a Set-Cookie header; a cookie with an invalid name is dropped.
void SetCookie(ResponseWriter& w, const Cookie& c);

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace panel::httpd
