#pragma once
// Implementation detail of the server, shared by its .cpp files only: the server state, the
// worker pool, the socket watcher and input poller, the connection interface and the bridge
// that lets a blocking handler thread run an asynchronous operation on a connection's strand
// (WebSocket). Nothing outside httpd includes this.

// Boost 1.74's Asio needs <utility> before its headers under C++20 with g++ 12.
// clang-format off
#include <utility>
// clang-format on

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/httpd/server.h"

namespace panel::httpd {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

// A connection of either protocol that has been idle this long hands back its buffers (TLS
// records, input, the parser or nghttp2's frame space): soon enough for idle connections to
// cost little, late enough that one between requests keeps them for the next.
inline constexpr auto kTrimAfter = std::chrono::seconds(1);

// Threads for blocking work, at most maxThreads of them: a task goes straight to an idle
// thread, starts a new one while fewer than maxThreads run, and past that waits in line for a
// thread to finish its task. Threads idle for a minute end.
class WorkerPool {
 public:
  explicit WorkerPool(int maxThreads) : maxThreads(std::max(1, maxThreads)) {}
  ~WorkerPool() { Stop(); }
  void Submit(std::function<void()> task);
  // Waits for every thread to end; tasks submitted before still run.
  void Stop();
  // Threads running now (busy or idle).
  int Threads();

 private:
  // The task is handed over without mu held: a thread woken while the submitter still holds
  // the pool's lock would only block on it again.
  struct Worker {
    std::binary_semaphore ready{0};  // released once task is set (or on Stop)
    std::function<void()> task;      // written by the one who took the worker off idle
  };
  void work(std::function<void()> first);

  const int maxThreads;
  std::mutex mu;  // guards everything below
  std::condition_variable allDone;
  std::vector<Worker*> idle;  // the most recently idle last, so warm threads are reused
  std::deque<std::function<void()>> queued;  // waiting for a thread, oldest first
  int threads = 0;
  bool stopping = false;
};

// Watches the sockets that blocking threads serve, so that such a thread needs no I/O thread
// for its own reads and writes: a deadline per socket (the request header time-out) and the
// client hanging up. Both are reported on the watcher's thread; neither costs the serving
// thread a system call or a shared lock per request.
class SocketWatcher {
 public:
  using Clock = std::chrono::steady_clock;
  class Target {
   public:
    virtual ~Target() = default;
    virtual void DeadlinePassed() = 0;
    virtual void HungUp() = 0;

   private:
    friend class SocketWatcher;
    // The deadline the target wants and the one the watcher holds for it (max: none). A
    // deadline moved later than the one held is only noted, and the watcher takes it up when
    // the one held passes.
    static constexpr Clock::rep kNone = Clock::time_point::max().time_since_epoch().count();
    std::atomic<Clock::rep> wanted{kNone};
    std::atomic<Clock::rep> held{kNone};
  };

  // The watcher wakes at least every idlePeriod while it has no deadline; a deadline that far
  // off or further needs no wake-up to be noticed.
  explicit SocketWatcher(Clock::duration idlePeriod);
  // Stops the thread if Stop has not.
  ~SocketWatcher();
  SocketWatcher(const SocketWatcher&) = delete;
  SocketWatcher& operator=(const SocketWatcher&) = delete;

  // Registers fd; HungUp is reported when the peer closes or resets the connection. The id
  // names the socket in the calls below.
  uint64_t Add(int fd, Target* t);
  // Registers a target for its deadlines alone, for a connection whose hang-up the input poller
  // reports: the watcher's thread then never wakes for the connection's end.
  uint64_t Add(Target* t);
  // After Remove no callback runs for the target and none is running; fd, the one given to Add
  // (-1 for none), must still be open.
  void Remove(uint64_t id, int fd = -1);
  void SetDeadline(uint64_t id, Clock::time_point at);
  void ClearDeadline(uint64_t id);
  // As SetDeadline (ClearDeadline with max), but without the watcher's lock unless the deadline
  // moves earlier than the one the watcher holds: for a deadline that changes with every
  // request. t is the target of id; one thread at a time.
  void MoveDeadline(uint64_t id, Target& t, Clock::time_point at);
  // Ends and joins the thread; by the owner's thread, never the watcher's own. Idempotent.
  void Stop();

