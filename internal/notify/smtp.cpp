/*
 * Speaks the client side of SMTP over a non-blocking socket, in plain text or TLS, with a deadline
 * on every wait. Dial resolves, connects, shakes hands if asked to and reads the greeting; Hello
 * must come next, since it fills the extension list that StartTLS, OffersAuth and Mail consult.
 * Commands go through cmd, which sends a line and reads one reply. Conn does the reading and
 * writing below that, going through OpenSSL as soon as its ssl pointer is set, and keeps received
 * bytes in a buffer from which replies are cut line by line.
 */
#include "internal/notify/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/encoding.h"

namespace panel::notify::smtp {

namespace {

using Clock = std::chrono::steady_clock;

// Replies longer than this are not SMTP; they end the conversation.
constexpr size_t kMaxReplyLine = 64 << 10;

// The time left is worked out afresh on each turn, so a poll interrupted by a signal does not
// lengthen the wait. It is cut to whole milliseconds, so less than one counts as expired. Poll
// also reports errors and hang-ups as readiness; the caller's next read or write finds out which
// it was.
base::Result<void> waitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::Err("smtp: i/o timeout");
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return base::Err(base::ErrnoError("smtp: poll"));
  }
}

// Reports the oldest error in this thread's OpenSSL queue and empties the rest, since leftovers
// would mislead SSL_get_error after a later call.
std::string tlsErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool isIPLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// A name lookup that the caller may give up on. getaddrinfo cannot be interrupted, so it runs on
// a thread of its own; a caller that stops waiting leaves the thread to finish and free the
// answer.
struct lookup {
  std::mutex mu;  // guards done, abandoned, rc and found
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  addrinfo* found = nullptr;
};

using AddrList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

base::Result<AddrList> resolve(const std::string& host, const std::string& service,
                               Clock::time_point deadline, const std::string& address) {
  auto l = std::make_shared<lookup>();
  // Everything is captured by value because the thread may outlive this call; the shared pointer
  // keeps the lookup alive until both sides have let go of it.
  std::thread([l, host, service] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    std::scoped_lock lock(l->mu);
    // Whoever takes the mutex first settles who frees the answer: after a caller has given up it
    // is this thread, otherwise the answer is handed over below.
    if (l->abandoned) {
      if (rc == 0) ::freeaddrinfo(found);
      return;
    }
    l->rc = rc;
    l->found = found;
    l->done = true;
    l->cv.notify_one();
  }).detach();
  std::unique_lock lock(l->mu);
  // The result is that of the predicate, so an answer that arrives just at the deadline is still
  // used.
  if (!l->cv.wait_until(lock, deadline, [&] { return l->done; })) {
    l->abandoned = true;
    return base::Err("dial tcp {}: lookup {}: timed out", address, host);
  }
  if (l->rc != 0)
    return base::Err("dial tcp {}: lookup {}: {}", address, host, ::gai_strerror(l->rc));
  return AddrList(l->found, ::freeaddrinfo);
}

