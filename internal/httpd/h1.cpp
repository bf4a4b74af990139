// HTTP/1.1 over TLS. Each connection is served by one pooled thread that reads a request,
// runs the handler and writes the answer with blocking calls; the socket's asynchronous
// operations run on the connection's strand (BlockOn bridges the two). While a handler runs
// with the request body fully read, one background read waits on the socket so that a client
// that goes away cancels the request's context, as Go's server does.

// Boost 1.74's Asio needs <utility> before its headers under C++20 with g++ 12.
// clang-format off
#include <utility>
// clang-format on

#include <strings.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <deque>
#include <limits>

#include "internal/base/log.h"
#include "internal/httpd/conn.h"
#include "internal/httpd/sniff.h"

namespace panel::httpd {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr size_t kMaxHeaderBytes = 1 << 20;
// An unread request body up to this size is skipped to keep the connection; a longer one
// closes it.
constexpr size_t kMaxDrain = 256 << 10;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int64_t parseLength(std::string_view s) {
  int64_t v = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return -1;
  return v;
}

bool validHeaderKey(std::string_view k) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (c <= 0x20 || c >= 0x7f || kSeparators.find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

class H1Conn;

class H1Writer : public ResponseWriter, public Hijacker {
 public:
  H1Writer(H1Conn& c, Request& r, bool keepAlive)
      : conn(c), req(r), isHead(r.Method == "HEAD"), keepAlive(keepAlive) {}

  httpd::Header& Header() override { return header; }
  void WriteHeader(int code) override;
  Result<void> Write(std::string_view data) override;
  Result<void> Flush() override;
  Result<Hijacked> Hijack() override;
  // Sends what is left once the handler has returned.
  void finish();

  bool committed = false;  // the status line has gone out
  bool hijacked = false;
  bool failed = false;
  bool keepAliveAfter() const { return keepAlive && !failed; }

 private:
  Result<void> send(bool final);
  std::string head(bool final);

  H1Conn& conn;
  Request& req;
  httpd::Header header;
  int status = 0;
  bool wroteHeader = false;
  bool isHead;
  bool keepAlive;
  bool chunked = false;
  int64_t declaredLength = -1;
  int64_t written = 0;
  std::string buf;
  std::string errText;
};

class H1Body : public BodyReader {
 public:
  explicit H1Body(H1Conn& c) : conn(c) {}
  Result<size_t> Read(char* out, size_t n) override;

 private:
  H1Conn& conn;
};

class H1Conn : public Conn, public std::enable_shared_from_this<H1Conn> {
 public:
  H1Conn(std::shared_ptr<Server::Impl> core, std::unique_ptr<TlsStream> s, std::string remote,
         std::chrono::steady_clock::time_point deadline)
      : core(std::move(core)),
        stream(std::move(s)),
        ex(stream->get_executor()),
        timer(ex),
        remote(std::move(remote)),
        firstDeadline(deadline) {}

  void Start() override {
    core->pool.Submit([self = shared_from_this()] { self->run(); });
  }
  void Shutdown() override {
    asio::post(ex, [self = shared_from_this()] {
      self->shutdownRequested = true;
      if (self->idle) self->closeSocket();
    });
  }
  void Close() override {
    asio::post(ex, [self = shared_from_this()] { self->closeSocket(); });
  }

 private:
  friend class H1Writer;
  friend class H1Body;

  void run();
  bool serveOne(bool first);
  void answerBadRequest(int code, std::string_view text);
  // Writes bufs and waits for the write to finish.
  ErrorCode writeAll(const std::vector<asio::const_buffer>& bufs);
  // Queues the write of data and returns at once; errors surface on the next read.
  void writeLater(std::string data);
  // Waits until every queued write has finished.
  void drainWrites();
  void cancelCurrent() {
    std::scoped_lock lock(cancelMu);
    if (cancelRequest) cancelRequest();
  }

  // Strand side.
  void closeSocket() {
    if (socketClosed) return;
    socketClosed = true;
    cancelCurrent();
    ++timerGen;
    timer.cancel();
    ErrorCode ignored;
    stream->lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
    stream->lowest_layer().close(ignored);
  }
  void armTimer(std::chrono::steady_clock::time_point at) {
    uint64_t gen = ++timerGen;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this(), gen](ErrorCode ec) {
      if (!ec && gen == self->timerGen) self->closeSocket();
    });
  }
  void disarmTimer() {
    ++timerGen;
    timer.cancel();
  }
  // One write at a time goes to the stream; the rest wait here in order.
  struct PendingWrite {
    std::vector<asio::const_buffer> bufs;
    std::shared_ptr<std::string> owned;  // the bytes of a writeLater
    std::function<void(ErrorCode, size_t)> done;
  };
  void queueWrite(PendingWrite w) {
    writes.push_back(std::move(w));
    if (writes.size() == 1) startWrite();
  }
  void startWrite() {
    if (socketClosed) {
      while (!writes.empty()) {
        auto w = std::move(writes.front());
        writes.pop_front();
        if (w.done) w.done(asio::error::bad_descriptor, 0);
      }
      return;
    }
    asio::async_write(*stream, writes.front().bufs,
                      [self = shared_from_this()](ErrorCode ec, size_t n) {
                        auto w = std::move(self->writes.front());
                        self->writes.pop_front();
                        if (w.done) w.done(ec, n);
                        if (!self->writes.empty()) self->startWrite();
                      });
  }
  void startBackgroundRead() {
    if (reading || readErr || buf.size() > 0 || socketClosed) return;
    reading = true;
    stream->async_read_some(buf.prepare(4096), [self = shared_from_this()](ErrorCode ec, size_t n) {
      self->reading = false;
      self->buf.commit(n);
      if (ec) {
        self->readErr = ec;
        self->cancelCurrent();
      }
      if (auto w = std::move(self->readWaiter)) {
        self->readWaiter = nullptr;
        w(n > 0 ? ErrorCode() : self->readErr, n);
      }
    });
  }
  // Completes once request bytes are buffered or the socket failed.
  void waitData(std::function<void(ErrorCode, size_t)> cb) {
    if (buf.size() > 0) return cb({}, 0);
    if (readErr) return cb(readErr, 0);
    if (socketClosed) return cb(asio::error::bad_descriptor, 0);
    readWaiter = std::move(cb);
    startBackgroundRead();
  }

