// HTTP/2 over TLS with nghttp2. After the handshake the TLS session leaves Asio's stream
// (TlsSession), so that reading and writing are ours to interleave across threads; the TLS
// session, the nghttp2 session and every stream are guarded by the connection's lock.
//
// Input is read by the server's input poller: the poller thread that sees it decrypts it and
// feeds nghttp2 under the lock, one thread at a time as the socket reports once per arming.
// Output goes out from whichever thread has it (a handler writing its response, the reader
// answering frames), one sender at a time; the others leave theirs to the sender. The reader
// re-arms the socket and then runs the requests it has read itself rather than wake another
// thread for each: one after another, and a tick or two later, if requests still wait behind
// a slow handler, a single pooled thread takes over those (serve, helpIfStillWaiting). At most
// MaxStreamHandlers threads serve one connection and MaxHandlers in all; the requests past them
// wait in line without a thread. The response of a quick handler waits for the next one's, so
// that both go out in one encryption and send, but never for longer than that check. A
// request with a body is handed to its handler once the body is in or
// kDispatchBody of it has arrived, so a client that never sends its body holds no thread; one
// whose body is still to come then runs on one of the server's few body readers, and its body
// must keep a minimum pace (BodyPace). No handler waits for the socket: while the client has
// not taken what waits in it (a sender has the full socket), the connection starts no further
// handler, and those running queue their answers within the bounds below.
// Request bodies are credited back to the client (window updates) only as the handler reads
// them, so the flow-control windows bound what is buffered. A handler that gets ahead of the
// client blocks once kMaxStreamQueued bytes of its response, or kMaxConnQueued of the
// connection's, wait for the socket; a client that reads nothing for WriteTimeout loses the
// stream. A handler never waits for the client's flow-control window, which a client can keep
// shut for as long as it likes while the handler holds its slot: what the window holds back is
// queued up to kMaxConnQueued for the connection, past that the stream is reset, and a
// connection whose streams keep being reset so (kMaxOverflowResets) is closed. A queued
// response the client takes nothing of for WriteTimeout is reset too. A
// detached response (Detach) queues what its source writes without waiting, up to
// Stream::kMaxBacklog, and goes out with the connection's other output.

#include <malloc.h>
#include <nghttp2/nghttp2.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/httpd/conn.h"
#include "internal/httpd/sniff.h"

namespace panel::httpd {

namespace {

constexpr size_t kMaxStreamQueued = 64 << 10;
constexpr size_t kMaxConnQueued = 1 << 20;
constexpr int kMaxOverflowResets = 8;
constexpr int32_t kStreamWindow = 256 << 10;
constexpr int32_t kConnectionWindow = 1 << 20;
constexpr size_t kDispatchBody = 64 << 10;
constexpr size_t kMaxWriteBatch = 64 << 10;
// What a handler writes is held until this much waits (or it flushes or returns): a page of up
// to this size costs one encryption and one send, not one per 16 KB and another for the end of
// the stream.
constexpr size_t kH2ResponseBuffer = kMaxWriteBatch;
// A connection with no stream for kTrimAfter, or whose streams have waited that long without
// input or output (event streams between events), hands back its buffers (trimLocked).
// nghttp2's blocks of this size and more are mapped on their own (H2Conn::ngMalloc): its 16 KB
// frame buffer and the 4 KB table of its stream map, which stays all zeros while the
// connection has no streams.
constexpr size_t kMappedBlock = 4 << 10;

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Eight bytes at a time: the fields of every response pass through these.
constexpr uint64_t kEachByte = 0x0101010101010101;

uint64_t load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// Lower-cases the ASCII letters of p[0, n).
void lowerInPlace(char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = load8(p + i);
    uint64_t low = x & (0x7f * kEachByte);            // no carry from one byte into the next below
    uint64_t fromA = low + (0x80 - 'A') * kEachByte;  // the top bit: at least 'A'
    uint64_t pastZ = low + (0x80 - 'Z' - 1) * kEachByte;  // the top bit: past 'Z'
    uint64_t upper = (fromA ^ pastZ) & ~x & (0x80 * kEachByte);
    x |= upper >> 2;  // 0x20 on each upper-case letter
    std::memcpy(p + i, &x, 8);
  }
  for (; i < n; ++i) p[i] = lowerASCII(p[i]);
}

// A response header as nghttp2 takes it: names in lower case and values without line breaks,
// all in one buffer that nva points into.
struct ResponseFields {
  std::string text;
  std::vector<nghttp2_nv> nva;

