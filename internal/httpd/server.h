#pragma once
// The HTTPS server: one TLS listener (TLS 1.2 at least) that speaks HTTP/2 or HTTP/1.1 as ALPN
// decides, with the certificate pair chosen at every handshake by the caller's callback, so a
// certificate renewed on disk is served from the next handshake on.
//
// Handlers are plain blocking functions. An HTTP/1.1 request runs on the input poller's thread
// that read it (or a pooled one while the poller's threads are all busy); each HTTP/2 stream
// runs its handler on such a thread too, at most MaxStreamHandlers per connection and
// MaxHandlers in all, the rest waiting their turn. A connection between requests holds no
// thread.
// Request headers must arrive within ReadHeaderTimeout; an idle connection, a body that stops
// arriving and a client that stops reading are cut off by the other time-outs. A request whose
// body is still to come when its handler is due runs on one of a few threads kept for such
// requests, and its body must keep a minimum pace; an answer the client is slow to take waits in
// its connection's bounded buffer. Neither holds a thread that answers others. Shutdown stops
// accepting, lets requests in progress finish and closes idle connections.
//
//   httpd::Server srv({.Addr = "0.0.0.0:8443", .Handler = mux.AsHandler(),
//                      .GetCertificate = reloadingCert});
//   std::jthread serving([&] { if (auto r = srv.ListenAndServeTLS(); !r &&
//                                  !httpd::IsServerClosed(r.error())) Fatalf(...); });
//   ...
//   auto [ctx, cancel] = base::Context().WithTimeout(10s);
//   (void)srv.Shutdown(ctx);

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpd/http.h"

namespace panel::httpd {

// A certificate chain with its private key, ready for handshakes. Immutable; share it.
class Certificate {
 public:
  // Parses PEM text: the leaf certificate first, then intermediates; any PEM private key.
  static Result<std::shared_ptr<const Certificate>> FromPEM(std::string_view chainPEM,
                                                            std::string_view keyPEM);
  static Result<std::shared_ptr<const Certificate>> LoadFiles(const std::string& certFile,
                                                              const std::string& keyFile);
  ~Certificate();

  struct Impl;  // implementation detail: the OpenSSL objects
  const Impl& impl() const { return *pimpl; }

 private:
  explicit Certificate(std::unique_ptr<Impl> p);
  std::unique_ptr<Impl> pimpl;
};

// Chooses the pair for a handshake; serverName is the client's SNI name ("" when none). An
// error fails that handshake only.
using GetCertificateFunc =
    std::function<Result<std::shared_ptr<const Certificate>>(std::string_view serverName)>;

// With the poller threads (a shard and a standby one per processor, each of which may run a
// handler) and the senders, the threads stay under eight per processor.
inline constexpr int kHandlersPerProcessor = 3;

struct ServerOptions {
  std::string Addr = "0.0.0.0:8443";  // "host:port"; port 0 picks a free one
  httpd::Handler Handler;
  GetCertificateFunc GetCertificate;
  // From the accepted connection (or the first byte of a following request) to the end of the
  // request headers; the TLS handshake counts too.
  std::chrono::milliseconds ReadHeaderTimeout = std::chrono::seconds(10);
  // After the first request: how long an HTTP/1.1 connection may wait for the next request,
  // and an HTTP/2 connection may have no stream open, before it is closed.
  std::chrono::milliseconds IdleTimeout = std::chrono::seconds(60);
  // How long a request body may stop arriving while it is awaited, and a response may wait for
  // the client to read (a stream that keeps writing keeps its connection).
  std::chrono::milliseconds ReadTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds WriteTimeout = std::chrono::seconds(30);
  // Further clients wait in the listen queue. An idle connection holds no thread, only its
  // memory and a descriptor. 0: as many as the descriptor limit (raised to its hard limit) and
  // a quarter of the memory allow, at the most a connection can be made to hold before its
  // request is in (some 140 KB: a request header may take 32 KB).
  int MaxConnections = 0;
  // Connections one client may hold at once: one IPv4 address, or one IPv6 /64. Past it a new
  // connection from there is closed at once. 0: a sixteenth of MaxConnections, at least 64;
  // negative: no cap. And once the table is near full, the connections that have waited
  // longest for their clients (between requests, in a handshake or partway through a header)
  // are closed to make room.
  int MaxConnectionsPerClient = 0;
  // Threads that run requests, server-wide: reading HTTP/1.1 requests and the handlers of both
  // protocols; further requests wait in line, holding no thread. 0: kHandlersPerProcessor per
  // processor. A handler that waits for long (an event stream) detaches its response instead.
  int MaxHandlers = 0;
  uint32_t MaxConcurrentStreams = 250;  // per HTTP/2 connection, announced to the client
  // HTTP/2 streams of one connection whose handlers run at once; the others wait their turn.
  int MaxStreamHandlers = 16;
  // Threads that run the operations of taken-over connections (WebSocket); 0: one per two
  // processors (at least one). Connections are accepted, and their TLS handshakes and requests
  // read, by one poller thread per processor.
  int IOThreads = 0;
};

// The error Serve returns after Shutdown or Close.
bool IsServerClosed(const base::Error& e);

class Server {
 public:
  explicit Server(ServerOptions options);
  // Closes the server (Close) if it still runs.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listener; after it Addr() holds the bound address.
  Result<void> Listen();
  // Accepts and serves until Shutdown or Close, then returns the "http: Server closed" error.
  Result<void> Serve();
  // Listen, then Serve.
  Result<void> ListenAndServeTLS();
  // The bound "host:port" (after Listen).
  std::string Addr() const;

  // Stops accepting, closes idle connections and waits until the requests in progress have
  // finished, or ctx ends (then its error is returned and the rest stays open until Close).
  Result<void> Shutdown(base::Context ctx);
  // Closes the listener and every connection at once, cancels the requests' contexts and waits
  // for their handlers to return.
  void Close();

  struct Impl;  // implementation detail

 private:
  std::shared_ptr<Impl> impl;
};

}  // namespace panel::httpd
