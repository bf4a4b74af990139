// The TLS session of a connection, on a BIO of its own: the handshake and both protocols move
// ciphertext between the socket and the session themselves, without Asio.

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/httpd/conn.h"

namespace panel::httpd {

namespace {

timeval toTimeval(std::chrono::milliseconds d) {
  return {static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

}  // namespace

ssize_t SendData(int fd, std::string_view data, bool block) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n =
        ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | (block ? 0 : MSG_DONTWAIT));
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && !block && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return -1;
    }
  }
  return static_cast<ssize_t>(off);
}

ssize_t RecvData(int fd, char* out, size_t n, bool block) {
  ssize_t got;
  do {
    got = ::recv(fd, out, n, block ? 0 : MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  return got;
}

TlsSession::TlsSession(SSL* ssl, int fd, const ServerOptions& opts)
    : ssl(ssl), sock(fd), writeTimeout(opts.WriteTimeout) {
  SSL_set_accept_state(ssl);
  BIO* bio = BIO_new(bioMethod());
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  int flags = fcntl(sock, F_GETFL);
  if (flags >= 0) fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
  // A blocking call gives up once the client has sent, or taken, nothing for the time-out.
  timeval rt = toTimeval(opts.ReadTimeout), wt = toTimeval(opts.WriteTimeout);
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
}

TlsSession::TlsSession(TlsSession&& from) noexcept
    : ssl(std::exchange(from.ssl, nullptr)),
      sock(std::exchange(from.sock, -1)),
      writeTimeout(from.writeTimeout),
      in(std::move(from.in)),
      inOff(std::exchange(from.inOff, 0)),
      own(std::move(from.own)),
      pending(std::move(from.pending)) {
  // Between calls TLS writes to own alone (Encrypt points it elsewhere only meanwhile).
  BIO_set_data(SSL_get_rbio(ssl), this);
}

TlsSession::~TlsSession() {
  if (ssl != nullptr) SSL_free(ssl);
  Close();
}

int TlsSession::Handshake() {
  int r = SSL_do_handshake(ssl);
  int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
  if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) ERR_clear_error();
  // What TLS answers, an alert included. Its flight of a few KB fits any socket buffer but a
  // full one, which the write time-out then bounds.
  TakeOutput(pending);
  ErrorCode ec = Flush(false);
  if (ec == asio::error::would_block) ec = Flush(true);
  if (ec) return -1;
  return err == SSL_ERROR_NONE ? 1 : err == SSL_ERROR_WANT_READ ? 0 : -1;
}

std::string_view TlsSession::Protocol() const {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  return {reinterpret_cast<const char*>(proto), len};
}

void TlsSession::Close() {
  if (sock >= 0) ::close(sock);
  sock = -1;
}

BIO_METHOD* TlsSession::bioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "panel TLS buffers");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  return method;
}

int TlsSession::bioWrite(BIO* b, const char* data, int n) {
  BIO_clear_retry_flags(b);
  static_cast<TlsSession*>(BIO_get_data(b))->sink->append(data, static_cast<size_t>(n));
  return n;
}

int TlsSession::bioRead(BIO* b, char* out, int n) {
  BIO_clear_retry_flags(b);
  auto* self = static_cast<TlsSession*>(BIO_get_data(b));
  size_t got = std::min(self->in.size() - self->inOff, static_cast<size_t>(std::max(n, 0)));
  if (got == 0) {
    // Nothing yet, which is not the end of the stream: TLS asks for more.
    BIO_set_retry_read(b);
    return -1;
  }
  std::memcpy(out, self->in.data() + self->inOff, got);
  self->inOff += got;
  if (self->inOff == self->in.size()) {
    self->in.clear();
    self->inOff = 0;
  }
  return static_cast<int>(got);
}

long TlsSession::bioCtrl(BIO* b, int cmd, long, void*) {
  auto* self = static_cast<TlsSession*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->in.size() - self->inOff);
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

