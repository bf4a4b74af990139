// The TLS session of a connection once its handshake is done, on memory BIOs of its own: both
// protocols move ciphertext between the socket and the session themselves, without Asio.

#include <fcntl.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "internal/httpd/conn.h"

namespace panel::httpd {

namespace {

// The BIO space an idle connection keeps.
constexpr size_t kKeptBio = 2048;

BIO* newBio() {
  BIO* b = BIO_new(BIO_s_mem());
  // An empty BIO asks for more rather than reading as the end of the stream.
  BIO_set_mem_eof_return(b, -1);
  return b;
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
  rbio = newBio();
  wbio = newBio();
  if (!early.empty()) BIO_write(rbio, early.data(), static_cast<int>(early.size()));
  SSL_set_bio(ssl, rbio, wbio);  // frees the pair's end; Asio's engine frees the other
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

void TlsSession::Feed(const char* data, size_t n) { BIO_write(rbio, data, static_cast<int>(n)); }

int TlsSession::Decrypt(char* out, size_t n) {
  int got = SSL_read(ssl, out, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
  if (got > 0) return got;
  int err = SSL_get_error(ssl, got);
  ERR_clear_error();
  return err == SSL_ERROR_WANT_READ ? 0 : -1;  // else close_notify or a broken record
}

bool TlsSession::Encrypt(std::string_view data) {
  // Asio's engine set partial writes: a call may take a single record.
  for (size_t off = 0; off < data.size();) {
    int n = SSL_write(ssl, data.data() + off,
                      static_cast<int>(std::min<size_t>(data.size() - off, INT32_MAX)));
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void TlsSession::TakeOutput(std::string& out) {
  char* data = nullptr;
  long n = BIO_get_mem_data(wbio, &data);
  if (n > 0) {
    out.append(data, static_cast<size_t>(n));
    (void)BIO_reset(wbio);
  }
}

bool TlsSession::HasInput() const { return SSL_pending(ssl) > 0 || BIO_ctrl_pending(rbio) > 0; }

void TlsSession::Trim() {
  SSL_free_buffers(ssl);  // refused while TLS holds input or output
  // Memory BIOs keep the space they once needed, and fresh ones start empty; what a small
  // request and its answer needed is not worth an allocation at every request.
  BUF_MEM* in = nullptr;
  BUF_MEM* out = nullptr;
  BIO_get_mem_ptr(rbio, &in);
  BIO_get_mem_ptr(wbio, &out);
  bool large = in == nullptr || out == nullptr || in->max > kKeptBio || out->max > kKeptBio;
  if (large && BIO_ctrl_pending(rbio) == 0 && BIO_ctrl_pending(wbio) == 0) {
    rbio = newBio();
    wbio = newBio();
    SSL_set_bio(ssl, rbio, wbio);
  }
  if (pending.empty()) std::string().swap(pending);
}

size_t TlsSession::Read(char* out, size_t n, bool block, ErrorCode& ec) {
  ec = {};
  for (;;) {
    int got = Decrypt(out, n);
    // TLS may have answered something itself (a key update).
    TakeOutput(pending);
    if (!pending.empty()) (void)Flush(false);
    if (got > 0) return static_cast<size_t>(got);
    if (got < 0) {
      ec = asio::error::eof;
      return 0;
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
  if (!Encrypt(data)) return asio::error::broken_pipe;
  TakeOutput(pending);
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