  // Room for fields of size bytes in all; nva stays valid while no more is added.
  void reserve(size_t size, size_t count) {
    text.reserve(size);
    nva.reserve(count);
  }
  void clear() {
    text.clear();
    nva.clear();
  }
  void add(std::string_view key, std::string_view value) {
    size_t at = text.size();
    text.append(key).append(value);  // then mended in place: no growth check per byte
    char* p = text.data() + at;
    lowerInPlace(p, key.size());
    BlankLineBreaks(p + key.size(), value.size());
    auto* name = reinterpret_cast<uint8_t*>(p);
    nva.push_back({name, name + key.size(), key.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
};

// Whether key, in any case, names a field HTTP/2 does not carry.
bool hopByHop(std::string_view key) {
  for (std::string_view h :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (base::EqualFold(key, h)) return true;
  }
  return false;
}

// Whether the n bytes at p are all zero.
bool allZero(const void* p, size_t n) {
  const auto* b = static_cast<const char*>(p);
  uint64_t any = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) any |= load8(b + i);
  for (; i < n; ++i) any |= static_cast<unsigned char>(b[i]);
  return any == 0;
}

// Mapped blocks of closed connections, kept for new ones: a block mapped and unmapped for every
// connection costs it a page fault and every processor that runs the server a TLB flush. A kept
// block holds what its connection wrote of it (of the frame buffer, mostly its first page).
class KeptBlocks {
 public:
  // Never destroyed: a connection may end while the program exits.
  static KeptBlocks& Get() {
    static KeptBlocks& kept = *new KeptBlocks;
    return kept;
  }
  // A kept block of n bytes, or nullptr.
  void* Take(size_t n) {
    std::scoped_lock lock(mu);
    auto it =
        std::find_if(blocks.begin(), blocks.end(), [n](const auto& b) { return b.second == n; });
    if (it == blocks.end()) return nullptr;
    void* p = it->first;
    *it = blocks.back();
    blocks.pop_back();
    return p;
  }
  // False when enough are kept: the caller unmaps the block.
  bool Give(void* p, size_t n) {
    std::scoped_lock lock(mu);
    if (blocks.size() >= kKept) return false;
    blocks.emplace_back(p, n);
    return true;
  }

 private:
  static constexpr size_t kKept = 64;  // some two a connection
  std::mutex mu;                       // guards blocks
  std::vector<std::pair<void*, size_t>> blocks;
};

class H2Conn;
class H2Push;

// One request/response exchange; everything but the request fields the handler takes over at
// dispatch is guarded by the connection's lock.
struct H2Stream {
  int32_t id = 0;
  std::string method, path, authority;
  Header header;
  size_t headerBytes = 0;
  std::string cookies;  // HTTP/2 may split the Cookie header; it is joined again
  bool headersDone = false;
  bool dispatched = false;
  std::chrono::steady_clock::time_point lastInput;  // of the headers or body
  std::optional<base::Context> ctx;                 // from dispatch on
  std::function<void()> cancel;

  std::condition_variable cv;  // body input, room in out, or closed
  std::string bodyIn;
  size_t bodyOff = 0;
  bool bodyEnd = false;
  bool closed = false;  // reset by the client or the connection is gone
  bool handlerDone = false;
  std::string out;  // response body not yet taken by nghttp2
  size_t outOff = 0;
  bool outEnd = false;
  bool deferred = false;  // nghttp2 waits for more of out
  // While the handler writes on without flushing, out goes in whole frames: the few bytes past
  // the last one wait for the next write or the end, rather than going in a frame of their own.
  bool wholeFrames = false;
  bool detached = false;  // the handler has returned; push writes the rest
  std::weak_ptr<H2Push> push;
  // Since when out has waited for the client without a byte of it taken.
  std::chrono::steady_clock::time_point stalledSince = std::chrono::steady_clock::time_point::max();
};

class H2Writer : public BufferedWriter {
 public:
  H2Writer(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> s, bool isHead)
      : BufferedWriter(isHead, kH2ResponseBuffer), conn(std::move(c)), st(std::move(s)) {}
  void WriteHeader(int code) override { setStatus(code); }
  Result<void> Write(std::string_view data) override { return write(data, nullptr); }
  Result<void> WriteTaking(std::string& data) override { return write(data, &data); }
  Result<void> Flush() override;
  Result<std::shared_ptr<Stream>> Detach() override;
  // Ends the response; false when it could not be handed to the connection.
  bool finish();
  bool isDetached() const { return detached; }

 private:
  // Hands what is buffered to the connection; flush: even what does not fill a frame.
  Result<void> push(bool final, bool flush);
  // Write, taking owned (data's own string) where the buffer is empty.
  Result<void> write(std::string_view data, std::string* owned);

  std::shared_ptr<H2Conn> conn;
  std::shared_ptr<H2Stream> st;
  bool committed = false;
  bool failed = false;
  bool detached = false;
};

// A detached response: writes queue on the stream and go out with the connection's output.
class H2Push : public StreamEnd {
 public:
  H2Push(std::weak_ptr<H2Conn> c, std::shared_ptr<H2Stream> s)
      : conn(std::move(c)), st(std::move(s)) {}
  Result<void> Write(std::string_view data) override;
  void End() override;
  // The stream has closed; with no connection lock held.
  void gone() { markEnded(); }

 private:
  std::weak_ptr<H2Conn> conn;  // a stream the owner keeps must not keep the socket
  std::shared_ptr<H2Stream> st;
};

class H2Body : public BodyReader {
 public:
  H2Body(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> s);
  Result<size_t> Read(char* out, size_t n) override;

 private:
  std::shared_ptr<H2Conn> conn;
  std::shared_ptr<H2Stream> st;
  BodyPace pace;
};

class H2Conn : public Conn,
               public SocketWatcher::Target,
               public InputPoller::Target,
               public std::enable_shared_from_this<H2Conn> {
 public:
  using Lock = std::unique_lock<std::mutex>;

  H2Conn(std::shared_ptr<Server::Impl> core, TlsSession s, std::string remote,
         std::chrono::steady_clock::time_point deadline)
      : core(std::move(core)),
        tls(std::move(s)),
        fd(tls.Fd()),
        remote(std::move(remote)),
        prefaceDeadline(deadline) {}
  ~H2Conn() override {
    if (session != nullptr) nghttp2_session_del(session);
  }

  void Start() override;
  void Shutdown() override {
    Lock lock(mu);
    if (closed) return;
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    // Detached responses would keep the connection open for good: they end with what they
    // have queued.
    for (auto& st : streams) {
      if (st->detached) endOutLocked(*st);
    }
    sendLocked(lock, false);
    release(lock);
  }
  void Close() override {
    Lock lock(mu);
    closeLocked();
    release(lock);
  }
  void Evict() override {
    Lock lock(mu);
    if (!closed && streams.empty()) {
      nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(session), NGHTTP2_NO_ERROR,
                            nullptr, 0);
      sendLocked(lock, false);
      closeLocked();
    }
    release(lock);
  }
  void DeadlinePassed() override;
  void HungUp() override {}  // the poller reports it as input
  void InputReady() override { step(true); }

 private:
  friend class H2Writer;
  friend class H2Body;
  friend class H2Push;

  // Handles what the client sent (with receive, first from the socket), then serves the
  // requests it completed. The connection's input is this thread's until it re-arms the
  // socket or ends the connection.
  void step(bool receive);
  // Serves the streams in ready, one after another, until none is left; on a thread that
  // holds a handler slot and is counted in serving.
  void serve();
  // Has a thread of the pool serve, unless serving is at the bound or a thread is due already:
  // so that a slow handler keeps the streams behind it waiting for a tick or two at most, while
  // quick ones run on one thread without waking others. True when the caller is to start the
  // thread (startServer, or a check with After).
  bool wantServerLocked();
  void startServer();
  // A tick or two after a thread went on to the next stream while others waited: starts a
  // server if streams wait still (a handler ahead of them is slow).
  void helpIfStillWaiting();
  // bodyEnd: the request has no body left to read.
  void serveStream(const std::shared_ptr<H2Stream>& st, bool bodyEnd);
  // Whether a handler may queue adding more bytes of output on st now: within the stream's and
  // the connection's bounds, or past the connection's by the first buffer of a stream with
  // nothing queued (a response written at once).
  bool roomFor(const H2Stream& st, size_t adding) const {
    size_t queued = st.out.size() - st.outOff;
    return queued <= kMaxStreamQueued &&
           (queuedOut + adding <= kMaxConnQueued || (queued == 0 && queuedOut <= kMaxConnQueued));
  }
  // Resets a stream whose output the client's flow-control window holds back past the
  // connection's bound; a connection that keeps making us do so is ended.
  void overflowLocked(Lock& lock, const H2Stream& st);
  void maybeDispatchLocked(H2Stream& st);
  // Decrypts what the TLS session holds and feeds it to the HTTP/2 session.
  bool receiveLocked();
  // Encrypts and sends what the session has to send. Without block, a full socket buffer
  // hands the rest to a pooled thread.
  void sendLocked(Lock& lock, bool block);
  bool encryptLocked();
  void closeLocked();
  // Frees the buffers an idle connection does not need: TLS records, BIO and batch space.
  void trimLocked();
  // Sets the watcher's deadline for the connection; under mu.
  void setDeadlineLocked(std::chrono::steady_clock::time_point at) {
    due = at;
    core->watcher.SetDeadline(watchId, at);
  }
  // Notes that the connection is in use: its buffers, if trimmed, are back, and go once it has
  // been quiet again for kTrimAfter.
  void stirLocked() {
    stirred = true;
    if (!trimmed) return;
    trimmed = false;
    auto at = std::chrono::steady_clock::now() + kTrimAfter;
    if (at < due) setDeadlineLocked(at);
  }
  // Unlocks, then runs the cancellations collected meanwhile: they may call back into us.
  void release(Lock& lock);
  // Ends the connection; by the thread that has its input.
  void finish();
  void submitLocked(const std::shared_ptr<H2Stream>& st, const ResponseFields& fields,
                    bool bodyless);
  void dropUnreadLocked(H2Stream& st);
  // Lets the response of st end once out has gone.
  void endOutLocked(H2Stream& st) {
    if (st.outEnd) return;
    st.outEnd = true;
    if (st.deferred) {
      st.deferred = false;
      nghttp2_session_resume_data(session, st.id);
    }
  }
  // Queues the gone callback of a detached stream that closed.
  void goneLocked(H2Stream& st) {
    if (auto p = st.push.lock()) cancels.push_back([p] { p->gone(); });
  }
  void consumeLocked(int32_t id, size_t n);
  // The first stream from id on, where a stream of id goes.
  std::vector<std::shared_ptr<H2Stream>>::iterator streamsFrom(int32_t id) {
    return std::lower_bound(streams.begin(), streams.end(), id,
                            [](const auto& st, int32_t id) { return st->id < id; });
  }
  std::vector<std::shared_ptr<H2Stream>>::iterator streamAt(int32_t id) {
    auto it = streamsFrom(id);
    return it != streams.end() && (*it)->id == id ? it : streams.end();
  }
  H2Stream* find(int32_t id) {
    return session == nullptr
               ? nullptr
               : static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }
  void dispatchLocked(const std::shared_ptr<H2Stream>& st);

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* ud);
  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* ud);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud);
  // A DATA frame's length comes from readData; sendData then appends the frame to the batch
  // straight from the stream's output, which nghttp2's frame buffer would take a copy of.
  static ssize_t readData(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void* ud);
  static int sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source* source, void* ud);

  // nghttp2's memory, under mu as every call into the session. Its large blocks, the 16 KB
  // frame buffer that every frame sent is written into above all, are mapped apart from the
  // heap: pages never written take no memory, and those of the frame buffer go back while the
  // connection is idle.
  static void* ngMalloc(size_t n, void* ud);
  static void ngFree(void* p, void* ud);
  static void* ngCalloc(size_t count, size_t size, void* ud);
  static void* ngRealloc(void* p, size_t n, void* ud);
  // Maps a block of n bytes for nghttp2, or takes one a closed connection left unless it is to
  // be zeroed.
  static void* mapBlock(size_t n, bool zeroed, void* ud);
  struct Mapped {
    void* p;
    size_t n;
  };
  // The mapped block at p, or nullptr when p is the heap's.
  Mapped* findMapped(const void* p) {
    for (auto& m : mapped) {
      if (m.p == p) return &m;
    }
    return nullptr;
  }

  std::shared_ptr<Server::Impl> core;
  TlsSession tls;  // guarded by mu; its socket closes with the connection
  int fd;
  std::string remote;
  base::Context background;  // the parent of the streams' contexts, made once
  std::chrono::steady_clock::time_point prefaceDeadline;
  uint64_t watchId = 0;

  std::mutex mu;  // guards everything below and the streams
  nghttp2_session* session = nullptr;
  // Ordered by id, which grows with every stream the client opens: a lookup is a binary
  // search, and a stream costs no node of its own.
  std::vector<std::shared_ptr<H2Stream>> streams;
  // Dispatched, waiting for a thread, oldest first. A vector, as a deque holds some 600 bytes
  // even when empty, for every idle connection; the queue is as short as the streams allowed.
  std::vector<std::shared_ptr<H2Stream>> ready;
  int serving = 0;            // threads that serve ready or are due to, at most MaxStreamHandlers
  bool serverDue = false;     // one of them has not begun yet
  bool serverWaits = false;   // and waits for a handler slot
  bool helpCheckDue = false;  // helpIfStillWaiting is on its way
  // A finished response waits to go out with the next one, or with what the due thread sends
  // when it begins (or the check, when none is due): one encryption and send for the responses
  // of quick handlers.
  bool held = false;
  size_t queuedOut = 0;           // response bytes of all streams not yet sent
  size_t pendingHeaderBytes = 0;  // headerBytes of the streams no handler has taken yet
  int overflowResets = 0;         // streams reset for output the window held back
  std::condition_variable room;   // queuedOut fell, or a stream closed
  int roomWaiters = 0;
  std::chrono::steady_clock::time_point idleSince;  // when the last stream closed
  std::chrono::steady_clock::time_point due;        // the deadline set with the watcher
  std::vector<Mapped> mapped;                       // nghttp2's mapped blocks
  const void* frameBuf = nullptr;                   // the mapped block frames are sent from
  bool trimmed = false;                             // buffers handed back since last in use
  // Input or output since the trim check last looked, and when a check last found some: not
  // timed as it happens, which would cost every request a clock read.
  bool stirred = false;
  std::chrono::steady_clock::time_point stirSeen;
  std::vector<std::function<void()>> cancels;    // to run once the lock is released
  std::vector<std::shared_ptr<H2Stream>> ended;  // closed: their cancel runs then too
  WireBytes batch;                               // output of the session, before encryption
  WireBytes cipherOut;                           // encrypted, not yet sent
  WireBytes outgoing;                            // what the sender sends, without mu
  bool sending = false;                          // a thread sends cipherOut
  bool socketFull = false;  // and the socket has not taken it all: a pooled sender waits for it
  bool closed = false;
  bool gotSettings = false;
};