void TlsSession::Feed(const char* data, size_t n) {
  if (inOff > 0) {
    in.erase(0, inOff);  // the start of a record TLS has read only part of
    inOff = 0;
  }
  in.append(data, n);
}

int TlsSession::Decrypt(char* out, size_t n) {
  int got = SSL_read(ssl, out, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
  if (got > 0) return got;
  // Wanting input leaves no error queued (SSL_get_error would have said so).
  if (SSL_get_error(ssl, got) == SSL_ERROR_WANT_READ) return 0;
  ERR_clear_error();
  return -1;  // close_notify or a broken record
}

bool TlsSession::Encrypt(std::string_view data, WireBytes& out) {
  TakeOutput(out);  // what TLS wrote before goes first
  sink = &out;
  // With partial writes on, a call would take a single record.
  bool ok = true;
  for (size_t off = 0; off < data.size();) {
    int n = SSL_write(ssl, data.data() + off,
                      static_cast<int>(std::min<size_t>(data.size() - off, INT32_MAX)));
    if (n <= 0) {
      ERR_clear_error();
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  sink = &own;
  return ok;
}

void TlsSession::TakeOutput(WireBytes& out) {
  if (own.empty()) return;
  if (out.empty()) {
    out.swap(own);
  } else {
    out.append(own);
  }
  own.clear();
}

void TlsSession::Trim() {
  SSL_free_buffers(ssl);  // refused while TLS holds input or output
  // All of it, small or not: a connection trims once it has been idle a while (or has just
  // shaken hands, whose messages filled these), not between requests.
  if (inOff == in.size()) {
    std::string().swap(in);
    inOff = 0;
  }
  if (own.empty()) WireBytes().swap(own);
  if (pending.empty()) WireBytes().swap(pending);
}

size_t TlsSession::Read(char* out, size_t n, bool block, ErrorCode& ec,
                        std::chrono::steady_clock::time_point until) {
  ec = {};
  for (;;) {
    if (HasInput()) {
      int got = Decrypt(out, n);
      // TLS may have answered something itself (a key update).
      TakeOutput(pending);
      if (!pending.empty()) (void)Flush(false);
      if (got > 0) return static_cast<size_t>(got);
      if (got < 0) {
        ec = asio::error::eof;
        return 0;
      }
    }
    if (block && until != std::chrono::steady_clock::time_point::max()) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{sock, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        ec = asio::error::timed_out;
        return 0;
      }
    }
    char raw[16384];  // on the stack: an idle connection keeps no buffer of its own
    ssize_t r = RecvData(sock, raw, sizeof raw, block);
    if (r > 0) {
      Feed(raw, static_cast<size_t>(r));
    } else if (r == 0) {
      ec = asio::error::eof;
      return 0;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ec = block ? asio::error::timed_out : asio::error::would_block;
      return 0;
    } else {
      ec = ErrorCode(errno, boost::system::system_category());
      return 0;
    }
  }
}

ErrorCode TlsSession::Write(std::string_view data, bool block, size_t keep) {
  if (!Encrypt(data, pending)) return asio::error::broken_pipe;
  return Flush(block, keep);
}

ErrorCode TlsSession::Flush(bool block, size_t keep) {
  // With block, all but keep within WriteTimeout: a client that takes a trickle is cut off as
  // one that takes nothing.
  auto deadline = std::chrono::steady_clock::now() + writeTimeout;
  for (;;) {
    if (pending.empty()) return {};
    ssize_t sent = SendData(sock, pending, false);
    if (sent < 0) return ErrorCode(errno, boost::system::system_category());
    pending.erase(0, static_cast<size_t>(sent));
    if (pending.empty()) return {};
    if (!block) return asio::error::would_block;
    if (pending.size() <= keep) return {};
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return asio::error::timed_out;
    pollfd p{sock, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return ErrorCode(errno, boost::system::system_category());
    }
  }
}

void TlsSession::CloseNotify() {
  (void)SSL_shutdown(ssl);
  ERR_clear_error();
  TakeOutput(pending);
  (void)Flush(false);
}

}  // namespace panel::httpd
