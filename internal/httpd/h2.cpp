// HTTP/2 over TLS with nghttp2. The connection's session lives on its strand: reads feed
// nghttp2_session_mem_recv, and whatever the session has to send goes out through one write
// at a time (pump). Every stream's handler runs on a pooled thread. A handler's output is
// queued on its stream and pulled by nghttp2's data provider under flow control; a handler
// that gets ahead of the client blocks once kMaxQueued bytes wait. Request bodies are
// credited back to the client (window updates) only as the handler reads them.

#include <nghttp2/nghttp2.h>
#include <strings.h>

#include <array>
#include <charconv>
#include <cstring>
#include <map>

#include "internal/base/log.h"
#include "internal/httpd/conn.h"
#include "internal/httpd/sniff.h"

namespace panel::httpd {

namespace {

constexpr size_t kMaxQueued = 256 << 10;
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kMaxWriteBatch = 64 << 10;

int64_t parseLength(std::string_view s) {
  int64_t v = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return -1;
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool hopByHop(std::string_view key) {
  for (std::string_view h :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (key == h) return true;
  }
  return false;
}

class H2Conn;

// One request/response exchange. The fields under mu are shared between the strand and the
// handler thread; the rest belong to the strand.
struct H2Stream {
  int32_t id = 0;
  std::string method, path, authority;
  Header header;
  size_t headerBytes = 0;
  std::string cookies;  // HTTP/2 may split the Cookie header; it is joined again
  bool dispatched = false;
  bool submitted = false;  // HEADERS of the response handed to nghttp2
  std::function<void()> cancel;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::string bodyIn;
  size_t bodyOff = 0;
  bool bodyEnd = false;
  bool closed = false;  // reset by the client or the connection is gone
  bool handlerDone = false;
  // The response, filled by the handler thread.
  bool headReady = false;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> respHeader;
  bool bodyless = false;
  std::string out;
  size_t outOff = 0;
  bool outEnd = false;
  bool deferred = false;
  bool outputPosted = false;  // a hop to the strand for this output is pending
};

class H2Writer : public ResponseWriter {
 public:
  H2Writer(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> s, bool isHead)
      : conn(std::move(c)), st(std::move(s)), isHead(isHead) {}
  httpd::Header& Header() override { return header; }
  void WriteHeader(int code) override;
  Result<void> Write(std::string_view data) override;
  Result<void> Flush() override;
  void finish();
  // Whether finish handed the end of the response (and the handler's end) to the connection.
  bool finalPushed() const { return pushedFinal; }

 private:
  Result<void> push(bool final);

  std::shared_ptr<H2Conn> conn;
  std::shared_ptr<H2Stream> st;
  httpd::Header header;
  bool isHead;
  int status = 0;
  bool wroteHeader = false;
  bool committed = false;
  int64_t declaredLength = -1;
  int64_t written = 0;
  std::string buf;
  bool failed = false;
  bool pushedFinal = false;
};

class H2Body : public BodyReader {
 public:
  H2Body(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> s)
      : conn(std::move(c)), st(std::move(s)) {}
  Result<size_t> Read(char* out, size_t n) override;

 private:
  std::shared_ptr<H2Conn> conn;
  std::shared_ptr<H2Stream> st;
};

class H2Conn : public Conn, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(std::shared_ptr<Server::Impl> core, std::unique_ptr<TlsStream> s, std::string remote,
         std::chrono::steady_clock::time_point deadline)
      : core(std::move(core)),
        stream(std::move(s)),
        ex(stream->get_executor()),
        timer(ex),
        remote(std::move(remote)),
        prefaceDeadline(deadline) {}
  ~H2Conn() override {
    if (session != nullptr) nghttp2_session_del(session);
  }

  void Start() override {
    asio::post(ex, [self = shared_from_this()] { self->begin(); });
  }
  void Shutdown() override {
    asio::post(ex, [self = shared_from_this()] { self->goAway(); });
  }
  void Close() override {
    asio::post(ex, [self = shared_from_this()] { self->closeNow(); });
  }

  // Called from handler threads; each hops onto the strand. Output that comes while an earlier
  // hop is still pending rides with that one (push leaves outputPosted set). Once the response
  // has ended, what the handler left of the request body is credited back to the client.
  void streamOutput(const std::shared_ptr<H2Stream>& st) {
    asio::post(ex, [self = shared_from_this(), st] {
      bool ended;
      {
        std::scoped_lock lock(st->mu);
        st->outputPosted = false;
        ended = st->outEnd;
      }
      if (ended) self->dropUnread(st);
      self->submitOrResume(st);
    });
  }
  void consumed(int32_t id, size_t n) {
    asio::post(ex, [self = shared_from_this(), id, n] {
      if (self->session == nullptr) return;
      if (nghttp2_session_consume(self->session, id, n) != 0) {
        nghttp2_session_consume_connection(self->session, n);
      }
      self->pump();
    });
  }
  void handlerFinished(const std::shared_ptr<H2Stream>& st) {
    asio::post(ex, [self = shared_from_this(), st] {
      self->dropUnread(st);
      self->pump();
    });
  }

 private:
  void dropUnread(const std::shared_ptr<H2Stream>& st) {
    size_t unread;
    {
      std::scoped_lock lock(st->mu);
      st->handlerDone = true;
      unread = st->bodyIn.size() - st->bodyOff;
      st->bodyIn.clear();
      st->bodyOff = 0;
    }
    if (session != nullptr && unread > 0) {
      if (nghttp2_session_consume(session, st->id, unread) != 0) {
        nghttp2_session_consume_connection(session, unread);
      }
    }
  }
  void begin();
  void goAway();
  void closeNow();
  void read();
  void pump();
  void dispatch(const std::shared_ptr<H2Stream>& st);
  void serve(const std::shared_ptr<H2Stream>& st, base::Context ctx);
  void submitOrResume(const std::shared_ptr<H2Stream>& st);
  H2Stream* find(int32_t id) {
    return session == nullptr
               ? nullptr
               : static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* ud);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud);
  static ssize_t readData(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void* ud);