void H2Conn::Start() {
  Lock lock(mu);
  if (closed) {  // closed before it started
    lock.unlock();
    finish();
    return;
  }
  watchId = core->watcher.Add(this);
  // The client's preface and SETTINGS must come within the header time-out.
  setDeadlineLocked(prefaceDeadline);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
  nghttp2_session_callbacks_set_send_data_callback(cbs, sendData);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Closed streams are kept only to place new ones in the priority tree, which nothing here
  // uses: an idle connection would keep its last few.
  nghttp2_option_set_no_closed_streams(opt, 1);
  // Responses are encoded from the static table and literals, as nginx does: a dynamic table
  // would hold a copy of every response's fields (the Date of each second among them) for the
  // connection's life.
  nghttp2_option_set_max_deflate_dynamic_table_size(opt, 0);
  nghttp2_mem mem{this, ngMalloc, ngFree, ngCalloc, ngRealloc};
  nghttp2_session_server_new3(&session, cbs, this, opt, &mem);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, core->opts.MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderBytes)},
  };
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (core->stopping) {
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
  }
  // What came with the handshake is in the TLS session already; our SETTINGS go out with the
  // answer.
  lock.unlock();
  step(false);
}

void H2Conn::step(bool receive) {
  // The poller knows us by a plain pointer and can call while the last owner lets go.
  auto self = weak_from_this().lock();
  if (!self) return;
  ssize_t n = 0;
  int err = 0;
  char rbuf[16384];
  if (receive) {
    n = RecvData(fd, rbuf, sizeof rbuf, false);
    err = n < 0 ? errno : 0;
  }
  Lock lock(mu);
  if (n > 0) {
    tls.Feed(rbuf, static_cast<size_t>(n));
  } else if (receive && (n == 0 || (err != EAGAIN && err != EWOULDBLOCK))) {
    closeLocked();
  }
  if (!closed && !receiveLocked()) closeLocked();
  if (!closed) sendLocked(lock, false);
  if (closed) {
    release(lock);
    finish();
    return;
  }
  stirLocked();
  bool start = wantServerLocked();
  core->poller.Arm(fd, this);
  release(lock);
  if (!start) return;
  // The first stream of what was read runs here unless the poller has all the blocking
  // handlers it allows: the thread has it warm, and waking another would cost more than it.
  if (!core->poller.TryBeginBlocking()) return startServer();
  std::function<void()> task = [self] { self->serve(); };
  if (core->takeSlot(task)) core->runHolding(std::move(task));
  core->poller.EndBlocking();
}

