/*
 * Turns text into addresses in two separate ways: SockAddrOf parses a literal without a lookup,
 * while ResolveHost asks the system resolver and returns text. An address from that text can go
 * back through SockAddrOf, with a port, to give a socket address.
 */
#include "internal/base/netaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>

namespace panel::base {

std::optional<SockAddr> SockAddrOf(std::string_view ip, int port) {
  if (port < 0 || port > 65535) return std::nullopt;
  // inet_pton reads up to a terminating zero, which a string_view does not promise.
  std::string text(ip);
  SockAddr a;
  // Both pointers view the same zeroed storage, so fields not set below, such as the IPv6 scope,
  // stay 0.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.Storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.Storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    a.Len = sizeof *v4;
    return a;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    a.Len = sizeof *v6;
    return a;
  }
  return std::nullopt;
}

Result<std::vector<std::string>> ResolveHost(std::string_view host) {
  std::string name(host);
  if (name.empty()) return Err("lookup: no host name");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0)
    return Err("lookup {}: {}", name, ::gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    const void* addr = nullptr;
    if (a->ai_family == AF_INET)
      addr = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    else if (a->ai_family == AF_INET6)
      addr = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr == nullptr || !::inet_ntop(a->ai_family, addr, text, sizeof text)) continue;
    // Keeps the first occurrence, so the resolver's order stands.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Err("lookup {}: no addresses", name);
  return out;
}

}  // namespace panel::base