// Whether line holds CR or LF, which would let it smuggle another command.
bool hasLineBreak(std::string_view line) {
  return line.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

struct Client::Conn {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string host;
  std::string buf;  // received and not yet consumed

  ~Conn() {
    // SSL_set_fd leaves the socket in the caller's ownership, so freeing the SSL object does not
    // close it and the descriptor needs its own close.
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  // Waits as an SSL call that could not go on asks for.
  base::Result<void> waitSSL(int ret, Clock::time_point deadline) {
    // SSL_get_error judges the last call on this connection, so no other OpenSSL call may come
    // between that call and this one. A read can ask for writability and a write for readability,
    // which is why the direction is taken from here.
    switch (SSL_get_error(ssl, ret)) {
      case SSL_ERROR_WANT_READ:
        return waitFd(fd, POLLIN, deadline);
      case SSL_ERROR_WANT_WRITE:
        return waitFd(fd, POLLOUT, deadline);
      case SSL_ERROR_ZERO_RETURN:
        return base::Err("smtp: connection closed by server");
      case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        return base::Err("smtp: connection lost");
      default:
        return base::Err("tls: {}", tlsErrorText());
    }
  }

  base::Result<void> handshake(Clock::time_point deadline) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return base::Err("tls: {}", tlsErrorText());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // With peer verification on, SSL_connect itself fails on a certificate that does not check out
    // against the default roots or the name set below.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return base::Err("tls: no trusted roots");
    ssl = SSL_new(ctx);
    if (!ssl || SSL_set_fd(ssl, fd) != 1) return base::Err("tls: {}", tlsErrorText());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An address is matched against the certificate's IP entries and sent without a server name,
    // because that TLS extension carries DNS names only.
    if (isIPLiteral(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    for (;;) {
      int r = SSL_connect(ssl);
      if (r == 1) return {};
      if (int err = SSL_get_error(ssl, r);
          err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        // The verification result is looked at first because it names the actual cause, such as an
        // expired certificate, where the error queue has only a general failure.
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) {
          ERR_clear_error();
          return base::Err("tls: certificate verify failed for {}: {}", host,
                           X509_verify_cert_error_string(verify));
        }
      }
      TRY(waitSSL(r, deadline));
    }
  }

  // On success at least one byte has been added to buf. The read is tried first, and the wait
  // comes only when nothing is there yet.
  base::Result<void> readSome(Clock::time_point deadline) {
    char tmp[4096];
    for (;;) {
      if (ssl) {
        int r = SSL_read(ssl, tmp, sizeof tmp);
        if (r > 0) return buf.append(tmp, r), base::Result<void>{};
        TRY(waitSSL(r, deadline));
        continue;
      }
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n > 0) return buf.append(tmp, n), base::Result<void>{};
      if (n == 0) return base::Err("smtp: connection closed by server");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Err(base::ErrnoError("smtp: read"));
      TRY(waitFd(fd, POLLIN, deadline));
    }
  }

  base::Result<void> writeAll(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      if (ssl) {
        // After a call that could not go on, OpenSSL expects the retry to have the same arguments.
        // That holds here, as data is only shortened after bytes were accepted.
        int r = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (r > 0) {
          data.remove_prefix(r);
          continue;
        }
        TRY(waitSSL(r, deadline));
        continue;
      }
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and by default end the process; this way it is an ordinary error.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return base::Err(base::ErrnoError("smtp: write"));
      TRY(waitFd(fd, POLLOUT, deadline));
    }
    return {};
  }

  base::Result<std::string> readLine(Clock::time_point deadline) {
    for (;;) {
      // Whatever follows the newline stays in buf for the next call, since one read may bring
      // several lines.
      if (size_t nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf.size() > kMaxReplyLine) return base::Err("smtp: reply line too long");
      TRY(readSome(deadline));
    }
  }

  // One reply: its code and its text lines joined by "\n".
  base::Result<std::pair<int, std::string>> readReply(Clock::time_point deadline) {
    // The lines "250-mx", "250-SIZE 1000" and "250 HELP" give code 250 and the text "mx\nSIZE
    // 1000\nHELP". A hyphen after the code announces another line; a space, or nothing at all,
    // marks the last.
    int code = 0;
    std::string text;
    for (bool first = true;; first = false) {
      std::string line = TRY(readLine(deadline));
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) ||
          !std::isdigit(static_cast<unsigned char>(line[2])) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
        return base::Err("smtp: short or malformed reply: {}", line);
      // The three characters are known to be digits by now, so stoi cannot throw.
      int c = std::stoi(line.substr(0, 3));
      if (!first && c != code) return base::Err("smtp: reply codes differ within one reply");
      code = c;
      if (!first) text += '\n';
      if (line.size() > 4) text += line.substr(4);
      if (line.size() == 3 || line[3] == ' ') return std::pair{code, text};
    }
  }
};

namespace {

// Whether code answers what expect asks for: the exact code for three digits, its first two
// digits for two, its first digit for one.
bool codeMatches(int code, int expect) {
  if (expect >= 100) return code == expect;
  // An expected 25 accepts 250 and 251 alike, as 251 / 10 is 25.
  if (expect >= 10) return code / 10 == expect;
  return code / 100 == expect;
}

}  // namespace