 private:
  struct Entry {
    Target* target;
    Clock::time_point deadline = Clock::time_point::max();
  };
  void run();
  // Calls fn for the target of id unless it is gone; Remove waits for it.
  template <class Fn>
  void deliver(uint64_t id, Fn fn);
  void eraseDeadline(Entry& e, uint64_t id);

  int epfd = -1;
  int wakefd = -1;  // an eventfd that interrupts epoll_wait
  Clock::duration idlePeriod;
  std::thread thread;
  std::mutex mu;  // guards everything below
  std::condition_variable delivered;
  std::unordered_map<uint64_t, Entry> entries;
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines;
  Clock::time_point nextWake;  // when the thread wakes by itself at the latest
  uint64_t nextId = 1;
  uint64_t delivering = 0;  // the id whose callback runs now
  bool stopping = false;
};

// Threads that wait for input on many sockets at once and handle it on the thread that
// noticed it. A socket reports once per Arm, so its input is handled by one thread at a time.
//
// The sockets are spread over shards of one epoll set and one thread each, so that waiting and
// arming never contend across threads. A shard whose threads have all been handling input for a
// few milliseconds (a request that blocks) gets a standby thread, so that its other sockets are not
// held up; the surplus thread goes back to standby once its work is done. Work that may block (a
// request) runs on a poller thread while fewer such blocks than shards run (TryBeginBlocking):
// the standby threads, as many as the shards, then always leave each shard a thread to spare.
class InputPoller {
 public:
  class Target {
   public:
    virtual ~Target() = default;
    // The socket has input (room to write, when armed for output), or the peer has gone; on a
    // poller thread.
    virtual void InputReady() = 0;
  };

  explicit InputPoller(int threads);
  // Stops the threads if Stop has not.
  ~InputPoller();
  InputPoller(const InputPoller&) = delete;
  InputPoller& operator=(const InputPoller&) = delete;

  // One report of input or hang-up, then none until the next Arm. The first Arm registers fd:
  // a registered descriptor reports a hang-up even with no events asked for, so it is never
  // registered while another thread owns the connection. With output, the report is of room to
  // write (or the end) instead, and input waits meanwhile.
  void Arm(int fd, Target* t, bool output = false);
  // By the target's own input handler (or before the first Arm): no report is then pending.
  void Remove(int fd);
  // Reports a listening socket to t for as long as connections wait on it, on whichever shard's
  // thread is free (one of the waiting ones is woken for a new connection), so that the thread
  // that accepts a connection goes on with its handshake itself. t's InputReady may run on
  // several threads at once. Until Unlisten, which leaves a report that came before it running.
  void Listen(int fd, Target* t);
  void Unlisten(int fd);
  // False when as many callers as shards block already; else the caller may block until
  // EndBlocking.
  bool TryBeginBlocking();
  void EndBlocking();
  // Runs task on the poller's own thread a tick or two from now: for the check that work
  // waiting behind a handler still waits, which is cheaper than waking a thread for it at once.
  // Tasks not yet run at Stop are dropped.
  void After(std::function<void()> task);
  // Ends and joins the threads; by the owner's thread, never a poller thread. Idempotent.
  void Stop();

 private:
  struct Shard {
    int epfd = -1;
    std::atomic<int> free{0};          // threads serving the shard, not handling input now
    std::atomic<uint64_t> reports{0};  // delivered so far: the monitor's sign of progress
    uint64_t seenReports = 0;          // the monitor's own, as the one below
    // When the monitor last saw the shard free or its threads deliver a report.
    std::chrono::steady_clock::time_point progressAt;
    // Whether a socket has reported and waits for a thread.
    bool inputWaits() const;
  };

