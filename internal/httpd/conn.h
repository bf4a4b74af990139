#pragma once
// Implementation detail of the server, shared by its .cpp files only: the server state, the
// worker pool, the connection interface and the bridge that lets a blocking handler thread run
// an asynchronous operation on a connection's strand. Nothing outside httpd includes this.

// Boost 1.74's Asio needs <utility> before its headers under C++20 with g++ 12.
// clang-format off
#include <utility>
// clang-format on

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/httpd/server.h"

namespace panel::httpd {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// Threads for blocking work: a task goes straight to an idle thread or starts a new one, so a
// long-lived task (a stream that stays open) never delays the next. Threads idle for a minute
// end.
class WorkerPool {
 public:
  WorkerPool() = default;
  ~WorkerPool() { Stop(); }
  void Submit(std::function<void()> task);
  // Waits for every thread to end; tasks submitted before still run.
  void Stop();

 private:
  struct Worker {
    std::condition_variable cv;
    std::function<void()> task;  // handed over under mu
  };
  void work(std::function<void()> first);

  std::mutex mu;  // guards everything below and the Workers' task slots
  std::condition_variable allDone;
  std::vector<Worker*> idle;  // the most recently idle last, so warm threads are reused
  int threads = 0;
  bool stopping = false;
};

// One accepted connection, whatever its stage. Both calls may come from any thread.
class Conn {
 public:
  virtual ~Conn() = default;
  // Begins serving; called once, after the connection is registered.
  virtual void Start() = 0;
  // Graceful: close now when idle, else once the requests in progress are answered.
  virtual void Shutdown() = 0;
  // At once.
  virtual void Close() = 0;
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o);

  // Registers a connection; false once the server is closed (the caller then drops it).
  bool add(const std::shared_ptr<Conn>& c);
  void remove(Conn* c);
  // Replaces the handshake stage of a connection by its protocol stage.
  void replace(Conn* old, const std::shared_ptr<Conn>& c);
  // Runs the handler with the accounting that Shutdown and Close wait on; a handler that
  // throws is logged and reported as false.
  bool runHandler(ResponseWriter& w, Request& r);
  // Counts a running handler; with enforce, refuses (false) when MaxHandlers are running.
  bool reserveHandler(bool enforce);
  void releaseHandler();
  void acceptLoop();
  void startIO();
  // The I/O context for the next connection, round robin.
  asio::io_context& nextContext();

  ServerOptions opts;
  // One single-threaded I/O context per thread: a connection stays on one, so its operations
  // are serialised without locks, and the contexts do not contend with each other.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::atomic<size_t> nextIndex{0};
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;  // on contexts[0]
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  WorkerPool pool;

  std::atomic<int> handlers{0};  // running handlers
  std::mutex mu;                 // guards conns and the flags below
  std::condition_variable cv;    // signalled when conns or (while stopping) handlers shrink
  std::set<std::shared_ptr<Conn>> conns;
  bool listening = false;
  bool shuttingDown = false;
  bool closed = false;
  bool acceptPaused = false;
  std::atomic<bool> stopping{false};  // shuttingDown, readable without mu
};

// What a handler gets when it takes an HTTP/1.1 connection over (WebSocket).
struct Hijacked {
  TlsStream* stream;
  asio::any_io_executor ex;     // the connection's strand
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

// Starts serving an accepted socket: TLS handshake, then HTTP/2 or HTTP/1.1.
void StartConn(const std::shared_ptr<Server::Impl>& core, asio::ip::tcp::socket socket);
// The protocol stages, after the handshake; deadline bounds the arrival of the first request.
std::shared_ptr<Conn> NewH1(const std::shared_ptr<Server::Impl>& core,
                            std::unique_ptr<TlsStream> stream, std::string remote,
                            std::chrono::steady_clock::time_point deadline);
std::shared_ptr<Conn> NewH2(const std::shared_ptr<Server::Impl>& core,
                            std::unique_ptr<TlsStream> stream, std::string remote,
                            std::chrono::steady_clock::time_point deadline);

// Runs an asynchronous operation on ex and blocks until it completes. start receives the
// completion callback (error, bytes). Never call it from an I/O thread.
template <class Start>
std::pair<ErrorCode, size_t> BlockOn(const asio::any_io_executor& ex, Start start) {
  struct State {
    std::mutex mu;  // guards done, ec, n
    std::condition_variable cv;
    bool done = false;
    ErrorCode ec;
    size_t n = 0;
  };
  auto st = std::make_shared<State>();
  asio::post(ex, [st, start = std::move(start)]() mutable {
    start([st](ErrorCode ec, size_t n) {
      std::scoped_lock lock(st->mu);
      st->ec = ec;
      st->n = n;
      st->done = true;
      st->cv.notify_one();
    });
  });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->done; });
  return {st->ec, st->n};
}

// Response-writer pieces both protocols share.
// The "Date" header value for now, cached per second.
std::string DateNow();
// Whether a status code may carry a body.
bool BodyAllowed(int status);
// Size of the write buffer of a response before it is sent on (and chunked in HTTP/1.1).
inline constexpr size_t kResponseBuffer = 16 * 1024;

}  // namespace panel::httpd
