// HTTP/1.1 over TLS. After the handshake the TLS session leaves Asio's stream (TlsSession), so
// an idle connection keeps only the session and its socket, armed on the input poller. A
// request is read without blocking on the poller thread that the input woke; a request that is
// not all there yet, or a small body that has not all arrived, parks the connection again
// without a thread. The same thread then runs the handler, unless as many handlers as the
// poller allows block on its threads already (a pooled thread does then), and writes the
// answer with blocking calls on the socket itself, so a request costs no hop to another thread.
// A request whose body is still to come goes to the server's few body readers instead, and its
// body must keep a minimum pace (BodyPace). What the socket does not take of an answer, up to
// kMaxUnsent, waits in the connection's buffer while the handler is done; the connection then
// waits, parked, for the client to take it before it reads the next request, so a client that
// pipelines requests and reads no answer holds no thread. A blocking read or write gives up
// once the client sends or takes nothing for ReadTimeout or WriteTimeout; other threads stop it
// by shutting the socket down (Shutdown, Close, the socket watcher's header and idle time-outs).
// The watcher also reports the client hanging up, which cancels the context of the request in
// progress, as Go's server does. A detached response (Detach) keeps the connection without its
// thread: what its source writes is sent by a pooled thread while the socket takes it.

// Boost 1.74's Asio needs <utility> before its headers under C++20 with g++ 12.
// clang-format off
#include <utility>
// clang-format on

#include <sys/socket.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/httpd/conn.h"
#include "internal/httpd/sniff.h"

namespace panel::httpd {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// An unread request body up to this size is skipped to keep the connection; a longer one
// closes it.
constexpr size_t kMaxDrain = 256 << 10;
// A request body of a known length up to this size is read, without a thread, before the
// handler runs: a client that never sends it holds no thread.
constexpr size_t kPrereadBody = 64 << 10;
// How long, and for how much of the body, a connection closed before its client has sent all
// of a body waits for the client to stop (endAfterAnswer). The bytes cover what the kernel's
// receive buffer may hold already (it grows to several MB): closing on data unread resets the
// connection, and the client loses the answer it has not read yet.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kMaxLinger = 16 << 20;

using base::EqualFold;

bool validHeaderKey(std::string_view k) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (c <= 0x20 || c >= 0x7f || kSeparators.find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

// Whether a header block has a line that continues the one before (obsolete line folding).
bool foldedLine(std::string_view head) {
  for (size_t i = head.find("\r\n"); i != std::string_view::npos; i = head.find("\r\n", i + 2)) {
    if (i + 2 < head.size() && (head[i + 2] == ' ' || head[i + 2] == '\t')) return true;
  }
  return false;
}

// Whether the Transfer-Encoding lines name exactly one coding, chunked.
bool onlyChunked(const std::vector<std::string>& lines) {
  int codings = 0;
  bool chunked = false;
  for (const std::string& line : lines) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view tok = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (tok.empty()) continue;
      ++codings;
      chunked = EqualFold(tok, "chunked");
    }
  }
  return codings == 1 && chunked;
}

class H1Conn;

class H1Writer : public BufferedWriter, public Hijacker {
 public:
  H1Writer(H1Conn& c, Request& r, bool keepAlive)
      : BufferedWriter(r.Method == "HEAD", kResponseBuffer),
        conn(c),
        req(r),
        keepAlive(keepAlive) {}

  void WriteHeader(int code) override;
  Result<void> Write(std::string_view data) override { return write(data, nullptr); }
  Result<void> WriteTaking(std::string& data) override { return write(data, &data); }
  Result<void> Flush() override;
  Result<Hijacked> Hijack() override;
  Result<std::shared_ptr<Stream>> Detach() override;
  // Sends what is left once the handler has returned.
  void finish();

  bool committed = false;  // the status line has gone out
  bool hijacked = false;
  bool detached = false;
  bool failed = false;
  bool keepAliveAfter() const { return keepAlive && !failed; }

 private:
  // Write, taking owned (data's own string) where the buffer is empty.
  Result<void> write(std::string_view data, std::string* owned);
  // Sends what is buffered; what the socket does not take may wait in the connection's buffer,
  // up to kMaxUnsent, unless all of it is to reach the client now (a flush).
  Result<void> send(bool final, bool flush = false);
  // The status line and header; bodyHint is what will follow it in the same buffer.
  std::string head(bool final, size_t bodyHint);

  H1Conn& conn;
  Request& req;
  bool keepAlive;
  bool chunked = false;
  std::string errText;
};

