#pragma once
// Who sends from this host: the login behind a loopback connection to the mail server. Sites,
// cron jobs and cages hand mail to the local mail server over plain SMTP on 127.0.0.1, with no
// login of their own; the mail server asks this host's ident service (RFC 1413, port 113) which
// login owns the connecting socket, and lets that login send only as its own account's domains.
// The answer comes from the kernel's socket table, so no program can name another's login; the
// port is privileged, so no account can stand in for the service.
//
//   auto ident = TRY(mail::IdentService::Start({"127.0.0.1", "::1"}));
//   // ... Exim's $sender_ident now names the login of each loopback client
//
// Only connections to the mail ports (25, 465, 587) are answered.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::mail {

// The file, in each mail server's configuration directory, of the domains each login may send
// as from a local program (Manager::localSendersText writes it).
inline constexpr std::string_view kLocalSendersFile = "panel_local_senders";
// The file beside it of the domains hosted here, one a line (Manager::hostedDomainsText writes
// it): a local program or a login writes none of them in From unless it is its own.
inline constexpr std::string_view kHostedDomainsFile = "panel_hosted_domains";

// Whether addr (text) is a loopback address: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
bool LoopbackAddress(std::string_view addr);

// The owner of the established TCP socket of this host whose local end is localPort on a
// loopback address and whose peer is remotePort, from the tcp and tcp6 tables under procNet;
// nullopt when there is none.
std::optional<uid_t> LoopbackSocketOwner(int localPort, int remotePort,
                                         const std::string& procNet = "/proc/net");

// The reply line (without CR LF) to one ident query "<port>, <port>": the first port is the
// client's, on this host, the second the mail server's. loginOf names the login behind a pair of
// ports, or nullopt when no socket of a mail port has them.
using LoginOf = std::function<std::optional<std::string>(int localPort, int remotePort)>;
std::string IdentReply(std::string_view query, const LoginOf& loginOf);

// The login name of uid, or its number when the passwd database has no entry for it.
std::string LoginName(uid_t uid);

// The ident service on port 113 of the given addresses; stops when destroyed.
class IdentService {
 public:
  struct Options {
    std::vector<std::string> Addresses = {"127.0.0.1", "::1"};
    int Port = 113;
    std::string ProcNet = "/proc/net";
  };
  // Listens on every address that can be bound (one at least); fails when none can.
  static base::Result<std::unique_ptr<IdentService>> Start(Options opts);
  ~IdentService();
  IdentService(const IdentService&) = delete;
  IdentService& operator=(const IdentService&) = delete;

  // The port bound on the first address (the chosen one when Options::Port is 0).
  int Port() const;

 private:
  struct Impl;
  explicit IdentService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

}  // namespace panel::mail