Client::Client(std::unique_ptr<Conn> conn, Limits limits) : conn(std::move(conn)), limits(limits) {}

// Defined here because the unique_ptr can only destroy Conn where its full definition is visible.
Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::Dial(const std::string& host, int port,
                                                   bool implicitTLS, const Limits& limits) {
  // An IPv6 literal contains colons itself, so it goes in brackets to set the port apart.
  std::string address = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                            : fmt::format("{}:{}", host, port);
  // The lookup counts against the connect limit: a resolver that never answers must not hold
  // the notification's task.
  auto deadline = Clock::now() + limits.connect;
  AddrList list = TRY(resolve(host, std::to_string(port), deadline, address));
  addrinfo* found = list.get();

  auto conn = std::make_unique<Conn>();
  conn->host = host;
  std::string lastErr = "no address";
  for (addrinfo* ai = found; ai && conn->fd < 0; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (auto waited = waitFd(fd, POLLOUT, deadline); !waited) {
        ::close(fd);
        // The addresses share one deadline, so once it has passed there is no time left to try the
        // next.
        return base::Err("dial tcp {}: connect timed out", address);
      }
      // A writable socket only means that the attempt is over. SO_ERROR tells how it ended, and
      // copying it to errno lets the check below serve immediate and delayed failures alike.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      rc = soErr == 0 ? 0 : -1;
      errno = soErr;
    }
    if (rc != 0) {
      lastErr = std::strerror(errno);
      ::close(fd);
      continue;
    }
    conn->fd = fd;
  }
  if (conn->fd < 0) return base::Err("dial tcp {}: {}", address, lastErr);
  // The handshake runs on what the lookup and the connection have left of the connect limit; the
  // greeting after it gets a command limit of its own.
  if (implicitTLS) TRY(conn->handshake(deadline));

  std::unique_ptr<Client> c(new Client(std::move(conn), limits));
  auto [code, text] = TRY(c->conn->readReply(Clock::now() + limits.command));
  if (code != 220) return base::Err("{:03} {}", code, text);
  return c;
}

// One deadline covers both sending the line and waiting for the whole reply. A reply with an
// unexpected code becomes an error whose text starts with that code.
base::Result<std::string> Client::cmd(int expect, std::string_view line) {
  auto deadline = Clock::now() + limits.command;
  TRY(conn->writeAll(std::string(line) + "\r\n", deadline));
  auto [code, text] = TRY(conn->readReply(deadline));
  if (!codeMatches(code, expect)) return base::Err("{:03} {}", code, text);
  return text;
}

base::Result<void> Client::Hello(std::string_view name) {
  // Kept for StartTLS, which has to greet the server a second time.
  helloName = name;
  ext.clear();
  auto reply = cmd(250, fmt::format("EHLO {}", name));
  // Any failed EHLO is followed by HELO. The extension list then stays empty, so StartTLS refuses
  // and Mail leaves out its body parameter.
  if (!reply) {
    TRY(cmd(250, fmt::format("HELO {}", name)));
    return {};
  }
  // For the reply "mx\nSIZE 1000\nstarttls" the first line is skipped, and ext ends up with SIZE
  // as "1000" and STARTTLS as an empty string.
  std::string_view rest = *reply;
  bool first = true;
  while (!rest.empty() || first) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (first) {  // the server's own name
      first = false;
      continue;
    }
    size_t sp = line.find(' ');
    std::string keyword(line.substr(0, sp));
    // Extension looks up the exact key, so keywords are stored in upper case and callers have to
    // ask in upper case.
    for (char& ch : keyword) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ext[keyword] = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
  }
  return {};
}

bool Client::Extension(std::string_view keyword) const { return ext.contains(keyword); }