bool H2Conn::wantServerLocked() {
  if (ready.empty() || serverDue || socketFull ||
      serving >= std::max(1, core->opts.MaxStreamHandlers)) {
    return false;
  }
  ++serving;
  serverDue = true;
  return true;
}

void H2Conn::helpIfStillWaiting() {
  Lock lock(mu);
  helpCheckDue = false;
  bool start = !closed && wantServerLocked();
  if (!start && held && !closed) sendLocked(lock, false);
  release(lock);
  if (start) startServer();
}

void H2Conn::startServer() {
  std::function<void()> task = [self = shared_from_this()] { self->serve(); };
  if (!core->takeSlot(task)) {
    // It runs when a handler ends, which may be long: nothing waits for it.
    Lock lock(mu);
    serverWaits = true;
    if (held && !closed) sendLocked(lock, false);
    return release(lock);
  }
  core->pool.Submit(
      [core = core, task = std::move(task)]() mutable { core->runHolding(std::move(task)); });
}

bool H2Conn::receiveLocked() {
  char plain[16384];  // on the stack: an idle connection keeps no buffer of its own
  // Only while TLS holds input: an attempt without costs TLS a failed read of a record.
  while (tls.HasInput()) {
    int n = tls.Decrypt(plain, sizeof plain);
    if (n < 0) return false;
    if (n == 0) break;
    ssize_t rv = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(plain),
                                          static_cast<size_t>(n));
    if (rv < 0) return false;
  }
  tls.TakeOutput(cipherOut);  // TLS may have answered something itself (a key update)
  return true;
}

bool H2Conn::encryptLocked() {
  batch.clear();
  while (batch.size() < kMaxWriteBatch) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) return false;
    if (n == 0) break;
    if (frameBuf == nullptr) {
      for (const auto& m : mapped) {
        auto* begin = static_cast<const uint8_t*>(m.p);
        if (data >= begin && data < begin + m.n) frameBuf = m.p;
      }
    }
    batch.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return tls.Encrypt(batch, cipherOut);
}

void H2Conn::sendLocked(Lock& lock, bool block) {
  held = false;
  if (sending) return;  // the sender picks up what was added meanwhile
  sending = true;
  while (!closed) {
    if (!encryptLocked()) {
      closeLocked();
      break;
    }
    if (cipherOut.empty()) break;
    // Swapped rather than moved, so that neither buffer has to grow again.
    WireBytes& out = outgoing;
    out.clear();
    out.swap(cipherOut);
    release(lock);
    ssize_t sent = SendData(fd, out, block);
    lock.lock();
    if (sent < 0) {
      closeLocked();
      break;
    }
    if (static_cast<size_t>(sent) < out.size()) {
      // The socket is full: a pooled thread waits for it, still as the one sender.
      cipherOut.insert(0, out, static_cast<size_t>(sent));
      socketFull = true;
      core->senders.Submit([self = shared_from_this()] {
        Lock lock(self->mu);
        self->sending = false;
        self->sendLocked(lock, true);
        self->socketFull = false;
        // The client has taken what waited: the streams held back meanwhile may start.
        bool start = !self->closed && self->wantServerLocked();
        self->release(lock);
        if (start) self->startServer();
      });
      return;
    }
  }
  sending = false;
  // A handler that waited for the socket now finds whether the window holds its output back.
  if (roomWaiters > 0) room.notify_all();
  // After GOAWAY, once the last stream is done.
  if (!closed && nghttp2_session_want_read(session) == 0 &&
      nghttp2_session_want_write(session) == 0) {
    closeLocked();
  }
}

