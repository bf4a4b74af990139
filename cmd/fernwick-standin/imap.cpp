/*
 * Reads one mailbox's inbox over a blocking TCP connection, one command at a time: the next is
 * sent only after the answer to the last. Conn cuts the byte stream into lines and gathers them
 * until the one with the awaited tag, and OpenInbox picks the message count and the Subject lines
 * out of what was gathered. Login and password pass through Quoted before a socket is opened.
 */
#include "cmd/fernwick-standin/imap.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <optional>

#include "internal/base/netaddr.h"

namespace fernwick {
namespace {

// A whole command's answer waits at most this long between reads.
constexpr int kReadTimeoutMs = 10000;

class Conn {
 public:
  explicit Conn(int fd) : fd(fd) {}
  ~Conn() { ::close(fd); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool send(const std::string& line) {
    std::string out = line + "\r\n";
    // A short write counts as a failure, as the rest of the line is not sent again; MSG_NOSIGNAL
    // turns a closed peer into an error instead of SIGPIPE.
    return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }
  // The next line without CR LF; nullopt when the server closed or went quiet.
  std::optional<std::string> line() {
    for (;;) {
      size_t nl = buf.find("\r\n");
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        // Bytes read past this line stay in buf for the next call.
        buf.erase(0, nl + 2);
        return l;
      }
      pollfd p{fd, POLLIN, 0};
      // Gives up once more than 1 MiB is buffered without a line end, and when poll returns 0
      // (timeout) or -1 (error).
      if (buf.size() > (1 << 20) || ::poll(&p, 1, kReadTimeoutMs) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
  // The untagged lines of the answer to tag, and whether it ended in OK.
  bool answer(const std::string& tag, std::vector<std::string>& untagged) {
    while (auto l = line()) {
      // The space keeps "a1" from matching a tag such as "a10"; "a1 OK in" leaves "OK in".
      if (l->starts_with(tag + " ")) return l->substr(tag.size() + 1).starts_with("OK");
      untagged.push_back(*l);
    }
    return false;
  }

 private:
  int fd;
  std::string buf;
};

}  // namespace

std::optional<std::string> Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

panel::base::Result<Inbox> OpenInbox(std::string_view hostPort, std::string_view login,
                                     std::string_view password) {
  size_t colon = hostPort.rfind(':');
  int port = 0;
  if (colon != std::string_view::npos) {
    std::from_chars(hostPort.data() + colon + 1, hostPort.data() + hostPort.size(), port);
  }
  auto addr = panel::base::SockAddrOf(hostPort.substr(0, colon), port);
  if (!addr) return panel::base::Err("bad IMAP address {}", hostPort);
  auto user = Quoted(login), pass = Quoted(password);
  if (!user || !pass) return panel::base::Err("login not sendable");
  int fd = ::socket(addr->Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return panel::base::Err(panel::base::ErrnoError("socket"));
  // From here c owns fd, so each return below closes it.
  Conn c(fd);
  if (::connect(fd, addr->Ptr(), addr->Len) != 0) {
    return panel::base::Err(panel::base::ErrnoError("connect"));
  }
  auto greeting = c.line();
  if (!greeting || !greeting->starts_with("* OK")) return panel::base::Err("no IMAP greeting");
  std::vector<std::string> untagged;
  if (!c.send("a1 LOGIN " + *user + " " + *pass) || !c.answer("a1", untagged)) {
    return panel::base::Err("login refused");
  }
  untagged.clear();
  if (!c.send("a2 SELECT INBOX") || !c.answer("a2", untagged)) {
    return panel::base::Err("inbox not selectable");
  }
  Inbox inbox;
  for (const std::string& l : untagged) {
    // In "* 2 EXISTS" the number starts after the two characters "* ", and from_chars stops at the
    // space behind it.
    if (l.ends_with(" EXISTS")) std::from_chars(l.data() + 2, l.data() + l.size(), inbox.Count);
  }
  // In an empty inbox 1:* names no message and a server may refuse it, which would turn an empty
  // inbox into an error.
  if (inbox.Count > 0) {
    untagged.clear();
    if (!c.send("a3 FETCH 1:* (BODY.PEEK[HEADER.FIELDS (SUBJECT)])") ||
        !c.answer("a3", untagged)) {
      return panel::base::Err("inbox not readable");
    }
    for (const std::string& l : untagged) {
      if (l.starts_with("Subject:")) inbox.Subjects.push_back(l);
    }
  }
  c.send("a4 LOGOUT");
  return inbox;
}

}  // namespace fernwick