bool Client::OffersAuth(std::string_view mechanism) const {
  auto it = ext.find("AUTH");
  std::string_view params = it == ext.end() ? std::string_view() : std::string_view(it->second);
  // Whole words are compared, ignoring case: "LOGIN PLAIN" offers "plain" but not "LOG". Without
  // an AUTH line there are no words and the answer is false.
  while (!params.empty()) {
    size_t sp = params.find(' ');
    std::string_view word = params.substr(0, sp);
    if (word.size() == mechanism.size() &&
        std::equal(word.begin(), word.end(), mechanism.begin(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) ==
                 std::toupper(static_cast<unsigned char>(b));
        }))
      return true;
    params = sp == std::string_view::npos ? std::string_view() : params.substr(sp + 1);
  }
  return false;
}

base::Result<void> Client::StartTLS() {
  if (!Extension("STARTTLS")) return base::Err("smtp: server doesn't support STARTTLS");
  TRY(cmd(220, "STARTTLS"));
  // Anything the server sent before the handshake is not protected; drop it.
  conn->buf.clear();
  TRY(conn->handshake(Clock::now() + limits.connect));
  // The greeting is repeated because a server may offer other extensions under TLS, often AUTH
  // among them. Hello clears the old list first, so nothing learned in plain text is kept.
  return Hello(helloName);
}

bool Client::TLS() const { return conn->ssl != nullptr; }

base::Result<void> Client::AuthPlain(std::string_view user, std::string_view password) {
  // PLAIN wants an authorization identity, the user and the password with a NUL between them. The
  // identity is left empty, hence the leading NUL, which is built by count because a literal would
  // end at it.
  std::string response = std::string(1, '\0') + std::string(user) + '\0' + std::string(password);
  TRY(cmd(235, "AUTH PLAIN " + base::Base64Encode(response)));
  return {};
}

base::Result<void> Client::AuthLogin(std::string_view user, std::string_view password) {
  // LOGIN is a dialogue: the server prompts with 334 for the user and again for the password. The
  // prompts' wording is not examined, only their code.
  TRY(cmd(334, "AUTH LOGIN"));
  TRY(cmd(334, base::Base64Encode(user)));
  TRY(cmd(235, base::Base64Encode(password)));
  return {};
}

base::Result<void> Client::Mail(std::string_view from) {
  if (hasLineBreak(from)) return base::Err("smtp: A line must not contain CR or LF");
  std::string line = fmt::format("MAIL FROM:<{}>", from);
  // The parameter may only be sent to a server that announced the extension; others could reject
  // the whole command.
  if (Extension("8BITMIME")) line += " BODY=8BITMIME";
  TRY(cmd(250, line));
  return {};
}

base::Result<void> Client::Rcpt(std::string_view to) {
  if (hasLineBreak(to)) return base::Err("smtp: A line must not contain CR or LF");
  // Besides 250 this takes 251, with which a server accepts a recipient it will forward to.
  TRY(cmd(25, fmt::format("RCPT TO:<{}>", to)));
  return {};
}

base::Result<void> Client::Data(std::string_view message) {
  TRY(cmd(354, "DATA"));
  // Every line ending, a lone CR or LF included, goes out as CRLF before the dot-stuffing, so
  // that no "\r.\r\n" in a body can end the message early for a server that reads CR as a line
  // ending.
  std::string out;
  out.reserve(message.size() + 16);
  // True at the start of the message too, so that a dot as its very first character is doubled as
  // well. For example, "a\n.b" goes out as "a\r\n..b\r\n.\r\n".
  bool lineStart = true;
  for (size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\r' || c == '\n') {
      // A CRLF pair is consumed as one ending; otherwise each would turn into two and double the
      // line spacing.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      lineStart = true;
      continue;
    }
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = false;
  }
  // The closing dot must stand on a line of its own, so an unfinished last line is ended first. An
  // empty message needs nothing here and is sent as the dot line alone.
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  // The data limit starts only now, after the server's 354, and covers both the transfer and the
  // final reply, which tells whether the message was accepted.
  auto deadline = Clock::now() + limits.data;
  TRY(conn->writeAll(out, deadline));
  auto [code, text] = TRY(conn->readReply(deadline));
  if (code != 250) return base::Err("{:03} {}", code, text);
  return {};
}

}  // namespace panel::notify::smtp