class H1Body : public BodyReader {
 public:
  explicit H1Body(H1Conn& c) : conn(c) {}
  Result<size_t> Read(char* out, size_t n) override;

 private:
  H1Conn& conn;
};

// A detached response. Its bytes go out on a pooled thread, one sender at a time, which holds
// the thread only while the socket takes them; in between nothing waits.
class H1Stream : public StreamEnd, public std::enable_shared_from_this<H1Stream> {
 public:
  H1Stream(std::shared_ptr<H1Conn> c, bool chunked) : chunked(chunked), conn(std::move(c)) {}
  Result<void> Write(std::string_view data) override;
  void End() override;
  // The client has gone or the server closes: ends at once, dropping what is queued.
  void Abort();

 private:
  // Starts a sender unless one runs.
  void kickLocked();
  // Sends what is queued until nothing is; closes the connection once the stream has ended.
  void drain();

  const bool chunked;
  std::mutex mu;                 // guards everything below
  std::shared_ptr<H1Conn> conn;  // until the stream has closed it
  std::string pending;           // framed, not yet sent
  bool sending = false;          // a pooled thread runs drain
  bool ending = false;           // End: close once pending is out
  bool aborted = false;
};

class H1Conn : public Conn,
               public SocketWatcher::Target,
               public InputPoller::Target,
               public std::enable_shared_from_this<H1Conn> {
 public:
  H1Conn(std::shared_ptr<Server::Impl> core, TlsSession s, std::string remote,
         std::chrono::steady_clock::time_point deadline)
      : core(std::move(core)),
        tls(std::move(s)),
        fd(tls.Fd()),
        remote(std::move(remote)),
        firstDeadline(deadline) {}

  void Start() override {
    // Without input come with the handshake, run only registers the connection and parks it.
    if (tls.HasInput()) {
      serveHere();
    } else {
      run();
    }
  }
  void Shutdown() override {
    std::shared_ptr<H1Stream> st;
    {
      std::scoped_lock lock(sockMu);
      shutdownRequested = true;
      if (idle) interruptLocked();
      st = detached;
    }
    if (st) st->End();
  }
  void Close() override {
    std::shared_ptr<H1Stream> st;
    {
      std::scoped_lock lock(sockMu);
      interruptLocked();
      st = detached;
    }
    cancelCurrent();
    if (st) st->Abort();
  }
  void Evict() override {
    std::scoped_lock lock(sockMu);
    if (parked)
      interruptLocked();  // the poller then reports it, and the thread that has it
                          // finds the socket shut
  }
  void DeadlinePassed() override {
    {
      std::scoped_lock lock(sockMu);
      if (trimOwed) {
        trimOwed = false;
        // Parked, nothing else touches the connection until the lock is let go; one woken
        // meanwhile moves its deadline on by itself.
        if (parked) {
          trim();
          moveDeadline(idleUntil);
        }
        return;
      }
      // A deadline moved on just as it passed: the watcher is to hold the one wanted now.
      auto want = deadlineAt.load();
      if (want > std::chrono::steady_clock::now().time_since_epoch().count()) {
        if (want != kNoDeadline) {
          core->watcher.SetDeadline(watchId, std::chrono::steady_clock::time_point(
                                                 std::chrono::steady_clock::duration(want)));
        }
        return;
      }
      interruptLocked();
    }
    cancelCurrent();
  }
  void InputReady() override {
    // The poller knows us by a plain pointer and can call while the last owner lets go.
    auto self = weak_from_this().lock();
    if (!self) return;
    {
      std::scoped_lock lock(sockMu);  // orders what the parking thread did before this thread
      parked = false;
    }
    serveHere();
  }
  void HungUp() override {
    peerGone = true;
    cancelCurrent();
    std::shared_ptr<H1Stream> st;
    {
      std::scoped_lock lock(sockMu);
      st = detached;
    }
    if (st) st->Abort();
  }

 private:
  friend class H1Writer;
  friend class H1Body;
  friend class H1Stream;

  // Serves requests until the connection ends, waits, parked, for the next one, or is left
  // to a detached response or a body reader (bodyThread: this is one).
  void run(bool bodyThread = false);
  // Runs run on this poller thread unless as many handlers as the poller allows block on its
  // threads already; on a pooled thread then.
  void serveHere() {
    if (core->poller.TryBeginBlocking()) {
      run();
      core->poller.EndBlocking();
    } else {
      core->pool.Submit([self = shared_from_this()] { self->run(); });
    }
  }
  // Unregisters and closes the socket and drops the connection; by the thread that has it.
  void closeConn();
  void interrupt() {
    std::scoped_lock lock(sockMu);
    interruptLocked();
  }
  // Handed: a body reader serves the request.
  enum class Step { Next, End, Parked, Detached, Handed };
  // Where the reading of the next request stands, across parking: before it, in its header, in
  // the body read ahead, with a body still to come (for a body reader), or with the answer to
  // the last one still going out, or closing after it.
  enum class Phase { Await, Header, Body, Streamed, Drain, Linger };
  Step serveOne(bool first, bool bodyThread);
  // Sends what waits of the last answer; parks until the socket has room while some is left.
  Step drainOutput();
  // Ends the connection after its last answer, with TLS's close_notify first: without it the
  // client cannot tell the end of the answer from a cut connection (a body that runs to the
  // close above all). An alert the socket cannot take at once goes out as the rest of an
  // answer does, parked (Drain). Closed on input still unread (the rest of a body the client
  // goes on sending), the socket would reset the connection, which can cost the client the
  // answer: then the connection half-closes and drops what comes, parked, until the client
  // stops or kLinger or kMaxLinger runs out.
  Step endAfterAnswer();
  // Whether the body of the request read is all in hand (or there is none).
  bool bodyInHand() const {
    auto cl = parser->content_length();
    return bodyDone || (cl && buf.size() >= *cl);
  }
  // Reads on until the whole header is in buf and parses it.
  Step readHeader();
  // Reads a small body of a known length into buf.
  Step prereadBody();
  // Fills r from the parsed header; false once a refusal has been sent.
  bool buildRequest(Request& r);
  // Reads into buf what has arrived, waiting for it with block (until `until` at the latest):
  // would_block without block when nothing has.
  size_t readSome(
      bool block, ErrorCode& ec,
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  // Parses what buf holds of the request; need_more when the parser wants more input.
  void parse(ErrorCode& ec);
  // Whether nothing of the client's input is held anywhere but in the socket.
  bool nothingBuffered() const { return buf.size() == 0 && !tls.HasInput(); }
  // Lets the connection wait for its next request without a thread: the poller resumes it.
  // The buffers go at once after the handshake, else once it has waited kTrimAfter.
  void park(bool first);
  // Frees what an idle connection does not need.
  void trim();
  // Parks partway through a request, keeping what has been read of it; with output, until the
  // socket has room for the rest of an answer.
  void parkPartial(bool output = false);
  // Waits for the first bytes of the next request; false when the connection is to end.
  Step awaitRequest(bool first);
  void answerBadRequest(int code, std::string_view text);
  // Writes on the blocking socket; a client that takes nothing for WriteTimeout is cut off.
  ErrorCode writeAll(std::string_view data) { return tls.Write(data, true); }
  void cancelCurrent() {
    std::scoped_lock lock(cancelMu);
    if (cancelRequest) cancelRequest();
  }
  // Another thread's way to stop the connection thread's blocking reads and writes: they fail
  // once the socket is shut down, while the descriptor stays the thread's to close.
  void interruptLocked() {
    if (socketOpen) ::shutdown(fd, SHUT_RDWR);
  }
  // The time-outs of the connection thread; either replaces the trim deadline.
  void setDeadline(std::chrono::steady_clock::time_point at) {
    noTrim();
    moveDeadline(at);
  }
  void clearDeadline() {
    noTrim();
    if (!deadlineSet) return;
    moveDeadline(std::chrono::steady_clock::time_point::max());
    deadlineSet = false;
  }
  // As the watcher's MoveDeadline: by the thread that has the connection.
  void moveDeadline(std::chrono::steady_clock::time_point at) {
    deadlineAt = at.time_since_epoch().count();
    core->watcher.MoveDeadline(watchId, *this, at);
    deadlineSet = true;
  }
  void noTrim() {
    if (!trimOwed.load(std::memory_order_relaxed)) return;
    std::scoped_lock lock(sockMu);
    trimOwed = false;
  }

  std::shared_ptr<Server::Impl> core;
  TlsSession tls;  // the connection thread's; its socket closes in closeConn
  int fd;
  std::string remote;
  std::chrono::steady_clock::time_point firstDeadline;
  uint64_t watchId = 0;
  // The parent of the requests' contexts, never cancelled: one per connection rather than one
  // per request.
  base::Context background;

  // The connection thread's own (whichever thread serves it at the time).
  bool first = true;
  bool resumed = false;  // woken by the poller: input (or the end) is there
  Phase phase = Phase::Await;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::buffer_body>> parser;
  bool bodyDone = true;
  bool deadlineSet = false;
  bool expectContinue = false;
  bool closeAfterDrain = false;  // the answer that drains is the connection's last
  bool lingerAfter = false;      // and its client may still be sending a body
  bool notified = false;         // close_notify has been queued
  size_t lingered = 0;           // bytes dropped while lingering
  std::optional<BodyPace> pace;  // of the body the handler reads
  H1Writer* writer = nullptr;

  std::mutex sockMu;    // guards the flags below, touched by Shutdown and Close
  bool idle = false;    // waiting for the next request
  bool parked = false;  // waiting without a thread; the poller resumes it
  // The deadline set is the trim deadline (park): when it passes, the buffers go and the idle
  // deadline, idleUntil, takes its place. Read without the lock by the connection thread alone.
  std::atomic<bool> trimOwed{false};
  std::chrono::steady_clock::time_point idleUntil;
  // The deadline last asked of the watcher, for the watcher's thread to tell a stale report.
  static constexpr auto kNoDeadline =
      std::chrono::steady_clock::time_point::max().time_since_epoch().count();
  std::atomic<std::chrono::steady_clock::rep> deadlineAt{kNoDeadline};
  bool shutdownRequested = false;
  bool socketOpen = true;
  std::shared_ptr<H1Stream> detached;  // the response that has the connection now

  std::atomic<bool> peerGone{false};  // the client has closed or reset the connection
  std::mutex cancelMu;  // guards cancelRequest, called from the watcher and the thread
  std::function<void()> cancelRequest;
};

void H1Conn::answerBadRequest(int code, std::string_view text) {
  std::string reply = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{} {}",
      code, StatusText(code), code, text);
  (void)writeAll(reply);
}

