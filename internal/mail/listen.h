#pragma once
// Listening TCP sockets for the small services the panel answers mail servers with (the ident
// service, the login policy of Dovecot).
//
//   base::Error err("no address");
//   int fd = ListenTCP("127.0.0.1", 0, "ident", err);   // -1 with err set on failure
//   int port = BoundPort(fd);

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace panel::mail {

// A listening, close-on-exec socket on addr:port (an IPv6 socket takes IPv6 only), or -1 with
// err set to a message that starts with what.
int ListenTCP(const std::string& addr, int port, std::string_view what, base::Error& err);

// The local port of a bound socket, 0 when it cannot be read.
int BoundPort(int fd);

}  // namespace panel::mail
