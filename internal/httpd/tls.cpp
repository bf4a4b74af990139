// The TLS session of a connection once its handshake is done, on memory BIOs of its own: both
// protocols move ciphertext between the socket and the session themselves, without Asio.

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/httpd/conn.h"

namespace panel::httpd {

namespace {

// The input and output space an idle connection keeps: what a small request and its answer
// need is not worth an allocation at every request.
constexpr size_t kKeptBuffer = 2048;

// Frees s unless it is small.
void shrink(std::string& s) {
  if (s.capacity() > kKeptBuffer) std::string().swap(s);
}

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

TlsSession::TlsSession(std::unique_ptr<TlsStream> stream, const ServerOptions& opts)
    : ssl(stream->native_handle()),
      sock(stream->lowest_layer().native_handle()),
      writeTimeout(opts.WriteTimeout) {
  // Whatever the client sent after its last handshake message (the first request, often) is
  // still in Asio's BIO pair: Asio reads the socket only once the pair is empty, and at most
  // what the pair holds.
  BIO* pair = SSL_get_rbio(ssl);
  std::string early(BIO_ctrl_pending(pair), '\0');
  if (!early.empty()) {
    int n = BIO_read(pair, early.data(), static_cast<int>(early.size()));
    early.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  in = std::move(early);
  BIO* bio = BIO_new(bioMethod());
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);  // frees the pair's end; Asio's engine frees the other
  // Asio's stream goes with its buffers (some 70 KB a connection), its engine's reference to the
  // session with it.
  SSL_up_ref(ssl);
  ErrorCode ec;
  stream->next_layer().release(ec);
  if (ec) sock = -1;  // a socket Asio cannot give up is broken already
  stream.reset();
  int flags = fcntl(sock, F_GETFL);
  if (flags >= 0) fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
  // A blocking call gives up once the client has sent, or taken, nothing for the time-out.
  timeval rt = toTimeval(opts.ReadTimeout), wt = toTimeval(opts.WriteTimeout);
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &wt, sizeof wt);
}

TlsSession::~TlsSession() {
  SSL_free(ssl);
  Close();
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

bool TlsSession::Encrypt(std::string_view data, std::string& out) {
  TakeOutput(out);  // what TLS wrote before goes first
  sink = &out;
  // Asio's engine set partial writes: a call may take a single record.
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

void TlsSession::TakeOutput(std::string& out) {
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
  if (inOff == in.size()) {
    in.clear();
    inOff = 0;
    shrink(in);
  }
  if (own.empty()) shrink(own);
  if (pending.empty()) std::string().swap(pending);
}

size_t TlsSession::Read(char* out, size_t n, bool block, ErrorCode& ec) {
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

ErrorCode TlsSession::Write(std::string_view data, bool block) {
  if (!Encrypt(data, pending)) return asio::error::broken_pipe;
  return Flush(block);
}

ErrorCode TlsSession::Flush(bool block) {
  // With block, all of it within WriteTimeout: a client that takes a trickle is cut off as one
  // that takes nothing.
  auto deadline = std::chrono::steady_clock::now() + writeTimeout;
  for (;;) {
    if (pending.empty()) return {};
    ssize_t sent = SendData(sock, pending, false);
    if (sent < 0) return ErrorCode(errno, boost::system::system_category());
    pending.erase(0, static_cast<size_t>(sent));
    if (pending.empty()) return {};
    if (!block) return asio::error::would_block;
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