void H1Conn::run(bool bodyThread) {
  if (watchId == 0) watchId = core->watcher.Add(fd, this);
  Step step;
  while ((step = serveOne(first, bodyThread)) == Step::Next) first = false;
  // Another thread may have the connection already.
  if (step == Step::Parked || step == Step::Detached || step == Step::Handed) return;
  closeConn();
}

void H1Conn::closeConn() {
  core->poller.Remove(fd);
  core->watcher.Remove(watchId, fd);
  {
    std::scoped_lock lock(sockMu);
    socketOpen = false;
    detached.reset();
    ::shutdown(fd, SHUT_RDWR);
    tls.Close();
  }
  core->remove(this);
}

void H1Conn::trim() {
  parser.reset();
  buf = beast::flat_buffer();
  tls.Trim();
}

void H1Conn::park(bool first) {
  auto now = std::chrono::steady_clock::now();
  if (idleSince.load(std::memory_order_relaxed) == kBusy) MarkIdle(now);
  auto idleAt = first ? firstDeadline : now + core->opts.IdleTimeout;
  bool defer = !first && now + kTrimAfter < idleAt;
  if (defer) {
    moveDeadline(now + kTrimAfter);
  } else {
    trim();
    setDeadline(idleAt);
  }
  // Armed under the lock, which the resuming thread takes first: nothing of this thread's
  // touches the connection after that thread has it.
  std::scoped_lock lock(sockMu);
  trimOwed = defer;
  idleUntil = idleAt;
  parked = true;
  core->poller.Arm(fd, this);
}