  std::shared_ptr<Server::Impl> core;
  std::unique_ptr<TlsStream> stream;
  asio::any_io_executor ex;
  asio::steady_timer timer;
  std::string remote;
  std::chrono::steady_clock::time_point prefaceDeadline;

  // Strand only.
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams;
  std::array<char, 16384> rbuf{};
  std::string wbuf;
  bool writing = false;
  bool closed = false;
  bool gotSettings = false;
};

void H2Conn::begin() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&session, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, core->opts.MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderBytes)},
  };
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

  // The client's preface and SETTINGS must come within the header time-out.
  timer.expires_at(prefaceDeadline);
  timer.async_wait([self = shared_from_this()](ErrorCode ec) {
    if (!ec && !self->gotSettings) self->closeNow();
  });
  if (core->stopping) goAway();
  pump();
  read();
}

void H2Conn::goAway() {
  if (session == nullptr) return;
  nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session), NGHTTP2_NO_ERROR, nullptr,
                        0);
  pump();
}

void H2Conn::closeNow() {
  if (closed) return;
  closed = true;
  timer.cancel();
  ErrorCode ignored;
  stream->lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
  stream->lowest_layer().close(ignored);
  for (auto& [id, st] : streams) {
    {
      std::scoped_lock lock(st->mu);
      st->closed = true;
      st->cv.notify_all();
    }
    if (st->cancel) st->cancel();
  }
  streams.clear();
  if (session != nullptr) {
    nghttp2_session_del(session);
    session = nullptr;
  }
  core->remove(this);
}

void H2Conn::read() {
  stream->async_read_some(asio::buffer(rbuf), [self = shared_from_this()](ErrorCode ec, size_t n) {
    if (self->closed) return;
    if (ec) {
      self->closeNow();
      return;
    }
    ssize_t rv = nghttp2_session_mem_recv(self->session,
                                          reinterpret_cast<const uint8_t*>(self->rbuf.data()), n);
    if (rv < 0) {
      self->closeNow();
      return;
    }
    self->pump();
    if (!self->closed) self->read();
  });
}

void H2Conn::pump() {
  if (closed || writing || session == nullptr) return;
  wbuf.clear();
  while (wbuf.size() < kMaxWriteBatch) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) {
      closeNow();
      return;
    }
    if (n == 0) break;
    wbuf.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (wbuf.empty()) {
    if (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0) {
      closeNow();
    }
    return;
  }
  writing = true;
  asio::async_write(*stream, asio::buffer(wbuf), [self = shared_from_this()](ErrorCode ec, size_t) {
    self->writing = false;
    if (ec) {
      self->closeNow();
      return;
    }
    self->pump();
  });
}

int H2Conn::onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<H2Conn*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<H2Stream>();
  st->id = frame->hd.stream_id;
  self->streams[st->id] = st;
  nghttp2_session_set_stream_user_data(session, st->id, st.get());
  return 0;
}

