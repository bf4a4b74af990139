#pragma once

// Addresses in the two forms the panel's network clients need: a literal IP and port as a
// socket address for connect() or sendto(), and a host name resolved to the text of its
// addresses.

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::base {

// A socket address with the length that connect() and sendto() take.
struct SockAddr {
  sockaddr_storage Storage{};
  socklen_t Len = 0;

  const sockaddr* Ptr() const { return reinterpret_cast<const sockaddr*>(&Storage); }
  int Family() const { return Storage.ss_family; }
};

// The socket address of a literal IPv4 or IPv6 address (no brackets, no zone) and a port;
// nullopt for anything else, host names included.
std::optional<SockAddr> SockAddrOf(std::string_view ip, int port);

// The canonical text of every IPv4 and IPv6 address the system resolver gives for host, each
// once, in the resolver's order. An error ("lookup <host>: ...") when the lookup fails or gives
// no address.
Result<std::vector<std::string>> ResolveHost(std::string_view host);

}  // namespace panel::base