  Shard& shardOf(int fd) { return *shards[static_cast<size_t>(fd) % shards.size()]; }
  int shardCount() const { return static_cast<int>(shards.size()); }
  // A thread's life: serves its shard, and each shard it adopts after a spell on standby.
  void run(size_t shard);
  // Serves shard until Stop (false) or until the thread is surplus there (true).
  bool serve(Shard& sh);
  // Waits for a shard to adopt; nullopt on Stop.
  std::optional<size_t> awaitAdoption();
  // Every tick while any shard is busy, hands each stalled shard a standby thread.
  void monitor();
  void wakeMonitor();

  int stopfd = -1;  // an eventfd that, once written, ends every thread
  std::atomic<int> blocking{0};
  std::vector<std::unique_ptr<Shard>> shards;

  std::mutex mu;                      // guards the members below
  std::condition_variable adoptions;  // for the standby threads
  std::condition_variable monitorWake;
  std::deque<size_t> toAdopt;  // shards that wait for a standby thread
  // Tasks of After: those of this tick, and those of the last, which the next tick runs.
  std::vector<std::function<void()>> afterNext, afterDue;
  int standing = 0;  // threads on standby
  int rescues = 0;   // threads serving shards beside their own; as many as shards at most
  bool stopping = false;
  std::atomic<bool> monitorParked{false};  // the monitor sleeps until a shard gets busy
  std::vector<std::thread> running;
};

// One accepted connection, whatever its stage. The calls may come from any thread.
class Conn {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::rep kBusy = Clock::time_point::max().time_since_epoch().count();

  virtual ~Conn() = default;
  // Begins serving; called once, after the connection is registered.
  virtual void Start() = 0;
  // Graceful: close now when idle, else once the requests in progress are answered.
  virtual void Shutdown() = 0;
  // At once.
  virtual void Close() = 0;
  // Closes the connection if it still waits for its client (a handshake, the next request,
  // the rest of a header), and leaves it be if it has a request in hand meanwhile.
  virtual void Evict() = 0;