int H2Conn::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                     size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto* self = static_cast<H2Conn*>(ud);
  H2Stream* st = self->find(frame->hd.stream_id);
  if (st == nullptr || st->dispatched) return 0;  // trailers are not passed on
  std::string_view k(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  st->headerBytes += namelen + valuelen + 32;
  if (st->headerBytes > kMaxHeaderBytes) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // nghttp2 resets the stream
  }
  if (k == ":method") {
    st->method = v;
  } else if (k == ":path") {
    st->path = v;
  } else if (k == ":authority") {
    st->authority = v;
  } else if (k == "cookie") {
    if (!st->cookies.empty()) st->cookies += "; ";
    st->cookies += v;
  } else if (k == "host") {
    if (st->authority.empty()) st->authority = v;
  } else if (!k.empty() && k.front() != ':') {
    st->header.Add(k, v);
  }
  return 0;
}

int H2Conn::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<H2Conn*>(ud);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if (!self->gotSettings) {
        self->gotSettings = true;
        self->timer.cancel();
      }
      break;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      H2Stream* st = self->find(frame->hd.stream_id);
      if (st == nullptr) break;
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        std::scoped_lock lock(st->mu);
        st->bodyEnd = true;
        st->cv.notify_all();
      }
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
          !st->dispatched) {
        self->dispatch(self->streams[st->id]);
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

int H2Conn::onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                        size_t len, void* ud) {
  auto* self = static_cast<H2Conn*>(ud);
  H2Stream* st = self->find(id);
  if (st != nullptr) {
    std::scoped_lock lock(st->mu);
    if (!st->handlerDone) {
      st->bodyIn.append(reinterpret_cast<const char*>(data), len);
      st->cv.notify_all();
      return 0;
    }
  }
  // Nobody will read it: give the window back at once.
  if (nghttp2_session_consume(session, id, len) != 0)
    nghttp2_session_consume_connection(session, len);
  return 0;
}

int H2Conn::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
  auto* self = static_cast<H2Conn*>(ud);
  auto it = self->streams.find(id);
  if (it == self->streams.end()) return 0;
  auto st = it->second;
  self->streams.erase(it);
  {
    std::scoped_lock lock(st->mu);
    st->closed = true;
    st->cv.notify_all();
  }
  if (st->cancel) st->cancel();
  return 0;
}