void H1Conn::parkPartial(bool output) {
  std::scoped_lock lock(sockMu);
  parked = true;
  core->poller.Arm(fd, this, output);
}

size_t H1Conn::readSome(bool block, ErrorCode& ec, std::chrono::steady_clock::time_point until) {
  // Through the stack, so that buf grows to what a request needs, not to a record's size.
  char plain[16384];
  size_t n = tls.Read(plain, sizeof plain, block, ec, until);
  buf.commit(asio::buffer_copy(buf.prepare(n), asio::buffer(plain, n)));
  return n;
}

void H1Conn::parse(ErrorCode& ec) {
  size_t used = parser->put(buf.data(), ec);
  buf.consume(used);
}

H1Conn::Step H1Conn::awaitRequest(bool first) {
  if (first) setDeadline(firstDeadline);
  if (buf.size() == 0) {
    {
      std::scoped_lock lock(sockMu);
      if (shutdownRequested) return Step::End;
      idle = true;
    }
    if (!resumed) {
      if (nothingBuffered()) {
        resumed = true;  // the next round follows the poller's report: it reads at once
        park(first);
        return Step::Parked;
      }
    }
    resumed = false;
    ErrorCode ec;
    size_t n = readSome(false, ec);
    if (ec == asio::error::would_block) {
      // Woken by part of a TLS record, or by nothing: wait for the rest.
      resumed = true;
      park(first);
      return Step::Parked;
    }
    std::scoped_lock lock(sockMu);
    idle = false;
    if (n == 0) return Step::End;
  }
  // The header time-out starts with the first byte; a header already here needs none.
  if (!first) {
    std::string_view got(static_cast<const char*>(buf.data().data()), buf.size());
    if (got.find("\r\n\r\n") == std::string_view::npos) {
      setDeadline(std::chrono::steady_clock::now() + core->opts.ReadHeaderTimeout);
    }
  }
  return Step::Next;
}