  std::shared_ptr<Server::Impl> core;
  std::unique_ptr<TlsStream> stream;
  asio::any_io_executor ex;
  asio::steady_timer timer;
  std::string remote;
  std::chrono::steady_clock::time_point firstDeadline;

  // Touched on the strand only (or by the connection thread inside BlockOn).
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::buffer_body>> parser;
  bool reading = false;
  bool idle = false;
  bool shutdownRequested = false;
  bool socketClosed = false;
  bool bodyDone = true;
  uint64_t timerGen = 0;
  ErrorCode readErr;
  std::function<void(ErrorCode, size_t)> readWaiter;
  std::deque<PendingWrite> writes;

  // The connection thread's own.
  bool expectContinue = false;
  H1Writer* writer = nullptr;

  std::mutex cancelMu;  // guards cancelRequest, called from the strand and the thread
  std::function<void()> cancelRequest;
};

ErrorCode H1Conn::writeAll(const std::vector<asio::const_buffer>& bufs) {
  return BlockOn(ex, [this, &bufs](auto cb) { queueWrite({bufs, nullptr, std::move(cb)}); }).first;
}

void H1Conn::writeLater(std::string data) {
  auto owned = std::make_shared<std::string>(std::move(data));
  asio::post(ex, [self = shared_from_this(), owned] {
    self->queueWrite({{asio::buffer(*owned)}, owned, nullptr});
  });
}