  // Since when the connection has waited for its client with nothing in hand, or kBusy: the
  // longest waiting go first when the table is near full. Written by the connection's own
  // thread as it parks, with no lock.
  void MarkIdle(Clock::time_point since) {
    idleSince.store(since.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void MarkBusy() { idleSince.store(kBusy, std::memory_order_relaxed); }
  std::atomic<Clock::rep> idleSince{kBusy};
};

// Whom a connection counts against for MaxConnectionsPerClient: an IPv4 address, or the /64
// of an IPv6 one (what one customer is commonly given). A v4-mapped address counts as IPv4.
struct ClientKey {
  uint64_t hi = 0, lo = 0;
  bool operator==(const ClientKey&) const = default;
};
ClientKey ClientKeyOf(const asio::ip::address& a);
struct ClientKeyHash {
  size_t operator()(const ClientKey& k) const {
    return std::hash<uint64_t>()(k.hi * 0x9e3779b97f4a7c15ULL ^ k.lo);
  }
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl>, InputPoller::Target {
  explicit Impl(ServerOptions o);

  // The listener has connections waiting: accepts one and starts it, on the poller's thread.
  void InputReady() override;

  // Registers a connection; false once the server is closed or the client holds as many as it
  // may (the caller then drops it).
  bool add(const std::shared_ptr<Conn>& c, ClientKey client);
  void remove(Conn* c);
  // Replaces the handshake stage of a connection by its protocol stage.
  void replace(Conn* old, const std::shared_ptr<Conn>& c);
  // Runs the handler with the accounting that Shutdown and Close wait on; a handler that
  // throws is logged and reported as false.
  bool runHandler(ResponseWriter& w, Request& r);
  // Counts a running handler that needs no slot (HTTP/1.1: its connection's thread runs it).
  void reserveHandler();
  void releaseHandler();
  // Takes one of the MaxHandlers slots for task, true when one was free; else task waits in
  // line (false) and runs on the thread of a handler that ends. Who gets true runs the task
  // with runHolding, here or on a pooled thread.
  bool takeSlot(std::function<void()>& task);
  // Runs task, then the tasks waiting in line, and frees the slot once none waits.
  void runHolding(std::function<void()> task);
  bool tryTakeSlot();
  // Hands the slot held to the task that has waited longest, into task (true), or frees it.
  bool passSlot(std::function<void()>& task);
  std::optional<std::function<void()>> nextWaitingHandler();
  // Has the poller report the listener, or not, as serving, the table and a time-out after an
  // error of accept ask; under mu.
  void updateListenerLocked();
  // Has the poller stop reporting the listener and the listener refuse new clients; under mu.
  void stopListeningLocked();
  // With the table near full, closes the connections that have waited for their clients
  // longest, a batch at a time.
  void evictIdlest();
  void startIO();
  // The I/O context for the next connection, round robin.
  asio::io_context& nextContext();

  ServerOptions opts;
  // One single-threaded I/O context per thread: a connection stays on one, so its operations
  // are serialised without locks, and the contexts do not contend with each other.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::atomic<size_t> nextIndex{0};
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  // Binds and listens, then hands its descriptor over (listenFd), which the input poller's
  // threads accept from (InputReady).
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  // Runs requests: reading HTTP/1.1 requests, the handlers of both protocols. Bounded, so a
  // burst of requests waits in line rather than growing a thread each.
  WorkerPool pool;
  // Waits for clients that are slow to take output (a full socket), apart from the handlers
  // so that such clients cannot hold the threads that answer others. One per processor: the
  // event streams' writes come in bursts (one event to every stream at once), and a bound
  // any higher only lets a burst start threads that a moment later have nothing to do.
  WorkerPool senders;
  // Runs the requests whose body is not all in when their handler is due (an upload, a body
  // past what is read ahead), a quarter of MaxHandlers at once: a client that sends its body
  // slowly, or not at all, holds one of these for as long as it keeps the minimum rate
  // (BodyPace), never a thread that answers others. The rest wait in line without a thread.
  WorkerPool bodyReaders;
  SocketWatcher watcher;  // time-outs and hang-ups of connections served by blocking threads
  InputPoller poller;     // for connections that wait for input

  int maxHandlers;
  std::atomic<int> handlers{0};  // running handlers
  std::atomic<int> slots{0};     // taken handler slots
  std::atomic<int> waiting{0};   // waitingHandlers.size()
  std::mutex slotMu;             // guards waitingHandlers
  std::deque<std::function<void()>> waitingHandlers;
  std::mutex mu;               // guards conns and the flags below
  std::condition_variable cv;  // signalled when conns or (while stopping) handlers shrink
  struct Entry {
    std::shared_ptr<Conn> conn;
    ClientKey client;
  };
  std::unordered_map<Conn*, Entry> conns;
  std::unordered_map<ClientKey, int, ClientKeyHash> perClient;  // connections of each client
  int maxPerClient = 0;                                         // 0: no cap
  bool listening = false;
  int listenFd = -1;      // once listening; closed by Close
  std::string boundAddr;  // once listening; the acceptor itself closes with Close
  bool serving = false;   // Serve has begun
  bool shuttingDown = false;
  bool closed = false;
  bool acceptPaused = false;          // the table is full
  bool acceptBackoff = false;         // accept failed (out of descriptors): a moment's wait
  bool listenerArmed = false;         // the poller reports the listener
  std::atomic<bool> stopping{false};  // shuttingDown, readable without mu
};

// The allocator of the buffers that TLS records are copied from and into (the frames before
// encryption, the encrypted output): a buffer of a page or more starts half a page into a page of
// its own. TLS copies each record's plaintext into its record buffer, which the programs'
// allocator puts at the start of a page (the payload a few bytes in), and appends each encrypted
// record to our output. glibc's memcpy copies blocks of this size with `rep movsb`, which runs
// many times slower when the destination lies a few bytes past the source modulo the page size,
// as it does between two buffers that both start on a page: for a page-sized answer that copy
// outweighed the encryption. Half a page apart, the records of a batch stay far from it.
template <class T>
struct HalfPageAllocator {
  using value_type = T;
  static constexpr size_t kPage = 4096;
  HalfPageAllocator() = default;
  template <class U>
  HalfPageAllocator(const HalfPageAllocator<U>&) {}
  T* allocate(size_t n) {
    size_t bytes = n * sizeof(T);
    if (bytes < kPage) return static_cast<T*>(::operator new(bytes));
    auto* p = static_cast<char*>(::operator new(bytes + kPage / 2, std::align_val_t(kPage)));
    return reinterpret_cast<T*>(p + kPage / 2);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kPage) return ::operator delete(p);
    ::operator delete(reinterpret_cast<char*>(p) - kPage / 2, std::align_val_t(kPage));
  }
  template <class U>
  bool operator==(const HalfPageAllocator<U>&) const {
    return true;
  }
};
using WireBytes = std::basic_string<char, std::char_traits<char>, HalfPageAllocator<char>>;

// A connection's TLS session and its socket. The session reads and writes buffers of its own
// through a BIO over them, and the owner moves ciphertext between them and the socket itself,
// from the handshake on, so that no stage needs an I/O thread and an idle connection keeps no
// buffer (TLS's record buffers go once they are empty; Trim). One thread at a time; the socket
// calls (SendData, RecvData) need no session.
// The socket is left blocking, and a blocking call gives up once the client has sent (or
// taken) nothing for ReadTimeout (WriteTimeout); Write with block gives up too once the client
// has not taken all of it within WriteTimeout.
class TlsSession {
 public:
  // The server side of ssl (owned) over the socket fd (owned).
  TlsSession(SSL* ssl, int fd, const ServerOptions& opts);
  // Hands the session on to the next stage of its connection.
  TlsSession(TlsSession&& from) noexcept;
  ~TlsSession();  // closes the socket unless Close has
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  TlsSession& operator=(TlsSession&&) = delete;

  // Goes on with the handshake over what was fed, sending what TLS answers: 1 once it is done,
  // 0 while it waits for the client, -1 once it has failed.
  int Handshake();
  // The protocol ALPN chose ("h2", "http/1.1"; "" for none).
  std::string_view Protocol() const;
  int Fd() const { return sock; }
  void Close();

  // Hands the session ciphertext received from the socket.
  void Feed(const char* data, size_t n);
  // Plaintext of what was fed: bytes, 0 when more input is needed, -1 at the end of the
  // session (close_notify) or once it is broken.
  int Decrypt(char* out, size_t n);
  // Encrypts data into records appended to out, after what TLS wrote before of its own (as
  // TakeOutput); false once the session is broken.
  bool Encrypt(std::string_view data, WireBytes& out);
  // Appends to out what the session wrote of its own (TLS's answers, close_notify).
  void TakeOutput(WireBytes& out);
  // Whether input is held that Decrypt can go on with, without the socket.
  bool HasInput() const { return inOff < in.size() || SSL_pending(ssl) > 0; }
  // Frees the buffers an idle connection does not need: TLS records, input and output space.
  void Trim();

  // The calls of a connection that the socket serves directly (HTTP/1.1, a taken-over one):
  // Read decrypts what is held, else what the socket has (waiting for it with block, until
  // `until` at the latest); 0 with ec set to eof, would_block or timed_out when there is
  // nothing. Write sends data after what waited before; without block, what the socket does not
  // take waits for the next Flush, which gives would_block while some still waits. With block,
  // both wait until no more than keep bytes wait (Unsent).
  size_t Read(
      char* out, size_t n, bool block, ErrorCode& ec,
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  ErrorCode Write(std::string_view data, bool block, size_t keep = 0);
  ErrorCode Flush(bool block, size_t keep = 0);
  // Encrypted output that waits for the socket.
  size_t Unsent() const { return pending.size(); }
  // Ends the session: queues TLS's close_notify and sends what waits, without blocking.
  void CloseNotify();

 private:
  // The BIO's operations: TLS reads in and appends its records to *sink, with no copy in
  // between as memory BIOs would make (and no BIO buffer to grow and keep).
  static int bioWrite(BIO* b, const char* data, int n);
  static int bioRead(BIO* b, char* out, int n);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);
  static BIO_METHOD* bioMethod();

  SSL* ssl;  // owned; nullptr once moved from
  int sock;  // owned
  std::chrono::milliseconds writeTimeout;
  std::string in;  // ciphertext fed; TLS has read it up to inOff
  size_t inOff = 0;
  WireBytes own;           // what TLS wrote outside Encrypt, for TakeOutput
  WireBytes* sink = &own;  // where TLS's records go now
  WireBytes pending;       // encrypted by Write, not yet sent
};

// Sends data on a blocking socket; without block, stops where the socket buffer is full.
// Returns the bytes sent, or -1 once the connection is broken (errno tells why).
ssize_t SendData(int fd, std::string_view data, bool block);
// recv, retried on EINTR; without block it returns at once.
ssize_t RecvData(int fd, char* out, size_t n, bool block);

// What a handler gets when it takes an HTTP/1.1 connection over (WebSocket).
struct Hijacked {
  TlsSession* tls;              // used with calls that do not block, on ctx's thread
  asio::io_context* ctx;        // runs the asynchronous operations of the new owner
  std::shared_ptr<void> owner;  // keeps the connection alive while held
};

// Implemented by the HTTP/1.1 response writer.
class Hijacker {
 public:
  virtual ~Hijacker() = default;
  // Hands out the connection; the writer sends nothing afterwards and the connection closes
  // once the handler returns.
  virtual Result<Hijacked> Hijack() = 0;
};

// Starts serving an accepted socket fd (owned) of the client at peer: TLS handshake, then HTTP/2
// or HTTP/1.1. What the client has sent already is handled on the calling thread.
void StartConn(const std::shared_ptr<Server::Impl>& core, int fd,
               const asio::ip::tcp::endpoint& peer);
// The protocol stages, after the handshake; deadline bounds the arrival of the first request.
// Their Start runs on the input poller's thread that finished the handshake.
std::shared_ptr<Conn> NewH1(const std::shared_ptr<Server::Impl>& core, TlsSession tls,
                            std::string remote, std::chrono::steady_clock::time_point deadline);
std::shared_ptr<Conn> NewH2(const std::shared_ptr<Server::Impl>& core, TlsSession tls,
                            std::string remote, std::chrono::steady_clock::time_point deadline);

// Runs an asynchronous operation on ex and blocks until it completes. start receives the
// completion callback (error, bytes). Never call it from an I/O thread.
template <class Start>
std::pair<ErrorCode, size_t> BlockOn(const asio::any_io_executor& ex, Start start) {
  // A semaphore rather than a condition variable: the waiter wakes straight into its result
  // instead of into the lock the completing thread still holds.
  struct State {
    std::binary_semaphore done{0};
    ErrorCode ec;
    size_t n = 0;
  };
  auto st = std::make_shared<State>();
  asio::post(ex, [st, start = std::move(start)]() mutable {
    start([st](ErrorCode ec, size_t n) {
      st->ec = ec;
      st->n = n;
      st->done.release();
    });
  });
  st->done.acquire();
  return {st->ec, st->n};
}

// What both protocols' response writers share: the header, the status once written, the
// length the handler declared and the length it wrote, and the body not yet sent on, up to
// sendAt bytes.
class BufferedWriter : public ResponseWriter {
 public:
  BufferedWriter(bool isHead, size_t sendAt) : isHead(isHead), sendAt(sendAt) {}
  httpd::Header& Header() override { return header; }

 protected:
  // Takes the status, and the declared length from the header; a second call is only logged.
  void setStatus(int code);
  // Buffers what the handler writes, writing the header first if it has not; true once the
  // buffer holds sendAt bytes, to be sent on. owned, when given, is data's own string, which
  // an empty buffer takes instead of copying it (a page the template engine rendered whole).
  Result<bool> buffer(std::string_view data, std::string* owned = nullptr);

  httpd::Header header;
  bool isHead;
  size_t sendAt;
  int status = 0;
  bool wroteHeader = false;
  int64_t declaredLength = -1;
  int64_t written = 0;
  std::string buf;
};

// The pace a request body must keep once its handler reads it, both protocols: after a grace of
// ReadTimeout it must have brought kMinBodyRate bytes for every second waited for it, besides
// arriving within ReadTimeout of its last bytes. A client that trickles it (a byte every few
// seconds) loses the request rather than holding a handler for as long as it likes.
inline constexpr int64_t kMinBodyRate = 8 << 10;
// Only the time spent waiting for the client counts, not the handler's own between its reads.
class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;
  explicit BodyPace(std::chrono::milliseconds readTimeout) : readTimeout(readTimeout) {}
  // How long the next wait for the client may last.
  Clock::duration Allowance() const {
    Clock::duration credit =
        readTimeout + std::chrono::milliseconds(bytes * 1000 / kMinBodyRate) - waited;
    return std::clamp<Clock::duration>(credit, Clock::duration::zero(), readTimeout);
  }
  // A wait of d that brought n bytes.
  void Waited(Clock::duration d, size_t n) {
    waited += d;
    bytes += static_cast<int64_t>(n);
  }

 private:
  std::chrono::milliseconds readTimeout;
  Clock::duration waited{};
  int64_t bytes = 0;
};

// Encrypted HTTP/1.1 output a connection keeps for a client that is slow to read it: a response
// up to this size (on top of what the socket takes) is left to go out while the handler is done,
// and the connection reads its next request once all of it has gone. A handler that writes more
// waits for the client.
inline constexpr size_t kMaxUnsent = 64 << 10;

// Response-writer pieces both protocols share.
// The "Date" header value for now, cached per second.
const std::string& DateNow();
// A Content-Length value; -1 unless it is a plain non-negative number.
int64_t ParseContentLength(std::string_view s);
// Whether a status code may carry a body.
bool BodyAllowed(int status);
// Turns the line breaks of a header value, p[0, n), into blanks: one would end the field
// early (HTTP/1.1) or is refused in a field (HTTP/2).
void BlankLineBreaks(char* p, size_t n);
// Size of the write buffer of an HTTP/1.1 response before it is sent on as a chunk. HTTP/2
// holds up to kH2ResponseBuffer (h2.cpp): there the size of what goes out at once does not
// show on the wire, and a page that fits goes out whole, its header and its last DATA frame with
// the end of the stream among them, in one write.
inline constexpr size_t kResponseBuffer = 16 * 1024;
// The most a request's line and header fields may take (HTTP/1.1 as sent, HTTP/2 as decoded,
// with 32 bytes a field), and in all the HTTP/2 requests of a connection not yet taken by a
// handler (HPACK lets a few bytes stand for a large field again and again).
inline constexpr size_t kMaxHeaderBytes = 32 << 10;
inline constexpr size_t kMaxPendingHeaderBytes = 4 * kMaxHeaderBytes;
// What a connection is reckoned to hold at most while a client keeps it waiting for a request
// (the connection bound by memory divides by it): the header's buffer, which grows by doubling,
// at its bound; TLS's record buffers for reading and writing; a read of ciphertext; the
// session's and the connection's own state; the socket's kernel buffers at their least.
inline constexpr size_t kConnectionMemory =
    2 * kMaxHeaderBytes + 2 * (17 << 10) + (16 << 10) + (16 << 10) + (8 << 10);

}  // namespace panel::httpd
