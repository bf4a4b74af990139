#include "internal/httpd/websocket.h"

// Boost 1.74's Asio needs <utility> before its headers under C++20 with g++ 12.
// clang-format off
#include <utility>
// clang-format on

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/base/strings.h"
#include "internal/httpd/conn.h"
#include "internal/httpd/mux.h"

namespace panel::httpd {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

bool hasToken(const Header& h, std::string_view key, std::string_view token) {
  for (const std::string& line : h.Values(key)) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (base::EqualFold(item, token)) return true;
    }
  }
  return false;
}

// The host[:port] of an Origin value ("https://panel.example:8443").
std::string originHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = origin.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

Result<std::unique_ptr<WebSocket>> refuse(ResponseWriter& w, std::string msg, int code) {
  Error(w, msg, code);
  return base::Err(base::Error(std::move(msg)));
}

// The taken-over connection as the asynchronous stream Beast's WebSocket works on: every
// operation runs on the I/O context's thread, tries the TLS session at once and, when the
// socket has nothing or takes nothing more, waits for it on a duplicate of its descriptor (the
// connection keeps the original).
class TakenStream {
 public:
  using executor_type = asio::any_io_executor;
  explicit TakenStream(const Hijacked& h) : tls(*h.tls), waiter(*h.ctx, ::dup(h.tls->Fd())) {}
  executor_type get_executor() { return waiter.get_executor(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    asio::post(get_executor(),
               [this, b = beast::buffers_front(buffers),
                h = std::forward<Handler>(handler)]() mutable { read(b, std::move(h)); });
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    asio::post(get_executor(), [this, data = beast::buffers_to_string(buffers),
                                h = std::forward<Handler>(handler)]() mutable {
      ErrorCode ec = tls.Write(data, false);
      if (ec == asio::error::would_block) return flush(data.size(), std::move(h));
      h(ec, ec ? 0 : data.size());
    });
  }

  // What a WebSocket time-out does: the connection fails, the descriptor stays the owner's.
  friend void beast_close_socket(TakenStream& s) {
    ::shutdown(s.tls.Fd(), SHUT_RDWR);
    ErrorCode ignored;
    s.waiter.cancel(ignored);
  }
  // The WebSocket's close ends the TLS session too.
  template <class Handler>
  friend void async_teardown(beast::role_type, TakenStream& s, Handler&& handler) {
    s.tls.CloseNotify();
    asio::post(s.get_executor(),
               [h = std::forward<Handler>(handler)]() mutable { h(ErrorCode()); });
  }

 private:
  template <class Handler>
  void read(asio::mutable_buffer b, Handler h) {
    ErrorCode ec;
    size_t n = b.size() == 0 ? 0 : tls.Read(static_cast<char*>(b.data()), b.size(), false, ec);
    if (ec != asio::error::would_block) return h(ec, n);
    waiter.async_wait(asio::posix::descriptor_base::wait_read,
                      [this, b, h = std::move(h)](ErrorCode ec) mutable {
                        if (ec) return h(ec, size_t{0});
                        read(b, std::move(h));
                      });
  }
  // Completes a write of n bytes once what the socket did not take has gone.
  template <class Handler>
  void flush(size_t n, Handler h) {
    waiter.async_wait(asio::posix::descriptor_base::wait_write,
                      [this, n, h = std::move(h)](ErrorCode ec) mutable {
                        if (!ec) ec = tls.Flush(false);
                        if (ec == asio::error::would_block) return flush(n, std::move(h));
                        h(ec, ec ? 0 : n);
                      });
  }

  TlsSession& tls;
  asio::posix::stream_descriptor waiter;
};

}  // namespace

struct WebSocket::Impl {
  explicit Impl(Hijacked h) : conn(std::move(h)), stream(conn), ws(stream), writeTimer(*conn.ctx) {}

  // Runs a write or a close (start receives its completion) on the I/O thread under the write
  // deadline: when it is not done in time, the connection fails, which completes it with an
  // error. Called under writeMu.
  template <class Start>
  std::pair<ErrorCode, size_t> bounded(Start start) {
    timedOut = false;
    return BlockOn(conn.ctx->get_executor(), [this, start = std::move(start)](auto cb) mutable {
      if (writeTimeout.count() > 0) {
        writeTimer.expires_after(writeTimeout);
        writeTimer.async_wait([this](ErrorCode ec) {
          // A wait that was cancelled, or had already fired when the write completed (which
          // moves the expiry to the far future), changes nothing.
          if (ec || writeTimer.expiry() > std::chrono::steady_clock::now()) return;
          timedOut = true;
          beast_close_socket(stream);
        });
      }
      start([this, cb = std::move(cb)](ErrorCode ec, size_t n) mutable {
        writeTimer.expires_at(std::chrono::steady_clock::time_point::max());
        cb(ec, n);
      });
    });
  }