H1Conn::Step H1Conn::readHeader() {
  // The whole header is read before it is parsed, so that its raw form can be checked for
  // what the parser would quietly accept.
  size_t headerEnd;
  for (;;) {
    std::string_view got(static_cast<const char*>(buf.data().data()), buf.size());
    headerEnd = got.find("\r\n\r\n");
    if (headerEnd != std::string_view::npos) break;
    if (got.size() > kMaxHeaderBytes) {
      clearDeadline();
      answerBadRequest(431, "Request Header Fields Too Large");
      return Step::End;
    }
    ErrorCode ec;
    size_t n = readSome(false, ec);
    if (ec == asio::error::would_block) {
      parkPartial();  // the header deadline stays set
      return Step::Parked;
    }
    if (ec || n == 0) {
      clearDeadline();
      return Step::End;
    }
  }
  if (foldedLine(std::string_view(static_cast<const char*>(buf.data().data()), headerEnd))) {
    clearDeadline();
    answerBadRequest(400, "Bad Request: obsolete line folding");
    return Step::End;
  }
  parser.emplace();
  parser->header_limit(kMaxHeaderBytes);
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());  // handlers set their own
  ErrorCode ec;
  // The header is all in buf: it parses at once.
  parse(ec);
  if (ec == http::error::need_more) ec = http::error::partial_message;
  clearDeadline();
  bodyDone = parser->is_done();
  if (ec) {
    if (ec == http::error::header_limit) {
      answerBadRequest(431, "Request Header Fields Too Large");
    } else if (ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      answerBadRequest(400, "Bad Request");
    }
    return Step::End;
  }
  auto cl = parser->content_length();
  if (!bodyDone && cl && *cl <= kPrereadBody && buf.size() < *cl &&
      !EqualFold(std::string_view(parser->get()[http::field::expect].data(),
                                  parser->get()[http::field::expect].size()),
                 "100-continue")) {
    phase = Phase::Body;
    setDeadline(std::chrono::steady_clock::now() + core->opts.ReadTimeout);
  }
  return Step::Next;
}

H1Conn::Step H1Conn::prereadBody() {
  const size_t want = static_cast<size_t>(*parser->content_length());
  while (buf.size() < want) {
    ErrorCode ec;
    size_t n = readSome(false, ec);
    if (ec == asio::error::would_block) {
      parkPartial();
      return Step::Parked;
    }
    if (ec || n == 0) {
      clearDeadline();
      return Step::End;
    }
    // A body that keeps arriving keeps its time.
    setDeadline(std::chrono::steady_clock::now() + core->opts.ReadTimeout);
  }
  clearDeadline();
  return Step::Next;
}

bool H1Conn::buildRequest(Request& r) {
  auto& msg = parser->get();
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
  r.Proto = msg.version() == 11   ? "HTTP/1.1"
            : msg.version() == 10 ? "HTTP/1.0"
                                  : fmt::format("HTTP/{}.{}", r.ProtoMajor, r.ProtoMinor);
  int hosts = 0;
  for (const auto& f : msg) {
    if (EqualFold(std::string_view(f.name_string().data(), f.name_string().size()), "Host")) {
      if (hosts++ == 0) r.Host = std::string(f.value());
      continue;
    }
    r.Header.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                 std::string_view(f.value().data(), f.value().size()));
  }
  if (hosts == 0 && r.ProtoMinor >= 1) {
    answerBadRequest(400, "Bad Request: missing required Host header");
    return false;
  }
  // Two readings of one request (ours and a proxy's in front) are how requests get smuggled:
  // refuse what could be read two ways.
  if (hosts > 1) {
    answerBadRequest(400, "Bad Request: too many Host headers");
    return false;
  }
  if (r.Header.Has("Transfer-Encoding") && !onlyChunked(r.Header.Values("Transfer-Encoding"))) {
    answerBadRequest(400, "Bad Request: unsupported transfer encoding");
    return false;
  }
  r.RemoteAddr = remote;
  r.TLS = true;
  if (auto cl = parser->content_length()) {
    r.ContentLength = static_cast<int64_t>(*cl);
  } else {
    r.ContentLength = bodyDone ? 0 : -1;
  }
  return true;
}

