/*
 * Turns a mail message on standard input into one SMTP session. Run reads the words and the whole
 * input, Prepare works out recipients, sender and the text to send, and Deliver carries them over
 * a socket and returns an error text or an empty string. Header reading and Bcc removal share
 * splitLines, endsHeaders and continues, so both see the same header block. AddrParser moves one
 * cursor over a header value and backtracks where the grammar is ambiguous. Conn owns the socket
 * and keeps bytes read past one reply line for the next.
 */
#include "cmd/quillpost/quillpost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

namespace quillpost {
namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

// The result is a view into s and lives only as long as that text. The early return for blank text
// keeps npos out of the length sum.
std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string_view trimTrailingCR(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The message cut into lines at line feeds (the last line may be empty).
std::vector<std::string_view> splitLines(std::string_view s) {
  // Each entry points into s. There is one line more than there are line feeds: "a\nb\n" gives
  // "a", "b" and "", so RemoveBcc can rebuild the text by joining with line feeds.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// The one rule for the end of the header block.
bool endsHeaders(std::string_view line) { return trimTrailingCR(line).empty(); }

bool continues(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// A text in double quotes with backslash escapes.
std::string quote(std::string_view s) {
  std::string out = "\"";
  // With a signed char, bytes from 0x80 up would be negative, pass the c < 0x20 test and be
  // escaped instead of copied.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// An RFC 5322 address-list reader over one header value.
class AddrParser {
 public:
  explicit AddrParser(std::string_view s) : s(s) {}

  std::optional<std::vector<std::string>> list() {
    std::vector<std::string> out;
    skipCFWS();
    if (done()) return std::nullopt;
    for (;;) {
      skipCFWS();
      if (peek(',')) {  // an empty member, as the obsolete syntax allows
        ++i;
        continue;
      }
      if (done()) break;
      if (!address(out)) return std::nullopt;
      skipCFWS();
      if (done()) break;
      if (!peek(',')) return std::nullopt;
      ++i;
    }
    if (out.empty()) return std::nullopt;
    return out;
  }

  std::optional<std::string> single() {
    skipCFWS();
    std::string addr;
    if (!mailbox(addr)) return std::nullopt;
    skipCFWS();
    if (!done()) return std::nullopt;
    return addr;
  }

 private:
  bool done() const { return i >= s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }

  static bool atext(unsigned char c) {
    if (c >= 0x80) return true;  // UTF-8, as SMTPUTF8 allows
    if (std::isalnum(c)) return true;
    // strchr also finds the terminating zero of its string, so a NUL byte has to be ruled out
    // separately.
    return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != 0;
  }

  // Parentheses nest, so "(a (b) c)" ends at the last one. A backslash takes the next byte with it
  // and keeps it from closing. False means the text ran out first.
  bool comment() {
    if (!peek('(')) return true;
    int depth = 0;
    while (!done()) {
      char c = s[i++];
      if (c == '\\') {
        if (done()) return false;
        ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  void skipCFWS() {
    for (;;) {
      while (!done() && kSpace.find(s[i]) != std::string_view::npos) ++i;
      if (!peek('(')) return;
      size_t save = i;
      if (!comment()) {
        // Back to the open parenthesis, which no atom or quoted string can start with, so the
        // callers stop there.
        i = save;
        bad = true;
        return;
      }
    }
  }

  // With dots set the run may hold them anywhere, even doubled or at the ends; addrSpec checks
  // that itself, while phrase accepts it.
  std::optional<std::string> atom(bool dots) {
    size_t b = i;
    while (!done() && (atext(static_cast<unsigned char>(s[i])) || (dots && s[i] == '.'))) ++i;
    if (i == b) return std::nullopt;
    return std::string(s.substr(b, i - b));
  }

  // A quoted string with its quotes and escapes as written.
  std::optional<std::string> quoted() {
    if (!peek('"')) return std::nullopt;
    size_t b = i++;
    while (!done()) {
      char c = s[i++];
      if (c == '\\') {
        if (done()) return std::nullopt;
        ++i;
      } else if (c == '"') {
        return std::string(s.substr(b, i - b));
      } else if (c == '\r' || c == '\n') {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // local "@" domain.
  bool addrSpec(std::string& out) {
    skipCFWS();
    std::string local;
    if (peek('"')) {
      auto q = quoted();
      if (!q) return false;
      local = *q;
    } else {
      auto a = atom(true);
      // Dots may only stand between non-empty parts: ".a", "a." and "a..b" are turned down.
      if (!a || a->front() == '.' || a->back() == '.' || a->find("..") != std::string::npos) {
        return false;
      }
      local = *a;
    }
    skipCFWS();
    if (!peek('@')) return false;
    ++i;
    skipCFWS();
    std::string domain;
    if (peek('[')) {
      size_t b = i;
      while (!done() && s[i] != ']') {
        if (s[i] == '[' || s[i] == '\\' || s[i] == '\r' || s[i] == '\n') return false;
        ++i;
      }
      if (done()) return false;
      ++i;
      domain = std::string(s.substr(b, i - b));
    } else {
      auto a = atom(true);
      if (!a || a->front() == '.' || a->back() == '.' || a->find("..") != std::string::npos) {
        return false;
      }
      domain = *a;
    }
    out = local + "@" + domain;
    return !bad;
  }

  // The display name's words (atoms and quoted strings, dots allowed as old mailers wrote).
  bool phrase() {
    // The loop ends at the first byte that starts no word, such as '<' or ':', and reports whether
    // a word came before it.
    bool any = false;
    for (;;) {
      skipCFWS();
      if (peek('"')) {
        if (!quoted()) return false;
        any = true;
      } else if (auto a = atom(true)) {
        any = true;
      } else {
        return any;
      }
    }
  }

  bool angle(std::string& out) {
    if (!peek('<')) return false;
    ++i;
    skipCFWS();
    if (peek('@')) {  // an obsolete source route: "<@a,@b:user@host>"
      while (!done() && s[i] != ':') ++i;
      if (done()) return false;
      ++i;
    }
    if (!addrSpec(out)) return false;
    skipCFWS();
    if (!peek('>')) return false;
    ++i;
    return true;
  }

  bool mailbox(std::string& out) {
    size_t start = i;
    if (addrSpec(out)) {
      size_t after = i;
      skipCFWS();
      if (done() || peek(',') || peek(';')) return true;
      i = after;
    }
    i = start;
    bad = false;
    skipCFWS();
    if (peek('<')) return angle(out);
    if (!phrase()) return false;
    skipCFWS();
    return angle(out) && !bad;
  }

  bool address(std::vector<std::string>& out) {
    size_t start = i;
    std::string addr;
    if (mailbox(addr)) {
      out.push_back(addr);
      return true;
    }
    // A group: phrase ":" [mailbox-list] ";".
    i = start;
    bad = false;
    if (!phrase()) return false;
    skipCFWS();
    if (!peek(':')) return false;
    ++i;
    for (;;) {
      skipCFWS();
      if (peek(';')) {
        ++i;
        return true;
      }
      if (peek(',')) {
        ++i;
        continue;
      }
      if (done()) return false;
      std::string member;
      if (!mailbox(member)) return false;
      out.push_back(member);
      skipCFWS();
      if (peek(',')) {
        ++i;
      } else if (!peek(';')) {
        return false;
      }
    }
  }

  std::string_view s;
  size_t i = 0;
  // Set by skipCFWS on an unclosed comment and cleared on a backtrack, so a failed first reading
  // does not spoil the second.
  bool bad = false;
};

// A connected SMTP client with a deadline for every reply.
class Conn {
 public:
  // Takes over fd: the destructor closes it on every return from Deliver, and the deleted copies
  // prevent a second close.
  explicit Conn(int fd, int replyTimeoutMs) : fd(fd), timeoutMs(replyTimeoutMs) {}
  ~Conn() { ::close(fd); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The reply's code and its lines' texts joined by line feeds; code 0 and err set on failure.
  int reply(std::string& text, std::string& err) {
    text.clear();
    // Reads lines until one has a space or nothing after its three digits; a dash means more
    // follow. "250-test" then "250 SIZE 1000" gives 250, the last line's code, with the text
    // "test\nSIZE 1000".
    for (bool first = true;; first = false) {
      std::string line;
      if (!readLine(line, err)) return 0;
      if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
          !std::isdigit(static_cast<unsigned char>(line[1])) ||
          !std::isdigit(static_cast<unsigned char>(line[2])) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        err = "short or malformed reply " + quote(line);
        return 0;
      }
      if (!first) text += '\n';
      text += line.size() > 4 ? line.substr(4) : "";
      if (line.size() == 3 || line[3] == ' ') return std::atoi(line.substr(0, 3).c_str());
    }
  }

  bool send(std::string_view data, std::string& err) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
      // that would end the program. After a short write the loop sends the rest.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = std::string("write: ") + std::strerror(errno);
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  // One recv may bring several lines or part of one. A whole line is cut from buf and the rest
  // stays for the next call.
  bool readLine(std::string& line, std::string& err) {
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      // Bounds the memory used for a line that never ends; tested only while buf holds no whole
      // line.
      if (buf.size() > 64 * 1024) {
        err = "reply line too long";
        return false;
      }
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        err = "read: timed out waiting for the server's reply";
        return false;
      }
      char chunk[4096];
      ssize_t n = r < 0 ? -1 : ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = std::string("read: ") + std::strerror(errno);
        return false;
      }
      if (n == 0) {
        err = "read: connection closed by the server";
        return false;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  int fd;
  int timeoutMs;
  std::string buf;
};

// Returns a connected blocking socket that the caller must close, or -1 with err set. Host must be
// a numeric IPv4 address, as inet_pton looks up no names.
int dial(const Endpoint& at, std::string& err) {
  std::string where = at.Host + ":" + std::to_string(at.Port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(at.Port));
  if (::inet_pton(AF_INET, at.Host.c_str(), &addr.sin_addr) != 1) {
    err = "dial " + where + ": bad address";
    return -1;
  }
  // Non-blocking only while connecting, so that poll can apply ConnectTimeoutMs. The flag is
  // cleared at the end because Conn::send would treat EAGAIN as a failure.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = "dial " + where + ": " + std::strerror(errno);
    return -1;
  }
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int pr;
    do {
      pr = ::poll(&p, 1, at.ConnectTimeoutMs);
    } while (pr < 0 && errno == EINTR);
    if (pr == 0) {
      ::close(fd);
      err = "dial " + where + ": connection timed out";
      return -1;
    }
    // poll also reports a failed connect as ready, and SO_ERROR tells the two apart. Its value
    // goes into errno so that the check below serves immediate and delayed failures alike.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    r = soerr == 0 ? 0 : -1;
    errno = soerr;
  }
  if (r != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    err = "dial " + where + ": " + std::strerror(e);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The message as DATA carries it: bare line feeds as CR LF, leading dots doubled, and the
// closing dot line.
std::string dataBlock(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  // Starts true so that a dot opening the message is doubled too. prev lets an existing CR LF
  // pass: "a\r\n.b\nc" becomes "a\r\n..b\r\nc\r\n" before the closing dot.
  bool lineStart = true;
  char prev = 0;
  for (char c : message) {
    if (lineStart && c == '.') out += '.';
    if (c == '\n' && prev != '\r') out += '\r';
    out += c;
    lineStart = c == '\n';
    prev = c;
  }
  // The closing dot needs a line of its own. An empty message already counts as a line start and
  // gives just the dot line.
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace

Args ParseArgs(const std::vector<std::string>& words) {
  Args a;
  // Strips angle brackets from both ends; a value with nothing else, such as "<>", clears the
  // sender.
  auto setSender = [&](std::string_view v) {
    size_t b = v.find_first_not_of("<>");
    if (b == std::string_view::npos) {
      a.Sender.clear();
      return;
    }
    size_t e = v.find_last_not_of("<>");
    a.Sender = std::string(v.substr(b, e - b + 1));
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-t") {
      a.T = true;
    } else if (w == "-f") {
      // A -f at the very end changes nothing. Otherwise ++i uses up the value, so it does not also
      // become a recipient.
      if (i + 1 < words.size()) setSender(words[++i]);
    } else if (w.size() > 2 && w.starts_with("-f")) {
      setSender(std::string_view(w).substr(2));
    } else if (!w.empty() && w[0] == '-') {
      // -i, -oi, -F and the like: nothing to do.
    } else {
      a.Recipients.push_back(w);
    }
  }
  return a;
}

HeaderMap ParseHeaders(std::string_view message) {
  HeaderMap headers;
  std::string name, value;
  bool open = false;
  // Files the header collected so far. It runs at the next unfolded line and once after the loop,
  // as only then can no continuation follow.
  auto store = [&] {
    if (open && !name.empty()) {
      headers[lower(name)].emplace_back(trimTrailingCR(value));
    }
    open = false;
  };
  for (std::string_view line : splitLines(message)) {
    if (endsHeaders(line)) break;
    if (continues(line)) {
      if (open) {
        value += ' ';
        value += trim(line);
      }
      continue;
    }
    store();
    size_t colon = line.find(':');
    // open stays false after store(), so continuations of a line without a colon are dropped and
    // not added to the header before it.
    if (colon == std::string_view::npos) continue;
    name = std::string(line.substr(0, colon));
    value = std::string(trim(line.substr(colon + 1)));
    open = true;
  }
  store();
  return headers;
}

std::string RemoveBcc(std::string_view message) {
  std::vector<std::string_view> lines = splitLines(message);
  std::string out;
  out.reserve(message.size());
  // Holds over continuation lines, so a folded Bcc goes as a whole; each new header line sets it
  // again.
  bool inBcc = false;
  bool first = true;
  bool body = false;
  for (std::string_view line : lines) {
    bool keep = true;
    if (!body) {
      if (endsHeaders(line)) {
        body = true;
      } else if (continues(line)) {
        keep = !inBcc;
      } else {
        inBcc = lower(trimTrailingCR(line)).starts_with("bcc:");
        keep = !inBcc;
      }
    }
    if (!keep) continue;
    // first cannot be replaced by out.empty(): in "\nbody" the kept first line is empty, and the
    // line feed after it would be lost.
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

std::optional<std::vector<std::string>> ParseAddressList(std::string_view text) {
  return AddrParser(text).list();
}

std::optional<std::string> ParseAddress(std::string_view text) { return AddrParser(text).single(); }

std::vector<std::string> Dedupe(const std::vector<std::string>& recipients) {
  std::vector<std::string> out;
  // std::less<> allows lookup by string_view without building a string. Equality is byte for byte,
  // so addresses that differ in letter case both stay.
  std::set<std::string, std::less<>> seen;
  for (const std::string& r : recipients) {
    std::string_view t = trim(r);
    if (t.empty() || seen.contains(t)) continue;
    seen.emplace(t);
    out.emplace_back(t);
  }
  return out;
}

std::string LoginName(const std::string& passwdPath, unsigned uid) {
  std::ifstream in(passwdPath);
  std::string line;
  while (std::getline(in, line)) {
    // name:password:uid:gid:gecos:home:shell
    size_t c1 = line.find(':');
    if (c1 == std::string::npos) continue;
    size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    size_t c3 = line.find(':', c2 + 1);
    if (c3 == std::string::npos) continue;
    std::string id = line.substr(c2 + 1, c3 - c2 - 1);
    // strtoul would read an empty field as 0 and accept signs or spaces, so a malformed entry
    // could pass for uid 0 without this check.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::strtoul(id.c_str(), nullptr, 10) == uid) return line.substr(0, c1);
  }
  return "";
}

std::string HostName() {
  // Zeroed and filled to one byte short of its size, so the name ends in a NUL even if it is cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

std::string DefaultSender(const std::string& passwdPath) {
  std::string name = LoginName(passwdPath, ::getuid());
  if (name.empty()) {
    const char* user = std::getenv("USER");
    const char* home = std::getenv("HOME");
    if (user != nullptr && home != nullptr) name = user;
  }
  if (name.empty()) name = "www-data";
  return name + "@" + HostName();
}

Prepared Prepare(const Args& args, std::string message, const std::string& defaultSender) {
  Prepared p;
  // Must come before RemoveBcc, which takes away the lines the bcc entry is read from. The map
  // holds its own strings, so message can be replaced afterwards.
  HeaderMap headers = ParseHeaders(message);
  std::vector<std::string> rcpts = args.Recipients;
  if (args.T) {
    for (const char* h : {"to", "cc", "bcc"}) {
      auto it = headers.find(h);
      if (it == headers.end()) continue;
      for (const std::string& v : it->second) {
        // A header value that does not parse adds nothing; the other values still count.
        if (auto list = ParseAddressList(v)) rcpts.insert(rcpts.end(), list->begin(), list->end());
      }
    }
    message = RemoveBcc(message);
  }
  p.Env.Recipients = Dedupe(rcpts);
  p.Env.Sender = args.Sender;
  if (p.Env.Sender.empty()) {
    if (auto it = headers.find("from"); it != headers.end()) {
      for (const std::string& v : it->second) {
        if (auto a = ParseAddress(v)) {
          p.Env.Sender = *a;
          break;
        }
      }
    }
  }
  if (p.Env.Sender.empty()) p.Env.Sender = defaultSender;
  p.Message = std::move(message);
  return p;
}

std::string Deliver(const Endpoint& at, const std::string& heloName, const Envelope& env,
                    std::string_view message) {
  std::string name = heloName.empty() ? "localhost" : heloName;
  // The values go into command lines, where a line break would end the command and start another,
  // so they are checked before dial.
  if (hasLineBreak(name)) return "greeting name holds a line break";
  if (hasLineBreak(env.Sender)) return "sender holds a line break";
  for (const std::string& r : env.Recipients) {
    if (hasLineBreak(r)) return "recipient holds a line break";
  }

  std::string err;
  int fd = dial(at, err);
  if (fd < 0) return err;
  Conn c(fd, at.ReplyTimeoutMs);
  std::string text;
  auto refused = [&](int code) { return std::to_string(code) + " " + quote(text); };
  // Sends one line and checks the reply. When it returns false err is set; a code of 0 marks a
  // missing or malformed reply, any other unwanted code a refusal.
  auto command = [&](const std::string& line, std::initializer_list<int> ok, int& code) {
    if (!c.send(line + "\r\n", err)) return false;
    code = c.reply(text, err);
    if (code == 0) return false;
    for (int want : ok) {
      if (code == want) return true;
    }
    err = refused(code);
    return false;
  };

  int code = c.reply(text, err);
  if (code == 0) return err;
  if (code != 220) return refused(code);

  bool eightBit = false, utf8 = false;
  if (command("EHLO " + name, {250}, code)) {
    for (std::string_view line : splitLines(text)) {
      // The first word is the extension's keyword: "SIZE 1000" is compared as "size".
      std::string word = lower(line.substr(0, line.find(' ')));
      if (word == "8bitmime") eightBit = true;
      if (word == "smtputf8") utf8 = true;
    }
  } else {
    // A refusal such as 502 falls back to HELO, with both flags still false; without a reply there
    // is no point in trying.
    if (code == 0) return err;
    if (!command("HELO " + name, {250}, code)) return err;
  }

  std::string mail = "MAIL FROM:<" + env.Sender + ">";
  if (eightBit) mail += " BODY=8BITMIME";
  if (utf8) mail += " SMTPUTF8";
  if (!command(mail, {250}, code)) return err;
  for (const std::string& r : env.Recipients) {
    // One refused recipient ends the session before DATA, so the others get nothing either.
    if (!command("RCPT TO:<" + r + ">", {250, 251}, code)) return err;
  }
  if (!command("DATA", {354}, code)) return err;
  if (!c.send(dataBlock(message), err)) return err;
  code = c.reply(text, err);
  if (code == 0) return err;
  if (code != 250) return refused(code);
  if (!command("QUIT", {221}, code)) return err;
  // Not err, which still holds the refusal text when EHLO was refused and HELO then worked.
  return "";
}

int Run(const std::vector<std::string>& words) {
  Args args = ParseArgs(words);
  std::string message;
  {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::cerr << "quillpost: read stdin: " << std::strerror(errno) << "\n";
        return 1;
      }
      if (n == 0) break;
      message.append(buf, static_cast<size_t>(n));
    }
  }
  // The default stays empty here so that DefaultSender, which reads the passwd file, runs only
  // when there are recipients and neither -f nor From gave a sender.
  Prepared p = Prepare(args, std::move(message), "");
  if (p.Env.Recipients.empty()) {
    std::cerr << "quillpost: no recipients\n";
    return 1;
  }
  if (p.Env.Sender.empty()) p.Env.Sender = DefaultSender();
  std::string err = Deliver(Endpoint{}, HostName(), p.Env, p.Message);
  if (!err.empty()) {
    std::cerr << "quillpost: " << err << "\n";
    return 1;
  }
  return 0;
}

}  // namespace quillpost