void H2Conn::trimLocked() {
  trimmed = true;
  stirred = false;
  tls.Trim();
  for (auto& st : streams) {
    if (st->out.empty()) std::string().swap(st->out);
    if (st->bodyIn.empty()) std::string().swap(st->bodyIn);
  }
  WireBytes().swap(batch);
  // The room a burst of streams grew it to would otherwise stay for the connection's life.
  streams.shrink_to_fit();
  if (ready.empty()) std::vector<std::shared_ptr<H2Stream>>().swap(ready);
  if (cipherOut.empty()) WireBytes().swap(cipherOut);
  WireBytes().swap(outgoing);
  // Written again from its start by the next frame: nothing of it lives between frames.
  bool frameBufFree = frameBuf != nullptr && nghttp2_session_want_write(session) == 0;
  for (const Mapped& m : mapped) {
    // A block that holds nothing but zeros (the stream map's table without streams) reads the
    // same once its pages are handed back, as they come back zeroed.
    if ((m.p == frameBuf && frameBufFree) || (m.p != frameBuf && allZero(m.p, m.n))) {
      madvise(m.p, m.n, MADV_DONTNEED);
    }
  }
}

void* H2Conn::ngMalloc(size_t n, void* ud) {
  if (n < kMappedBlock) return std::malloc(n);
  return mapBlock(n, false, ud);
}

void* H2Conn::mapBlock(size_t n, bool zeroed, void* ud) {
  void* p = KeptBlocks::Get().Take(n);
  if (p != nullptr && zeroed) std::memset(p, 0, n);
  if (p == nullptr) {
    p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
  }
  static_cast<H2Conn*>(ud)->mapped.push_back({p, n});
  return p;
}

void H2Conn::ngFree(void* p, void* ud) {
  auto* self = static_cast<H2Conn*>(ud);
  Mapped* m = self->findMapped(p);
  if (m == nullptr) return std::free(p);
  if (!KeptBlocks::Get().Give(m->p, m->n)) munmap(m->p, m->n);
  if (self->frameBuf == p) self->frameBuf = nullptr;
  *m = self->mapped.back();
  self->mapped.pop_back();
}

void* H2Conn::ngCalloc(size_t count, size_t size, void* ud) {
  if (count * size < kMappedBlock) return std::calloc(count, size);
  return mapBlock(count * size, true, ud);  // freshly mapped pages are zero
}

void* H2Conn::ngRealloc(void* p, size_t n, void* ud) {
  auto* self = static_cast<H2Conn*>(ud);
  Mapped* m = p == nullptr ? nullptr : self->findMapped(p);
  if (m == nullptr && n < kMappedBlock) return std::realloc(p, n);
  if (m != nullptr && n <= m->n) return p;
  size_t keep = p == nullptr ? 0 : std::min(n, m != nullptr ? m->n : malloc_usable_size(p));
  void* q = ngMalloc(n, ud);
  if (q == nullptr) return nullptr;
  if (keep > 0) std::memcpy(q, p, keep);
  if (p != nullptr) ngFree(p, ud);
  return q;
}

void H2Conn::closeLocked() {
  if (closed) return;
  closed = true;
  ::shutdown(fd, SHUT_RDWR);  // ends a blocked recv or send; the descriptor closes with us
  for (auto& st : streams) {
    st->closed = true;
    st->cv.notify_all();
    if (st->cancel && !st->handlerDone) ended.push_back(st);
    goneLocked(*st);
  }
  streams.clear();
  ready.clear();
  queuedOut = 0;
  pendingHeaderBytes = 0;
  room.notify_all();
  nghttp2_session_del(session);
  session = nullptr;
}

void H2Conn::release(Lock& lock) {
  if (cancels.empty() && ended.empty()) return lock.unlock();
  std::vector<std::function<void()>> run = std::move(cancels);
  std::vector<std::shared_ptr<H2Stream>> cancel = std::move(ended);
  cancels.clear();
  ended.clear();
  lock.unlock();
  for (auto& st : cancel) st->cancel();
  for (auto& fn : run) fn();
}

void H2Conn::finish() {
  core->poller.Remove(fd);
  core->watcher.Remove(watchId);
  core->remove(this);
}

int H2Conn::onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<H2Conn*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<H2Stream>();
  st->id = frame->hd.stream_id;
  st->lastInput = std::chrono::steady_clock::now();
  if (self->streams.empty()) self->MarkBusy();
  self->streams.insert(self->streamsFrom(st->id), st);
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
  size_t bytes = namelen + valuelen + 32;
  if (st->headerBytes + bytes > kMaxHeaderBytes ||
      self->pendingHeaderBytes + bytes > kMaxPendingHeaderBytes) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // nghttp2 resets the stream
  }
  st->headerBytes += bytes;
  self->pendingHeaderBytes += bytes;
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
        // From now on the deadline is the earlier of the idle time-out's and, while the
        // connection holds its buffers, the trim's; checked and moved on as it passes.
        self->idleSince = std::chrono::steady_clock::now();
        self->MarkIdle(self->idleSince);
        self->setDeadlineLocked(self->idleSince + kTrimAfter);
      }
      break;
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      H2Stream* st = self->find(frame->hd.stream_id);
      if (st == nullptr) break;
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        st->bodyEnd = true;
        st->cv.notify_all();
      }
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        st->headersDone = true;
      }
      self->maybeDispatchLocked(*st);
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
  if (st != nullptr && !st->handlerDone) {
    st->bodyIn.append(reinterpret_cast<const char*>(data), len);
    st->lastInput = std::chrono::steady_clock::now();
    st->cv.notify_all();
    self->maybeDispatchLocked(*st);
    return 0;
  }
  // Nobody will read it: the connection's window back at once, for the other streams; the
  // stream's stays shut, so that a body nobody wants stops at it until the stream's reset.
  nghttp2_session_consume_connection(session, len);
  return 0;
}