void H1Conn::drainWrites() {
  BlockOn(ex, [this](auto cb) { queueWrite({{}, nullptr, std::move(cb)}); });
}

void H1Conn::answerBadRequest(int code, std::string_view text) {
  std::string reply = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{} {}",
      code, StatusText(code), code, text);
  (void)writeAll({asio::buffer(reply)});
}

void H1Conn::run() {
  bool first = true;
  while (serveOne(first)) first = false;
  drainWrites();
  BlockOn(ex, [this](auto cb) {
    closeSocket();
    cb({}, 0);
  });
  core->remove(this);
}

bool H1Conn::serveOne(bool first) {
  // Wait for the request's first bytes, then read its header. An idle keep-alive connection
  // may wait for ever (Shutdown closes it); the header time-out starts with the first byte.
  bool gotData = false;
  auto [ec, ignored] = BlockOn(ex, [this, first, &gotData](auto cb) {
    if (first) armTimer(firstDeadline);
    idle = true;
    if (shutdownRequested) closeSocket();
    waitData([this, first, &gotData, cb = std::move(cb)](ErrorCode ec, size_t) mutable {
      idle = false;
      if (ec) return cb(ec, 0);
      gotData = true;
      parser.emplace();
      parser->header_limit(kMaxHeaderBytes);
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());  // handlers set their own
      if (!first) armTimer(std::chrono::steady_clock::now() + core->opts.ReadHeaderTimeout);
      http::async_read_header(*stream, buf, *parser,
                              [this, cb = std::move(cb)](ErrorCode ec, size_t n) {
                                disarmTimer();
                                bodyDone = parser->is_done();
                                cb(ec, n);
                              });
    });
  });
  if (ec && !gotData) return false;
  if (ec) {
    if (ec == http::error::header_limit) {
      answerBadRequest(431, "Request Header Fields Too Large");
    } else if (ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      answerBadRequest(400, "Bad Request");
    }
    return false;
  }

  auto& msg = parser->get();
  Request r;
  r.Method = std::string(msg.method_string());
  r.RequestURI = std::string(msg.target());
  auto url = ParseRequestURI(r.RequestURI);
  if (!url) {
    answerBadRequest(400, "Bad Request");
    return false;
  }
  r.URL = std::move(*url);
  r.ProtoMajor = static_cast<int>(msg.version() / 10);
  r.ProtoMinor = static_cast<int>(msg.version() % 10);
  r.Proto = fmt::format("HTTP/{}.{}", r.ProtoMajor, r.ProtoMinor);
  bool hasHost = false;
  for (const auto& f : msg) {
    if (equalFold(std::string_view(f.name_string().data(), f.name_string().size()), "Host")) {
      if (!hasHost) r.Host = std::string(f.value());
      hasHost = true;
      continue;
    }
    r.Header.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                 std::string_view(f.value().data(), f.value().size()));
  }
  if (!hasHost && r.ProtoMinor >= 1) {
    answerBadRequest(400, "Bad Request: missing required Host header");
    return false;
  }
  r.RemoteAddr = remote;
  r.TLS = true;
  if (auto cl = parser->content_length()) {
    r.ContentLength = static_cast<int64_t>(*cl);
  } else {
    r.ContentLength = bodyDone ? 0 : -1;
  }
  if (!bodyDone) r.Body = std::make_unique<H1Body>(*this);
  expectContinue =
      !bodyDone && r.ProtoMinor >= 1 && equalFold(r.Header.Get("Expect"), "100-continue");
  bool upgrade = equalFold(r.Header.Get("Upgrade"), "websocket");

  // Cancelled when the client goes away, the connection is closed or the handler returns.
  auto [ctx, cancel] = base::Context().WithCancel();
  r.SetContext(ctx);
  {
    std::scoped_lock lock(cancelMu);
    cancelRequest = cancel;
  }
  // A WebSocket handshake leaves the socket to the WebSocket, which reads it itself.
  if (bodyDone && !upgrade)
    asio::post(ex, [self = shared_from_this()] { self->startBackgroundRead(); });

  H1Writer w(*this, r, msg.keep_alive());
  writer = &w;
  core->reserveHandler(false);
  bool ok = core->runHandler(w, r);
  if (ok && !w.hijacked) w.finish();
  core->releaseHandler();
  writer = nullptr;
  cancel();
  {
    std::scoped_lock lock(cancelMu);
    cancelRequest = nullptr;
  }
  if (!ok || w.hijacked || !w.keepAliveAfter()) return false;

  // Skip what the handler left of the body, if that is cheap.
  if (!bodyDone) {
    H1Body rest(*this);
    char scratch[16384];
    size_t skipped = 0;
    for (;;) {
      auto n = rest.Read(scratch, sizeof scratch);
      if (!n) return false;
      if (*n == 0) break;
      skipped += *n;
      if (skipped > kMaxDrain) return false;
    }
  }
  return !core->stopping;
}