  Hijacked conn;
  TakenStream stream;
  websocket::stream<TakenStream&> ws;
  beast::flat_buffer rbuf;        // used by the reading thread only
  std::mutex writeMu;             // serialises writers; one write may run beside one read
  asio::steady_timer writeTimer;  // on the I/O thread
  std::chrono::milliseconds writeTimeout{0};  // under writeMu
  bool timedOut = false;                      // the last bounded operation ran out of time
};

WebSocket::WebSocket(std::unique_ptr<Impl> p) : impl(std::move(p)) {}
WebSocket::~WebSocket() = default;

Result<WebSocket::Message> WebSocket::Read() {
  auto [ec, n] = BlockOn(impl->conn.ctx->get_executor(),
                         [this](auto cb) { impl->ws.async_read(impl->rbuf, std::move(cb)); });
  if (ec) {
    if (ec == websocket::error::closed) {
      return base::Err(
          "websocket: close {} {}", impl->ws.reason().code,
          std::string(impl->ws.reason().reason.data(), impl->ws.reason().reason.size()));
    }
    return base::Err("websocket: read: {}", ec.message());
  }
  Message m;
  m.Type = impl->ws.got_text() ? MessageType::Text : MessageType::Binary;
  m.Data = beast::buffers_to_string(impl->rbuf.data());
  impl->rbuf.consume(impl->rbuf.size());
  return m;
}

Result<void> WebSocket::Write(MessageType type, std::string_view data) {
  std::scoped_lock lock(impl->writeMu);
  auto [ec, n] = impl->bounded([this, type, data](auto cb) {
    impl->ws.text(type == MessageType::Text);
    impl->ws.async_write(asio::buffer(data.data(), data.size()), std::move(cb));
  });
  if (impl->timedOut) {
    return base::Err("websocket: write: not done within {} ms; connection closed",
                     impl->writeTimeout.count());
  }
  if (ec) return base::Err("websocket: write: {}", ec.message());
  return {};
}

Result<void> WebSocket::Close(int code, std::string_view reason) {
  std::scoped_lock lock(impl->writeMu);
  websocket::close_reason cr(static_cast<websocket::close_code>(code),
                             beast::string_view(reason.data(), reason.size()));
  auto [ec, n] = impl->bounded([this, cr](auto cb) {
    impl->ws.async_close(cr, [cb = std::move(cb)](ErrorCode ec) mutable { cb(ec, 0); });
  });
  if (impl->timedOut) {
    return base::Err("websocket: close: not done within {} ms; connection closed",
                     impl->writeTimeout.count());
  }
  if (ec) return base::Err("websocket: close: {}", ec.message());
  return {};
}

void WebSocket::SetWriteTimeout(std::chrono::milliseconds timeout) {
  std::scoped_lock lock(impl->writeMu);
  impl->writeTimeout = timeout;
}

Result<std::unique_ptr<WebSocket>> UpgradeWebSocket(ResponseWriter& w, Request& r) {
  constexpr std::string_view kNotWebSocket =
      "websocket: the client is not using the websocket protocol: ";
  if (r.Method != "GET")
    return refuse(w, std::string(kNotWebSocket) + "request method is not GET", 400);
  if (!hasToken(r.Header, "Connection", "upgrade")) {
    return refuse(
        w, std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header", 400);
  }
  if (!hasToken(r.Header, "Upgrade", "websocket")) {
    return refuse(w, std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header",
                  400);
  }
  if (r.Header.Get("Sec-WebSocket-Version") != "13") {
    return refuse(
        w, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header", 400);
  }
  if (r.Header.Get("Sec-WebSocket-Key").empty()) {
    return refuse(
        w, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank",
        400);
  }
  std::string origin = r.Header.Get("Origin");
  if (!origin.empty() && !base::EqualFold(originHost(origin), r.Host)) {
    return refuse(w, "websocket: request origin not allowed by Upgrader.CheckOrigin", 403);
  }
  auto* hijacker = dynamic_cast<Hijacker*>(&w);
  if (hijacker == nullptr) {
    return refuse(w, "websocket: response does not implement http.Hijacker", 500);
  }
  http::request<http::empty_body> req;
  req.method_string(beast::string_view(r.Method.data(), r.Method.size()));
  req.target(beast::string_view(r.RequestURI.data(), r.RequestURI.size()));
  req.version(11);
  req.set(http::field::host, beast::string_view(r.Host.data(), r.Host.size()));
  for (const auto& [k, v] : r.Header.Fields()) {
    req.insert(beast::string_view(k.data(), k.size()), beast::string_view(v.data(), v.size()));
  }
  auto conn = hijacker->Hijack();
  if (!conn) return refuse(w, conn.error().message(), 500);
  auto impl = std::make_unique<WebSocket::Impl>(std::move(*conn));
  auto* ws = &impl->ws;
  auto [ec, n] = BlockOn(impl->conn.ctx->get_executor(), [ws, &req](auto cb) {
    ws->async_accept(req, [cb = std::move(cb)](ErrorCode ec) { cb(ec, 0); });
  });
  if (ec) return base::Err("websocket: handshake: {}", ec.message());
  return std::make_unique<WebSocket>(std::move(impl));
}

}  // namespace panel::httpd