// A response complete while its request's body is still coming (a refusal that read none of
// it): the client is told to stop sending, rather than have the rest read and thrown away.
int H2Conn::onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  H2Stream* st = static_cast<H2Conn*>(ud)->find(frame->hd.stream_id);
  if (st != nullptr && st->handlerDone && !st->bodyEnd) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int H2Conn::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
  auto* self = static_cast<H2Conn*>(ud);
  auto it = self->streamAt(id);
  if (it == self->streams.end()) return 0;
  auto st = std::move(*it);
  self->streams.erase(it);
  self->pendingHeaderBytes -= st->headerBytes;
  st->headerBytes = 0;
  st->closed = true;
  st->cv.notify_all();
  self->queuedOut -= st->out.size() - st->outOff;
  st->out.clear();
  st->outOff = 0;
  if (self->roomWaiters > 0) self->room.notify_all();
  if (self->streams.empty()) {
    self->idleSince = std::chrono::steady_clock::now();
    self->MarkIdle(self->idleSince);
  }
  // A handler that has returned has its context cancelled by its own thread.
  if (st->cancel && !st->handlerDone) self->ended.push_back(st);
  self->goneLocked(*st);
  return 0;
}

ssize_t H2Conn::readData(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void*) {
  auto* st = static_cast<H2Stream*>(source->ptr);
  size_t queued = st->out.size() - st->outOff;
  size_t n = std::min(length, queued);
  if (!st->outEnd && (n == 0 || (st->wholeFrames && n < length))) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (st->outEnd && n == queued) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int H2Conn::sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                     nghttp2_data_source* source, void* ud) {
  auto* self = static_cast<H2Conn*>(ud);
  auto* st = static_cast<H2Stream*>(source->ptr);
  // No padding is ever asked for (no select_padding callback), so the frame is its header and
  // the data.
  (void)frame;
  self->batch.append(reinterpret_cast<const char*>(framehd), 9);
  self->batch.append(st->out.data() + st->outOff, length);
  st->outOff += length;
  self->queuedOut -= length;
  if (st->outOff == st->out.size()) {
    st->out.clear();
    st->outOff = 0;
  }
  if (length > 0) {
    st->stalledSince = st->out.empty() ? std::chrono::steady_clock::time_point::max()
                                       : std::chrono::steady_clock::now();
  }
  if (length > 0 && self->roomWaiters > 0) self->room.notify_all();
  // The batch is full: nghttp2 stops here, and the sender's next round goes on.
  return self->batch.size() >= kMaxWriteBatch ? NGHTTP2_ERR_PAUSE : 0;
}

void H2Conn::maybeDispatchLocked(H2Stream& st) {
  if (st.dispatched || !st.headersDone) return;
  if (!st.bodyEnd && st.bodyIn.size() < kDispatchBody) return;
  dispatchLocked(*streamAt(st.id));
}

void H2Conn::dispatchLocked(const std::shared_ptr<H2Stream>& st) {
  st->dispatched = true;
  if (st->method.empty() || (st->method != "CONNECT" && st->path.empty())) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  // Cancelled when the client resets the stream, the connection closes or the handler returns.
  auto [ctx, cancel] = background.WithCancel();
  st->ctx = std::move(ctx);
  st->cancel = std::move(cancel);
  ready.push_back(st);
}

void H2Conn::DeadlinePassed() {
  Lock lock(mu);
  if (closed) return release(lock);
  auto now = std::chrono::steady_clock::now();
  if (!gotSettings) {
    closeLocked();
  } else if (streams.empty() && now >= idleSince + core->opts.IdleTimeout) {
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    sendLocked(lock, false);
    closeLocked();
  } else {
    // Streams whose body stopped arriving before they reached a handler are reset.
    auto next = (streams.empty() ? idleSince : now) + core->opts.IdleTimeout;
    for (auto& st : streams) {
      int32_t id = st->id;
      // A response left queued (detached, or its handler done) that the client takes nothing
      // of goes, as a handler's would; a handler's counts from the first check that sees it.
      if ((st->detached || st->handlerDone) && st->out.size() > st->outOff) {
        if (st->stalledSince == std::chrono::steady_clock::time_point::max()) {
          st->stalledSince = now;
        }
        auto due = st->stalledSince + core->opts.WriteTimeout;
        if (due <= now) {
          nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        } else {
          next = std::min(next, due);
        }
        continue;
      }
      if (st->dispatched || st->bodyEnd) continue;
      auto due = st->lastInput + core->opts.ReadTimeout;
      if (due <= now) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      } else {
        next = std::min(next, due);
      }
    }
    sendLocked(lock, false);
    if (!closed && !trimmed) {
      if (stirred) {
        stirred = false;
        stirSeen = now;
      }
      // With streams open, a quiet spell counts from the check that last saw the connection in
      // use, so that it is never shorter than kTrimAfter; their output must have gone.
      bool quiet = streams.empty() ? now >= idleSince + kTrimAfter
                                   : now >= stirSeen + kTrimAfter && queuedOut == 0 &&
                                         nghttp2_session_want_write(session) == 0;
      if (quiet && !sending) {
        trimLocked();
      } else {
        // Once due, the check waits for the sender or the output for another spell.
        auto at = (streams.empty() ? idleSince : stirSeen) + kTrimAfter;
        next = std::min(next, at > now ? at : now + kTrimAfter);
      }
    }
    if (!closed) setDeadlineLocked(next);
  }
  release(lock);
}