Result<size_t> H1Body::Read(char* out, size_t n) {
  if (n == 0) return 0;
  if (conn.expectContinue) {
    conn.expectContinue = false;
    if (conn.writer == nullptr || !conn.writer->committed) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (auto ec = conn.writeAll({asio::buffer(kContinue.data(), kContinue.size())})) {
        return base::Err("http: send 100 Continue: {}", ec.message());
      }
    }
  }
  for (;;) {
    auto [ec, got] = BlockOn(conn.ex, [this, out, n](auto cb) {
      if (conn.bodyDone) return cb({}, 0);
      auto& body = conn.parser->get().body();
      body.data = out;
      body.size = n;
      body.more = true;
      http::async_read_some(*conn.stream, conn.buf, *conn.parser,
                            [this, n, cb = std::move(cb)](ErrorCode ec, size_t) {
                              size_t got = n - conn.parser->get().body().size;
                              if (ec == http::error::need_buffer) ec = {};
                              if (!ec && conn.parser->is_done()) {
                                conn.bodyDone = true;
                                conn.startBackgroundRead();
                              }
                              cb(ec, got);
                            });
    });
    if (ec) {
      conn.cancelCurrent();
      if (ec == http::error::partial_message || ec == asio::error::eof ||
          ec == asio::ssl::error::stream_truncated) {
        return base::Err("unexpected EOF");
      }
      return base::Err("read request body: {}", ec.message());
    }
    if (got > 0) return got;
    if (conn.bodyDone) return 0;
  }
}

void H1Writer::WriteHeader(int code) {
  if (hijacked) {
    base::Logf("http: response.WriteHeader on hijacked connection");
    return;
  }
  if (wroteHeader) {
    base::Logf("http: superfluous response.WriteHeader call");
    return;
  }
  wroteHeader = true;
  status = code;
  if (header.Has("Content-Length")) declaredLength = parseLength(header.Get("Content-Length"));
}

Result<void> H1Writer::Write(std::string_view data) {
  if (hijacked) return base::Err("http: connection has been hijacked");
  if (failed) return base::Err(base::Error(errText));
  if (!wroteHeader) WriteHeader(200);
  if (!BodyAllowed(status)) {
    return base::Err("http: request method or response status code does not allow body");
  }
  written += static_cast<int64_t>(data.size());
  if (isHead) return {};
  if (declaredLength >= 0 && written > declaredLength) {
    return base::Err("http: wrote more than the declared Content-Length");
  }
  buf.append(data);
  if (buf.size() >= kResponseBuffer) return send(false);
  return {};
}

Result<void> H1Writer::Flush() {
  if (hijacked) return base::Err("http: connection has been hijacked");
  if (failed) return base::Err(base::Error(errText));
  if (!wroteHeader) WriteHeader(200);
  return send(false);
}