H1Conn::Step H1Conn::drainOutput() {
  size_t before = tls.Unsent();
  ErrorCode ec = tls.Flush(false);
  if (ec == asio::error::would_block) {
    // A client that keeps taking some keeps its time.
    if (tls.Unsent() < before || !deadlineSet) {
      setDeadline(std::chrono::steady_clock::now() + core->opts.WriteTimeout);
    }
    parkPartial(true);
    return Step::Parked;
  }
  clearDeadline();
  if (ec) return Step::End;
  return closeAfterDrain ? endAfterAnswer() : Step::Next;
}

H1Conn::Step H1Conn::endAfterAnswer() {
  if (!lingerAfter) {
    if (notified) return Step::End;
    notified = true;
    tls.CloseNotify();
    if (tls.Unsent() == 0) return Step::End;
    phase = Phase::Drain;
    return drainOutput();
  }
  if (phase != Phase::Linger) {
    phase = Phase::Linger;
    lingered = 0;
    tls.CloseNotify();
    ::shutdown(fd, SHUT_WR);
    setDeadline(std::chrono::steady_clock::now() + kLinger);
  }
  char scratch[16384];
  for (;;) {
    ssize_t n = RecvData(fd, scratch, sizeof scratch, false);
    if (n > 0 && (lingered += static_cast<size_t>(n)) <= kMaxLinger) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      parkPartial();
      return Step::Parked;
    }
    clearDeadline();
    phase = Phase::Await;
    return Step::End;
  }
}

H1Conn::Step H1Conn::serveOne(bool first, bool bodyThread) {
  if (phase == Phase::Linger) return endAfterAnswer();
  if (phase == Phase::Drain) {
    if (Step got = drainOutput(); got != Step::Next) {
      if (got == Step::End) phase = Phase::Await;
      return got;
    }
    phase = Phase::Await;
    if (core->stopping) return Step::End;
  }
  // Wait for the request's first bytes, then read its header. An idle keep-alive connection
  // waits parked for IdleTimeout at most; the header time-out starts with the first byte.
  if (phase == Phase::Await) {
    if (Step got = awaitRequest(first); got != Step::Next) {
      if (got == Step::End) clearDeadline();
      return got;
    }
    phase = Phase::Header;
  }
  if (phase == Phase::Header) {
    Step got = readHeader();
    if (got == Step::Parked) return got;
    if (got == Step::End) {
      phase = Phase::Await;
      return got;
    }
  }
  if (phase == Phase::Body) {
    Step got = prereadBody();
    if (got == Step::Parked) return got;
    if (got == Step::End) {
      phase = Phase::Await;
      return got;
    }
  }
  MarkBusy();  // a request in hand; idle again once the connection parks for the next one
  if (!bodyThread && !bodyInHand()) {
    // Its handler would wait for the client: a body reader runs it, in line if all are busy.
    phase = Phase::Streamed;
    core->bodyReaders.Submit([self = shared_from_this()] { self->run(true); });
    return Step::Handed;
  }
  phase = Phase::Await;

  Request r;
  if (!buildRequest(r)) return Step::End;
  if (!bodyDone) r.Body = std::make_unique<H1Body>(*this);
  expectContinue =
      !bodyDone && r.ProtoMinor >= 1 && EqualFold(r.Header.Get("Expect"), "100-continue");

  // Cancelled when the client goes away, the connection is closed or the handler returns.
  auto [ctx, cancel] = background.WithCancel();
  r.SetContext(ctx);
  {
    std::scoped_lock lock(cancelMu);
    cancelRequest = cancel;
  }
  if (peerGone) cancel();  // gone before the request was read to its end
  if (!bodyDone) pace.emplace(core->opts.ReadTimeout);
  H1Writer w(*this, r, parser->get().keep_alive());
  writer = &w;
  core->reserveHandler();
  bool ok = core->runHandler(w, r);
  if (ok && !w.hijacked && !w.detached) w.finish();
  core->releaseHandler();
  writer = nullptr;
  cancel();
  {
    std::scoped_lock lock(cancelMu);
    cancelRequest = nullptr;
  }
  if (w.detached) return Step::Detached;
  if (!ok || w.hijacked) return Step::End;
  bool keepAlive = w.keepAliveAfter();

  // Skip what the handler left of the body, if that is cheap.
  if (keepAlive && !bodyDone) {
    H1Body rest(*this);
    char scratch[16384];
    size_t skipped = 0;
    for (;;) {
      auto n = rest.Read(scratch, sizeof scratch);
      if (!n || skipped + *n > kMaxDrain) {
        keepAlive = false;
        break;
      }
      if (*n == 0) break;
      skipped += *n;
    }
  }
  pace.reset();
  closeAfterDrain = !keepAlive || core->stopping;
  lingerAfter = !bodyDone;
  if (tls.Unsent() > 0) {
    // The rest of the answer goes out without a thread; the next request waits for it.
    phase = Phase::Drain;
    return drainOutput();
  }
  return closeAfterDrain ? endAfterAnswer() : Step::Next;
}

