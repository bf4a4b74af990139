/*
 * Receives service notifications on a non-blocking Unix datagram socket and turns each datagram
 * into its fields plus the sender's pid. Open binds the socket, a service is given address(), and
 * the owner polls fd() and calls Receive to empty the queue. The object owns the descriptor until
 * it is moved from. Whether a sender may speak for a unit is left to the caller.
 */
#include "internal/svcman/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>

namespace panel::svcman {

namespace {

// systemd reads at most this much of one message.
constexpr size_t kMaxNotifyMessage = 4096;

}  // namespace

// Splits at the first "=", so "STATUS=a=b" yields "a=b". A repeated key keeps its last value, and
// a line with an empty key is skipped.
std::map<std::string, std::string> ParseNotifyFields(std::string_view datagram) {
  std::map<std::string, std::string> fields;
  std::istringstream in{std::string(datagram)};
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

base::Result<NotifySocket> NotifySocket::Open() {
  // The counter tells apart several sockets of one process, the pid those of different processes.
  static std::atomic<int> serial{0};
  std::string name = "@svcman-notify/" + std::to_string(getpid()) + "/" + std::to_string(serial++);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Err(base::ErrnoError("notify socket"));
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data() + 1, name.size() - 1);  // sun_path[0] = 0: abstract
  // Abstract names are delimited by length, not by a zero byte: passing sizeof(addr) would make
  // the trailing zeros part of the name.
  socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
  int on = 1;
  // Without SO_PASSCRED no credentials arrive, sender stays 0 and Receive would drop every
  // message.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
    // Built before close, which may overwrite errno.
    auto err = base::ErrnoError("bind notify socket " + name);
    close(fd);
    return base::Err(err);
  }
  return NotifySocket(fd, std::move(name));
}

NotifySocket::NotifySocket(NotifySocket&& other) noexcept
    : sock(other.sock), name(std::move(other.name)) {
  // Marks the source as empty, so its destructor does not close the descriptor now owned here.
  other.sock = -1;
}

NotifySocket::~NotifySocket() {
  if (sock >= 0) close(sock);
}

std::vector<NotifyMessage> NotifySocket::Receive() {
  std::vector<NotifyMessage> out;
  while (true) {
    char buf[kMaxNotifyMessage];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 16)];
    iovec iov = {buf, sizeof(buf)};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // An empty queue ends the loop here, as does any other error. An empty datagram returns 0 and
    // goes on.
    if (n < 0) break;
    NotifyMessage m;
    // Runs before the message is judged, so descriptors sent with a dropped message are closed
    // too.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
        m.sender = cred.pid;
      } else if (c->cmsg_type == SCM_RIGHTS) {
        // cmsg_len includes the header. Two descriptors leave 8 bytes after the subtraction, and 8
        // / 4 = 2.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
          int passed;
          std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          // The kernel has already opened these in this process; left open, they would pile up
          // with each message.
          close(passed);
        }
      }
    }
    // A truncated message is dropped whole, as systemd does.
    if (m.sender <= 0 || (msg.msg_flags & MSG_TRUNC)) continue;
    m.fields = ParseNotifyFields(std::string_view(buf, n));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace panel::svcman
