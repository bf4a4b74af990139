/*
 * Opens listening TCP sockets on literal addresses and reads back the port a socket got. ListenTCP
 * fills one sockaddr_storage as IPv4 or IPv6, so a single bind and listen path serves both. The
 * caller owns the returned descriptor and closes it.
 */
#include "internal/mail/listen.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace panel::mail {

int ListenTCP(const std::string& addr, int port, std::string_view what, base::Error& err) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool v6 = addr.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr) != 1) {
      err = base::Error(fmt::format("{}: {} is not an address", what, addr));
      return -1;
    }
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, addr.c_str(), &a->sin_addr) != 1) {
      err = base::Error(fmt::format("{}: {} is not an address", what, addr));
      return -1;
    }
    len = sizeof *a;
  }
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = base::ErrnoError(fmt::format("{}: socket", what));
    return -1;
  }
  // Lets a restarted service bind again while old connections linger in TIME_WAIT.
  int one = 1;
  (void)!::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (v6) (void)!::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
    // The error is built before close, which could overwrite errno.
    err = base::ErrnoError(fmt::format("{}: listen on {} port {}", what, addr, port));
    ::close(fd);
    return -1;
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  // The family the kernel filled in decides which struct holds the port.
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace panel::mail