Result<size_t> H1Body::Read(char* out, size_t n) {
  if (n == 0) return 0;
  if (conn.expectContinue) {
    conn.expectContinue = false;
    if (conn.writer == nullptr || !conn.writer->committed) {
      if (auto ec = conn.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
        return base::Err("http: send 100 Continue: {}", ec.message());
      }
    }
  }
  bool needInput = conn.buf.size() == 0;
  while (!conn.bodyDone) {
    ErrorCode ec;
    if (needInput) {
      auto start = std::chrono::steady_clock::now();
      size_t got = conn.readSome(true, ec, start + conn.pace->Allowance());
      conn.pace->Waited(std::chrono::steady_clock::now() - start, got);
    }
    if (!ec) {
      auto& body = conn.parser->get().body();
      body.data = out;
      body.size = n;
      body.more = true;
      size_t before = conn.buf.size();
      conn.parse(ec);
      size_t got = n - body.size;
      // The parser may stop short of what buf holds (a chunk's size line cut in two).
      needInput = ec == http::error::need_more || conn.buf.size() == 0 ||
                  (got == 0 && conn.buf.size() == before);
      if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
      if (!ec && conn.parser->is_done()) conn.bodyDone = true;
      if (!ec && got > 0) return got;
    }
    if (ec) {
      conn.cancelCurrent();
      if (ec == asio::error::eof) return base::Err("unexpected EOF");
      return base::Err("read request body: {}", ec.message());
    }
  }
  return 0;
}

void H1Writer::WriteHeader(int code) {
  if (hijacked) {
    base::Logf("http: response.WriteHeader on hijacked connection");
    return;
  }
  setStatus(code);
}

Result<void> H1Writer::write(std::string_view data, std::string* owned) {
  if (hijacked) return base::Err("http: connection has been hijacked");
  if (detached) return base::Err("http: response has been detached");
  if (failed) return base::Err(base::Error(errText));
  if (TRY(buffer(data, owned))) return send(false);
  return {};
}

Result<void> H1Writer::Flush() {
  if (hijacked) return base::Err("http: connection has been hijacked");
  if (detached) return base::Err("http: response has been detached");
  if (failed) return base::Err(base::Error(errText));
  if (!wroteHeader) WriteHeader(200);
  return send(false, true);
}

Result<Hijacked> H1Writer::Hijack() {
  if (committed) return base::Err("http: response already written");
  hijacked = true;
  keepAlive = false;
  return Hijacked{&conn.tls, &conn.core->nextContext(), conn.shared_from_this()};
}

Result<std::shared_ptr<Stream>> H1Writer::Detach() {
  if (hijacked) return base::Err("http: connection has been hijacked");
  if (detached) return base::Err("http: response has been detached");
  if (failed) return base::Err(base::Error(errText));
  if (isHead) return base::Err("http: a response to HEAD has no body to stream");
  if (!committed) {
    // The length of what is to come is not known.
    header.Del("Content-Length");
    declaredLength = -1;
  } else if (!chunked && req.ProtoMinor >= 1) {
    return base::Err("http: response already written with a fixed length");
  }
  // The stream ends the connection: nothing could follow a response without an end.
  keepAlive = false;
  if (!wroteHeader) WriteHeader(200);
  if (!BodyAllowed(status)) return base::Err("http: status {} carries no body", status);
  TRY(send(false, true));
  detached = true;
  auto st = std::make_shared<H1Stream>(conn.shared_from_this(), chunked);
  {
    std::scoped_lock lock(conn.sockMu);
    conn.detached = st;
  }
  // A hang-up is reported once: one reported before the stream existed ends it now.
  if (conn.peerGone) st->Abort();
  return std::shared_ptr<Stream>(st);
}