void H2Conn::serve() {
  Lock lock(mu);
  serverDue = false;
  serverWaits = false;
  if (held && !closed) sendLocked(lock, false);
  // While a sender waits for the client to take what it has, the rest wait: the sender starts a
  // thread for them once it is done.
  while (!closed && !ready.empty() && !socketFull) {
    std::shared_ptr<H2Stream> st = std::move(ready.front());
    ready.erase(ready.begin());
    pendingHeaderBytes -= st->headerBytes;  // the handler's now, or gone with the stream
    st->headerBytes = 0;
    if (st->closed) continue;  // reset while it waited: no handler needed
    if (!st->bodyEnd) {
      // Its handler would wait for the client: a body reader runs it, in line if all are busy.
      core->bodyReaders.Submit([self = shared_from_this(), st = std::move(st)] {
        {
          Lock lock(self->mu);
          bool gone = st->closed;
          self->release(lock);
          if (gone) return;
        }
        self->core->reserveHandler();
        self->serveStream(st, false);
        self->core->releaseHandler();
      });
      continue;
    }
    bool check = !ready.empty() && !helpCheckDue;
    helpCheckDue = helpCheckDue || check;
    bool bodyEnd = st->bodyEnd && st->bodyIn.empty();
    release(lock);
    if (check) core->poller.After([self = shared_from_this()] { self->helpIfStillWaiting(); });
    serveStream(st, bodyEnd);
    st.reset();
    lock.lock();
  }
  if (held && !closed) sendLocked(lock, false);
  --serving;
  release(lock);
}

void H2Conn::serveStream(const std::shared_ptr<H2Stream>& st, bool bodyEnd) {
  Request r;
  r.SetContext(*st->ctx);
  r.Method = std::move(st->method);
  r.RequestURI = std::move(st->path);
  r.Proto = "HTTP/2.0";
  r.ProtoMajor = 2;
  r.ProtoMinor = 0;
  r.Header = std::move(st->header);
  if (!st->cookies.empty()) r.Header.Add("Cookie", st->cookies);
  r.Host = std::move(st->authority);
  r.RemoteAddr = remote;
  r.TLS = true;
  std::string cl = r.Header.Get("Content-Length");
  r.ContentLength = !cl.empty() ? ParseContentLength(cl) : (bodyEnd ? 0 : -1);
  if (!bodyEnd) r.Body = std::make_unique<H2Body>(shared_from_this(), st);

  H2Writer w(shared_from_this(), st, r.Method == "HEAD");
  bool ok = true;
  if (auto url = ParseRequestURI(r.RequestURI)) {
    r.URL = std::move(*url);
    ok = core->runHandler(w, r);
  } else {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(400);
    base::Ignore(w.Write("400 Bad Request"));
  }
  if (w.isDetached()) {
    st->cancel();
    Lock lock(mu);
    if (!closed) dropUnreadLocked(*st);
    release(lock);
    return;
  }
  bool finished = ok && w.finish();  // the last push also credits back the unread body
  st->cancel();
  if (!finished) {
    Lock lock(mu);
    if (!ok && !st->closed) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
    }
    if (!closed) {
      dropUnreadLocked(*st);
      sendLocked(lock, false);
    }
    release(lock);
  }
}

void H2Conn::dropUnreadLocked(H2Stream& st) {
  if (st.handlerDone) return;
  st.handlerDone = true;
  size_t unread = st.bodyIn.size() - st.bodyOff;
  st.bodyIn.clear();
  st.bodyOff = 0;
  // The connection's window only: the rest of the body is not wanted (onDataChunk).
  if (unread > 0) nghttp2_session_consume_connection(session, unread);
}

void H2Conn::consumeLocked(int32_t id, size_t n) {
  if (nghttp2_session_consume(session, id, n) != 0) nghttp2_session_consume_connection(session, n);
}

void H2Conn::overflowLocked(Lock& lock, const H2Stream& st) {
  nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
  if (++overflowResets >= kMaxOverflowResets) {
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session),
                          NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0);
    sendLocked(lock, false);
    closeLocked();
    return;
  }
  sendLocked(lock, false);
}

void H2Conn::submitLocked(const std::shared_ptr<H2Stream>& st, const ResponseFields& fields,
                          bool bodyless) {
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = readData;
  int rv = nghttp2_submit_response(session, st->id, fields.nva.data(), fields.nva.size(),
                                   bodyless ? nullptr : &provider);
  if (rv != 0)
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
}

Result<void> H2Writer::write(std::string_view data, std::string* owned) {
  if (detached) return base::Err("http: response has been detached");
  if (failed) return base::Err("http2: stream closed");
  if (TRY(buffer(data, owned))) return push(false, false);
  return {};
}

Result<void> H2Writer::Flush() {
  if (detached) return base::Err("http: response has been detached");
  if (failed) return base::Err("http2: stream closed");
  if (!wroteHeader) WriteHeader(200);
  return push(false, true);
}

Result<std::shared_ptr<Stream>> H2Writer::Detach() {
  if (detached) return base::Err("http: response has been detached");
  if (failed) return base::Err("http2: stream closed");
  if (isHead) return base::Err("http: a response to HEAD has no body to stream");
  if (!committed) {
    // The length of what is to come is not known.
    header.Del("Content-Length");
    declaredLength = -1;
  } else if (declaredLength >= 0) {
    return base::Err("http: response already written with a fixed length");
  }
  if (!wroteHeader) WriteHeader(200);
  if (!BodyAllowed(status)) return base::Err("http: status {} carries no body", status);
  TRY(push(false, true));
  auto p = std::make_shared<H2Push>(conn, st);
  H2Conn::Lock lock(conn->mu);
  if (st->closed) {
    conn->release(lock);
    return base::Err("http2: stream closed");
  }
  st->detached = true;
  st->push = p;
  detached = true;
  conn->release(lock);
  return std::shared_ptr<Stream>(p);
}