Result<Hijacked> H1Writer::Hijack() {
  if (committed) return base::Err("http: response already written");
  conn.drainWrites();  // the previous answer may still be on its way
  hijacked = true;
  keepAlive = false;
  return Hijacked{conn.stream.get(), conn.ex, conn.shared_from_this()};
}

void H1Writer::finish() {
  if (!wroteHeader) WriteHeader(200);
  if (failed) return;
  (void)send(true);
  if (declaredLength >= 0 && written < declaredLength && !isHead) keepAlive = false;
}

std::string H1Writer::head(bool final) {
  bool bodyAllowed = BodyAllowed(status);
  if (header.Get("Transfer-Encoding") == "chunked") header.Del("Transfer-Encoding");
  bool hasTE = header.Has("Transfer-Encoding");
  if (final && declaredLength < 0 && !hasTE && bodyAllowed && (!isHead || written > 0)) {
    declaredLength = written;
    header.Set("Content-Length", std::to_string(written));
  }
  if (!header.Has("Content-Type") && !hasTE && bodyAllowed && !buf.empty()) {
    header.Set("Content-Type", DetectContentType(buf));
  }
  if (!bodyAllowed) {
    header.Del("Transfer-Encoding");
    if (status != 304) header.Del("Content-Length");
  }
  chunked = bodyAllowed && !isHead && declaredLength < 0 && !hasTE && req.ProtoMinor >= 1;
  // Without a length or chunking, the body ends when the connection does.
  if (bodyAllowed && !isHead && declaredLength < 0 && !chunked) keepAlive = false;
  if (conn.core->stopping) keepAlive = false;
  if (!header.Has("Date")) header.Set("Date", DateNow());
  if (!keepAlive) {
    header.Set("Connection", "close");
  } else if (req.ProtoMinor == 0) {
    header.Set("Connection", "keep-alive");
  }
  std::string_view text = StatusText(status);
  std::string out = text.empty() ? fmt::format("HTTP/1.1 {:03} status code {}\r\n", status, status)
                                 : fmt::format("HTTP/1.1 {:03} {}\r\n", status, text);
  for (const auto& [k, v] : header.Fields()) {
    if (!validHeaderKey(k)) continue;
    out += k;
    out += ": ";
    for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  return out;
}

Result<void> H1Writer::send(bool final) {
  std::string headText;
  if (!committed) {
    headText = head(final);
    committed = true;
  }
  std::vector<asio::const_buffer> bufs;
  if (!headText.empty()) bufs.push_back(asio::buffer(headText));
  std::string chunkHead;
  if (!buf.empty()) {
    if (chunked) {
      chunkHead = fmt::format("{:x}\r\n", buf.size());
      bufs.push_back(asio::buffer(chunkHead));
      bufs.push_back(asio::buffer(buf));
      bufs.push_back(asio::buffer("\r\n", 2));
    } else {
      bufs.push_back(asio::buffer(buf));
    }
  }
  if (final && chunked) bufs.push_back(asio::buffer("0\r\n\r\n", 5));
  if (bufs.empty()) return {};
  if (final && keepAlive) {
    // The next request's read waits behind this write; no need to wait here.
    std::string all;
    all.reserve(asio::buffer_size(bufs));
    for (const auto& b : bufs) all.append(static_cast<const char*>(b.data()), b.size());
    conn.writeLater(std::move(all));
    buf.clear();
    return {};
  }
  ErrorCode ec = conn.writeAll(bufs);
  buf.clear();
  if (ec) {
    failed = true;
    errText = "write: " + ec.message();
    conn.cancelCurrent();
    return base::Err(base::Error(errText));
  }
  return {};
}

}  // namespace

std::shared_ptr<Conn> NewH1(const std::shared_ptr<Server::Impl>& core,
                            std::unique_ptr<TlsStream> stream, std::string remote,
                            std::chrono::steady_clock::time_point deadline) {
  return std::make_shared<H1Conn>(core, std::move(stream), std::move(remote), deadline);
}

}  // namespace panel::httpd