void H1Writer::finish() {
  if (!wroteHeader) WriteHeader(200);
  if (failed) return;
  (void)send(true);
  if (declaredLength >= 0 && written < declaredLength && !isHead) keepAlive = false;
}

std::string H1Writer::head(bool final, size_t bodyHint) {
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
  if (!keepAlive) {
    header.Set("Connection", "close");
  } else if (req.ProtoMinor == 0) {
    header.Set("Connection", "keep-alive");
  }
  std::string out;
  out.reserve(256 + bodyHint);
  out += "HTTP/1.1 ";
  if (status >= 100 && status <= 999) {
    char code[4] = {static_cast<char>('0' + status / 100),
                    static_cast<char>('0' + status / 10 % 10), static_cast<char>('0' + status % 10),
                    ' '};
    out.append(code, sizeof code);
  } else {
    out += fmt::format("{:03} ", status);
  }
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out += "status code ";
    out += std::to_string(status);
  } else {
    out += text;
  }
  out += "\r\n";
  bool hasDate = false;
  for (const auto& [k, v] : header.Fields()) {
    if (!validHeaderKey(k)) continue;
    hasDate = hasDate || EqualFold(k, "Date");
    out += k;
    out += ": ";
    size_t at = out.size();
    out += v;
    BlankLineBreaks(out.data() + at, v.size());
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += DateNow();
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  return out;
}

Result<void> H1Writer::send(bool final, bool flush) {
  // One contiguous buffer: head, chunk framing and body go out in as few records as they fit.
  // Copied even when it is the body alone, so that TLS reads it from where it copies fastest.
  WireBytes out;
  if (!committed) {
    out.append(head(final, buf.size() + (chunked ? 32 : 0)));
    committed = true;
  }
  if (!buf.empty()) {
    if (chunked) {
      out.append(fmt::format("{:x}\r\n", buf.size()));
      out.append(buf);
      out += "\r\n";
    } else {
      out.append(buf);
    }
  }
  if (final && chunked) out += "0\r\n\r\n";
  buf.clear();
  if (out.empty() && !(flush && conn.tls.Unsent() > 0)) return {};
  if (ErrorCode ec = conn.tls.Write(out, true, flush ? 0 : kMaxUnsent)) {
    failed = true;
    errText = "write: " + ec.message();
    conn.cancelCurrent();
    return base::Err(base::Error(errText));
  }
  return {};
}

Result<void> H1Stream::Write(std::string_view data) {
  if (data.empty()) return {};
  std::unique_lock lock(mu);
  if (ending || aborted) return base::Err("http: stream has ended");
  if (pending.size() + data.size() > kMaxBacklog) {
    lock.unlock();
    Abort();
    return base::Err("http: the client reads nothing of the stream");
  }
  if (chunked) pending += fmt::format("{:x}\r\n", data.size());
  pending += data;
  if (chunked) pending += "\r\n";
  kickLocked();
  return {};
}

void H1Stream::End() {
  {
    std::scoped_lock lock(mu);
    if (ending || aborted) return;
    ending = true;
    if (chunked) pending += "0\r\n\r\n";
    kickLocked();
  }
  markEnded();
}

void H1Stream::Abort() {
  {
    std::scoped_lock lock(mu);
    if (aborted || !conn) return;
    aborted = true;
    pending.clear();
    // A send in progress fails at once; the sender then closes the connection.
    conn->interrupt();
    kickLocked();
  }
  markEnded();
}

void H1Stream::kickLocked() {
  if (sending) return;
  sending = true;
  conn->core->senders.Submit([self = shared_from_this()] { self->drain(); });
}

void H1Stream::drain() {
  std::shared_ptr<H1Conn> c;
  for (;;) {
    std::string out;
    {
      std::scoped_lock lock(mu);
      if (!aborted && pending.empty()) {
        if (!ending) {
          sending = false;
          return;
        }
      }
      if (aborted || pending.empty()) {
        c = std::move(conn);  // sending stays set: nothing starts another sender
        break;
      }
      out.swap(pending);
      c = conn;
    }
    if (c->writeAll(out)) {
      std::scoped_lock lock(mu);
      aborted = true;
      pending.clear();
    }
  }
  c->closeConn();
  markEnded();
}

}  // namespace

std::shared_ptr<Conn> NewH1(const std::shared_ptr<Server::Impl>& core, TlsSession tls,
                            std::string remote, std::chrono::steady_clock::time_point deadline) {
  return std::make_shared<H1Conn>(core, std::move(tls), std::move(remote), deadline);
}

}  // namespace panel::httpd