Result<void> H2Push::Write(std::string_view data) {
  if (data.empty()) return {};
  auto c = conn.lock();
  if (!c) return base::Err("http2: stream closed");
  H2Conn::Lock lock(c->mu);
  if (st->closed || st->outEnd) {
    c->release(lock);
    return base::Err("http: stream has ended");
  }
  size_t queued = st->out.size() - st->outOff;
  if (queued + data.size() > kMaxBacklog) {
    nghttp2_submit_rst_stream(c->session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    c->sendLocked(lock, false);
    c->release(lock);
    return base::Err("http: the client reads nothing of the stream");
  }
  if (queued == 0) st->stalledSince = std::chrono::steady_clock::now();
  st->out.append(data);
  c->queuedOut += data.size();
  c->stirLocked();
  if (st->deferred) {
    st->deferred = false;
    nghttp2_session_resume_data(c->session, st->id);
  }
  c->sendLocked(lock, false);
  c->release(lock);
  return {};
}

void H2Push::End() {
  if (auto c = conn.lock()) {
    H2Conn::Lock lock(c->mu);
    if (!st->closed) {
      c->endOutLocked(*st);
      c->stirLocked();
      c->sendLocked(lock, false);
    }
    c->release(lock);
  }
  markEnded();
}

bool H2Writer::finish() {
  if (!wroteHeader) WriteHeader(200);
  return !failed && push(true, true);
}

Result<void> H2Writer::push(bool final, bool flush) {
  // The thread's own, whose space the next response reuses: nghttp2 copies the fields.
  thread_local ResponseFields fields;
  fields.clear();
  bool bodyless = false;
  if (!committed) {
    bool bodyAllowed = BodyAllowed(status);
    if (final && declaredLength < 0 && bodyAllowed && (!isHead || written > 0)) {
      header.Set("Content-Length", std::to_string(written));
    }
    if (!header.Has("Content-Type") && bodyAllowed && !buf.empty()) {
      header.Set("Content-Type", DetectContentType(buf));
    }
    std::string_view date = header.Has("Date") ? std::string_view() : DateNow();
    std::string code = std::to_string(status);
    size_t size = std::strlen(":status") + code.size() + std::strlen("date") + date.size();
    for (const auto& [k, v] : header.Fields()) size += k.size() + v.size();
    fields.reserve(size, header.Fields().size() + 2);
    fields.add(":status", code);
    for (const auto& [k, v] : header.Fields()) {
      if (k.empty() || hopByHop(k) || k.front() == ':') continue;
      fields.add(k, v);
    }
    if (!date.empty()) fields.add("date", date);
    bodyless = !bodyAllowed || isHead || (final && buf.empty());
  }
  H2Conn::Lock lock(conn->mu);
  auto hasRoom = [&] { return st->closed || conn->roomFor(*st, buf.size()); };
  bool roomy = hasRoom();  // as mostly: then without the clock read of a timed wait
  if (!roomy) {
    // What waits is held back by a full socket, which a sender has, or by the client's window,
    // which only the client can open. Only the socket is waited for.
    auto deadline = std::chrono::steady_clock::now() + conn->core->opts.WriteTimeout;
    ++conn->roomWaiters;
    while (!(roomy = hasRoom()) && !conn->closed) {
      if (!conn->sending) {
        conn->sendLocked(lock, false);  // hands nghttp2 what the window lets through
        if ((roomy = hasRoom()) || conn->closed) break;
        if (!conn->sending) {
          // The window holds it back: queued within the connection's bound, else reset.
          roomy = conn->queuedOut + buf.size() <= kMaxConnQueued;
          if (!roomy) {
            --conn->roomWaiters;
            failed = true;
            conn->overflowLocked(lock, *st);
            conn->release(lock);
            return base::Err("http2: the client takes nothing of the response");
          }
          break;
        }
      }
      if (conn->room.wait_until(lock, deadline) == std::cv_status::timeout) {
        roomy = hasRoom();
        break;
      }
    }
    --conn->roomWaiters;
  }
  if (!roomy && conn->closed) roomy = true;  // reported as a closed stream below
  if (!roomy) {
    // The client reads nothing of it: the stream goes, the connection may serve others.
    failed = true;
    nghttp2_submit_rst_stream(conn->session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    conn->sendLocked(lock, false);
    conn->release(lock);
    return base::Err("http2: write timeout");
  }
  if (st->closed) {
    failed = true;
    conn->release(lock);
    return base::Err("http2: stream closed");
  }
  if (!committed) {
    committed = true;
    if (bodyless) st->outEnd = true;
    conn->submitLocked(st, fields, bodyless);
  }
  if (!st->outEnd) {
    conn->queuedOut += buf.size();
    if (st->out.empty()) {
      st->out.swap(buf);  // the whole body of a response the handler wrote at once: no copy
    } else {
      st->out.append(buf);
    }
    if (final) st->outEnd = true;
    st->wholeFrames = !flush;
    if (st->deferred) {
      st->deferred = false;
      nghttp2_session_resume_data(conn->session, st->id);
    }
  }
  buf.clear();
  conn->stirLocked();
  if (final) conn->dropUnreadLocked(*st);
  // A thread goes on to the next stream at once, and the one due sends when it begins.
  if (final && (conn->serverDue || conn->helpCheckDue) && !conn->serverWaits &&
      !conn->ready.empty()) {
    conn->held = true;
  } else {
    conn->sendLocked(lock, false);
  }
  conn->release(lock);
  return {};
}

H2Body::H2Body(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> s)
    : conn(std::move(c)), st(std::move(s)), pace(conn->core->opts.ReadTimeout) {}

Result<size_t> H2Body::Read(char* out, size_t n) {
  H2Conn::Lock lock(conn->mu);
  auto arrived = [&] { return st->bodyOff < st->bodyIn.size() || st->bodyEnd || st->closed; };
  bool came = arrived();
  if (!came) {
    auto start = std::chrono::steady_clock::now();
    came = st->cv.wait_until(lock, start + pace.Allowance(), arrived);
    pace.Waited(std::chrono::steady_clock::now() - start, st->bodyIn.size() - st->bodyOff);
  }
  if (!came) {
    nghttp2_submit_rst_stream(conn->session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    conn->sendLocked(lock, false);
    conn->release(lock);
    return base::Err("http2: request body timeout");
  }
  if (st->bodyOff < st->bodyIn.size()) {
    size_t got = std::min(n, st->bodyIn.size() - st->bodyOff);
    std::memcpy(out, st->bodyIn.data() + st->bodyOff, got);
    st->bodyOff += got;
    if (st->bodyOff == st->bodyIn.size()) {
      st->bodyIn.clear();
      st->bodyOff = 0;
    }
    if (!conn->closed) {
      conn->consumeLocked(st->id, got);
      conn->sendLocked(lock, false);
    }
    conn->release(lock);
    return got;
  }
  if (st->bodyEnd) return 0;
  return base::Err("http2: client disconnected");
}

}  // namespace

std::shared_ptr<Conn> NewH2(const std::shared_ptr<Server::Impl>& core, TlsSession tls,
                            std::string remote, std::chrono::steady_clock::time_point deadline) {
  return std::make_shared<H2Conn>(core, std::move(tls), std::move(remote), deadline);
}

}  // namespace panel::httpd