ssize_t H2Conn::readData(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  std::scoped_lock lock(st->mu);
  size_t n = std::min(length, st->out.size() - st->outOff);
  std::memcpy(buf, st->out.data() + st->outOff, n);
  st->outOff += n;
  if (st->outOff == st->out.size()) {
    st->out.clear();
    st->outOff = 0;
  }
  st->cv.notify_all();
  if (n == 0 && !st->outEnd) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  if (st->outEnd && st->out.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void H2Conn::dispatch(const std::shared_ptr<H2Stream>& st) {
  st->dispatched = true;
  if (st->method.empty() || (st->method != "CONNECT" && st->path.empty())) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  if (!core->reserveHandler(true)) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  // Cancelled when the client resets the stream, the connection closes or the handler returns.
  auto [ctx, cancel] = base::Context().WithCancel();
  st->cancel = cancel;
  core->pool.Submit([self = shared_from_this(), st, ctx = ctx] { self->serve(st, ctx); });
}

void H2Conn::serve(const std::shared_ptr<H2Stream>& st, base::Context ctx) {
  Request r;
  r.SetContext(std::move(ctx));
  r.Method = st->method;
  r.RequestURI = st->path;
  r.Proto = "HTTP/2.0";
  r.ProtoMajor = 2;
  r.ProtoMinor = 0;
  r.Header = std::move(st->header);
  if (!st->cookies.empty()) r.Header.Add("Cookie", st->cookies);
  r.Host = st->authority;
  r.RemoteAddr = remote;
  r.TLS = true;
  bool bodyEnd;
  {
    std::scoped_lock lock(st->mu);
    bodyEnd = st->bodyEnd && st->bodyIn.empty();
  }
  std::string cl = r.Header.Get("Content-Length");
  r.ContentLength = !cl.empty() ? parseLength(cl) : (bodyEnd ? 0 : -1);
  if (!bodyEnd) r.Body = std::make_unique<H2Body>(shared_from_this(), st);

  H2Writer w(shared_from_this(), st, r.Method == "HEAD");
  bool ok = true;
  if (auto url = ParseRequestURI(st->path)) {
    r.URL = std::move(*url);
    ok = core->runHandler(w, r);
  } else {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(400);
    base::Ignore(w.Write("400 Bad Request"));
  }
  if (ok) {
    w.finish();  // also marks the handler done on the strand
  } else {
    asio::post(ex, [self = shared_from_this(), id = st->id] {
      if (self->session == nullptr) return;
      nghttp2_submit_rst_stream(self->session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      self->pump();
    });
  }
  st->cancel();
  if (!ok || !w.finalPushed()) handlerFinished(st);
  core->releaseHandler();
}

void H2Conn::submitOrResume(const std::shared_ptr<H2Stream>& st) {
  if (session == nullptr) return;
  bool resume = false;
  std::vector<std::pair<std::string, std::string>> fields;
  int status = 0;
  bool bodyless = false;
  {
    std::scoped_lock lock(st->mu);
    if (st->closed) return;
    if (!st->submitted) {
      if (!st->headReady) return;
      fields = std::move(st->respHeader);
      status = st->status;
      bodyless = st->bodyless;
    } else if (st->deferred) {
      st->deferred = false;
      resume = true;
    }
  }
  if (!st->submitted) {
    st->submitted = true;
    std::string statusText = std::to_string(status);
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size() + 1);
    auto nv = [](const std::string& k, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string kStatus = ":status";
    nva.push_back(nv(kStatus, statusText));
    for (const auto& [k, v] : fields) nva.push_back(nv(k, v));
    nghttp2_data_provider provider{};
    provider.source.ptr = st.get();
    provider.read_callback = readData;
    int rv = nghttp2_submit_response(session, st->id, nva.data(), nva.size(),
                                     bodyless ? nullptr : &provider);
    if (rv != 0)
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
  } else if (resume) {
    nghttp2_session_resume_data(session, st->id);
  }
  pump();
}

void H2Writer::WriteHeader(int code) {
  if (wroteHeader) {
    base::Logf("http: superfluous response.WriteHeader call");
    return;
  }
  wroteHeader = true;
  status = code;
  if (header.Has("Content-Length")) declaredLength = parseLength(header.Get("Content-Length"));
}

Result<void> H2Writer::Write(std::string_view data) {
  if (failed) return base::Err("http2: stream closed");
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
  if (buf.size() >= kResponseBuffer) return push(false);
  return {};
}

Result<void> H2Writer::Flush() {
  if (failed) return base::Err("http2: stream closed");
  if (!wroteHeader) WriteHeader(200);
  return push(false);
}

void H2Writer::finish() {
  if (!wroteHeader) WriteHeader(200);
  if (failed) return;
  (void)push(true);
}

Result<void> H2Writer::push(bool final) {
  std::vector<std::pair<std::string, std::string>> fields;
  bool bodyless = false;
  if (!committed) {
    bool bodyAllowed = BodyAllowed(status);
    if (final && declaredLength < 0 && bodyAllowed && (!isHead || written > 0)) {
      header.Set("Content-Length", std::to_string(written));
    }
    if (!header.Has("Content-Type") && bodyAllowed && !buf.empty()) {
      header.Set("Content-Type", DetectContentType(buf));
    }
    if (!header.Has("Date")) header.Set("Date", DateNow());
    for (const auto& [k, v] : header.Fields()) {
      std::string key = lower(k);
      if (key.empty() || hopByHop(key) || key.front() == ':') continue;
      std::string value;
      for (char c : v) value.push_back(c == '\r' || c == '\n' ? ' ' : c);
      fields.emplace_back(std::move(key), std::move(value));
    }
    bodyless = !bodyAllowed || isHead || (final && buf.empty());
  }
  bool post;
  {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->closed || st->out.size() - st->outOff <= kMaxQueued; });
    if (st->closed) {
      failed = true;
      return base::Err("http2: stream closed");
    }
    if (!committed) {
      st->respHeader = std::move(fields);
      st->status = status;
      st->bodyless = bodyless;
      st->headReady = true;
    }
    if (!st->bodyless) st->out.append(buf);
    if (final) st->outEnd = true;
    post = !st->outputPosted;
    st->outputPosted = true;
  }
  committed = true;
  buf.clear();
  pushedFinal = final;
  if (post) conn->streamOutput(st);
  return {};
}

Result<size_t> H2Body::Read(char* out, size_t n) {
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->bodyOff < st->bodyIn.size() || st->bodyEnd || st->closed; });
  if (st->bodyOff < st->bodyIn.size()) {
    size_t got = std::min(n, st->bodyIn.size() - st->bodyOff);
    std::memcpy(out, st->bodyIn.data() + st->bodyOff, got);
    st->bodyOff += got;
    if (st->bodyOff == st->bodyIn.size()) {
      st->bodyIn.clear();
      st->bodyOff = 0;
    }
    lock.unlock();
    conn->consumed(st->id, got);
    return got;
  }
  if (st->bodyEnd) return 0;
  return base::Err("http2: client disconnected");
}

}  // namespace

std::shared_ptr<Conn> NewH2(const std::shared_ptr<Server::Impl>& core,
                            std::unique_ptr<TlsStream> stream, std::string remote,
                            std::chrono::steady_clock::time_point deadline) {
  return std::make_shared<H2Conn>(core, std::move(stream), std::move(remote), deadline);
}

}  // namespace panel::httpd
