/*
 * Speaks the FastCGI protocol to a PHP-FPM pool over its Unix socket and reads the pool's status
 * page. Request() opens a connection for one request, sends the whole request as one buffer, then
 * collects the standard output records until the end record arrives. Its helpers build the records
 * and wait with poll() on the non-blocking socket, so connecting has one time limit and the
 * exchange after it another. FetchStatus() asks for the status as JSON and turns the reply into a
 * PoolStatus.
 */
#include "internal/phpfpm/fcgi.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/base/json_parse.h"

namespace panel::phpfpm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kBeginRequest = 1, kEndRequest = 3, kParams = 4, kStdin = 5, kStdout = 6;

// The length field is 16 bits, high byte first, so len must not exceed 65535; record() splits
// longer content.
void header(std::string& out, uint8_t type, size_t len) {
  out += char(1);
  out += char(type);
  out += char(0);
  out += char(1);  // request id 1
  out += char((len >> 8) & 0xff);
  out += char(len & 0xff);
  out += char(0);  // no padding
  out += char(0);
}

// 70000 bytes become records of 65535 and 4465. Empty content would still write one empty record,
// which in FastCGI ends the stream, so Request() calls this only with content and writes the
// closing record itself.
void record(std::string& out, uint8_t type, std::string_view content) {
  // Records hold at most 65535 bytes; longer content goes in several.
  do {
    size_t n = std::min<size_t>(content.size(), 65535);
    header(out, type, n);
    out.append(content.substr(0, n));
    content.remove_prefix(n);
  } while (!content.empty());
}

// Lengths below 128 take one byte. Others take four, with the top bit set as the mark: 300 becomes
// 80 00 01 2c in hexadecimal.
void length(std::string& out, size_t n) {
  if (n < 128) {
    out += char(n);
  } else {
    out += char(((n >> 24) & 0x7f) | 0x80);
    out += char((n >> 16) & 0xff);
    out += char((n >> 8) & 0xff);
    out += char(n & 0xff);
  }
}

class Conn {
 public:
  explicit Conn(int fd) : fd(fd) {}
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Waits until fd is ready for events or the deadline passes.
base::Result<void> wait(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is worked out anew on each pass, so interrupted polls do not extend the
    // deadline. It is cut to whole milliseconds, so less than one counts as a timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::Err("i/o timeout");
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(base::ErrnoError("poll"));
    // poll() also returns for an error or hang-up on the socket; the caller's next send, recv or
    // SO_ERROR check then reports it.
    if (n > 0) return {};
  }
}

base::Result<void> writeAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    TRY(wait(fd, POLLOUT, deadline));
    // With MSG_NOSIGNAL a closed peer gives the error EPIPE instead of a SIGPIPE that could end
    // the process. A send may take part of the data; the loop goes on with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Err(base::ErrnoError("write"));
    data.remove_prefix(n);
  }
  return {};
}

// Reads exactly n bytes; false on a short read (end of stream, error or deadline).
bool readFull(int fd, char* buf, size_t n, Clock::time_point deadline) {
  while (n > 0) {
    if (!wait(fd, POLLIN, deadline)) return false;
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    buf += r;
    n -= r;
  }
  return true;
}

// A missing key or a value that is not a number counts as 0.
int64_t field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

}  // namespace

base::Result<std::string> Request(const std::string& socket,
                                  const std::map<std::string, std::string>& params,
                                  const std::string& body, std::chrono::milliseconds connectTimeout,
                                  std::chrono::milliseconds total) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its closing NUL must both fit into sun_path, which is why an equal size is
  // refused too.
  if (socket.size() >= sizeof addr.sun_path)
    return base::Err("dial unix {}: path too long", socket);
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  Conn c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (c.fd < 0) return base::Err(base::ErrnoError("socket"));
  auto connectBy = Clock::now() + connectTimeout;
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      return base::Err(base::ErrnoError("dial unix " + socket));
    }
    TRY_WRAP(wait(c.fd, POLLOUT, connectBy), "dial unix {}", socket);
    // A socket becomes writable when connecting has failed as well, so the outcome is read from
    // SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Err(base::ErrnoError("dial unix " + socket, err));
  }
  // The total time starts once connected and covers both sending and reading.
  auto deadline = Clock::now() + total;

  std::string out;
  header(out, kBeginRequest, 8);
  // The explicit 8 is needed because the text begins with a NUL byte, where a plain C string would
  // end.
  out.append("\x00\x01\x00\x00\x00\x00\x00\x00", 8);  // responder, connection not kept
  // The pairs are joined before being cut into records, so a long value may run across a record
  // boundary.
  std::string p;
  for (const auto& [k, v] : params) {
    length(p, k.size());
    length(p, v.size());
    p += k;
    p += v;
  }
  if (!p.empty()) record(out, kParams, p);
  header(out, kParams, 0);
  if (!body.empty()) record(out, kStdin, body);
  header(out, kStdin, 0);
  TRY(writeAll(c.fd, out, deadline));

  std::string stdoutText;
  for (;;) {
    unsigned char h[8];
    if (!readFull(c.fd, reinterpret_cast<char*>(h), 8, deadline)) break;
    // Length bytes 01 05 and a padding byte of 3 mean 264 bytes to read, of which the first 261
    // are content. The padding must be read too, or the next header would start in the wrong
    // place.
    size_t len = (size_t(h[4]) << 8) | h[5];
    std::string content(len + h[6], '\0');
    if (!readFull(c.fd, content.data(), content.size(), deadline)) break;
    // Records of other types are read and dropped. If the stream stops before the end record, the
    // text gathered so far is returned.
    if (h[1] == kStdout) stdoutText.append(content, 0, len);
    if (h[1] == kEndRequest) break;
  }
  return stdoutText;
}

base::Result<PoolStatus> FetchStatus(const std::string& socket) {
  std::string out = TRY(Request(socket, {{"SCRIPT_NAME", "/fpm-status"},
                                         {"SCRIPT_FILENAME", "/fpm-status"},
                                         {"QUERY_STRING", "json"},
                                         {"REQUEST_METHOD", "GET"},
                                         {"SERVER_PROTOCOL", "HTTP/1.1"},
                                         {"GATEWAY_INTERFACE", "CGI/1.1"}}));
  // The reply starts with CGI headers; the JSON follows the first empty line, four characters
  // after end.
  size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return base::Err("no status");
  auto j = base::ParseJSONText(out.substr(end + 4), false);
  // Other output, such as an error page or unrelated JSON, lacks this key and is reported as no
  // status rather than as a pool full of zeros.
  if (!j.is_object() || !j.contains("accepted conn")) return base::Err("no status");
  return PoolStatus{
      .Active = field(j, "active processes"),
      .Idle = field(j, "idle processes"),
      .Total = field(j, "total processes"),
      .MaxActive = field(j, "max active processes"),
      .MaxChildren = field(j, "max children reached"),
      .ListenQueue = field(j, "listen queue"),
      .MaxQueue = field(j, "max listen queue"),
      .SlowRequests = field(j, "slow requests"),
      .Accepted = field(j, "accepted conn"),
  };
}

}  // namespace panel::phpfpm
