#pragma once
// Who sends from this host: the login behind a connection to the mail server from this host
// itself. Sites, cron jobs and cages hand mail to the local mail server over plain SMTP, with no
// login of their own, on 127.0.0.1 or on any other address of the host; the mail server asks
// this host's ident service (RFC 1413, port 113) which login owns the connecting socket, and
// lets that login send only as its own account's domains. The answer comes from the kernel's
// socket table, matched on both ends of the connection, so no program can name another's
// login; the port is privileged, so no account can stand in for the service.
//
//   auto ident = TRY(mail::IdentService::Start({}));
//   // ... Exim's $sender_ident now names the login of each client of this host
//
// Only connections to the mail ports (25, 465, 587 and the delivery agent's, kDeliveryPort) are
// answered, and only to a mail server of this host.

#include <sys/types.h>

#include <cstdint>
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

// Whether addr (text) is an address of this host: a loopback address (127.0.0.0/8, ::1) or an
// address one of its interfaces holds now, IPv4 ones also mapped into IPv6. A client at such an
// address is a program of this host, whichever of the host's addresses it connects to.
bool HostAddress(std::string_view addr);

// One end of a TCP connection: an address as text and a port.
struct Endpoint {
  std::string Addr;
  int Port = 0;
};

// An established TCP socket of this host: its owner and its inode.
struct HostSocket {
  uid_t Owner = 0;
  uint64_t Inode = 0;
};
// The established TCP socket of this host whose own end is client and whose peer is server,
// from the tcp and tcp6 tables under procNet (an IPv4 address and its IPv6 mapped form are
// one); nullopt when there is none.
std::optional<HostSocket> HostSocketOwner(const Endpoint& client, const Endpoint& server,
                                          const std::string& procNet = "/proc/net");

// The socket of this host at the other end of the connected TCP socket fd (a client of this
// host's own, connected to it); nullopt when fd's ends are unknown or the client is not a socket
// of this host.
std::optional<HostSocket> PeerSocketOwner(int fd, const std::string& procNet = "/proc/net");

// The loopback port on which the delivery agent (Dovecot's LMTP service, running a mailbox's
// filters) submits the redirects and vacation replies of those filters. Mail there keeps its
// From, whoever wrote it, so only the delivery agent may use it: a tenant's filter runs inside
// it, a tenant's program never does.
inline constexpr int kDeliveryPort = 10587;
// What the login of a client on that port is followed by when it is the delivery agent.
inline constexpr std::string_view kDeliveryMark = "/delivery";
// The programs of the delivery agent.
inline constexpr std::string_view kDeliveryPrograms[] = {"/usr/lib/dovecot/lmtp",
                                                         "/usr/lib/dovecot/dovecot-lda"};

// Whether a process holding the socket inode under procRoot runs one of kDeliveryPrograms with
// real uid root. Dovecot's LMTP acts for a mailbox by changing only its effective uid (the
// socket is then that mailbox owner's); the real uid stays root, which no process of a tenant
// can have, and a process whose real uid is root a tenant cannot trace or signal.
bool DeliveryAgentHolds(uint64_t inode, const std::string& procRoot = "/proc");

// The login behind the socket of client connected to server (LoginName of its owner), with
// kDeliveryMark after it when server's port is kDeliveryPort and the delivery agent holds the
// socket; nullopt when there is no such socket.
std::optional<std::string> HostSocketLogin(const Endpoint& client, const Endpoint& server,
                                           const std::string& procNet = "/proc/net",
                                           const std::string& procRoot = "/proc");

// The reply line (without CR LF) to one ident query "<port>, <port>" asked over a connection
// from serverAddr to clientAddr: the first port is the client's, on this host, the second the
// mail server's. loginOf names the login behind the two ends, or nullopt when no socket has
// them; only a mail port of the server is answered.
using LoginOf =
    std::function<std::optional<std::string>(const Endpoint& client, const Endpoint& server)>;
std::string IdentReply(std::string_view query, std::string_view clientAddr,
                       std::string_view serverAddr, const LoginOf& loginOf);

// The login name of uid, or its number when the passwd database has no entry for it.
std::string LoginName(uid_t uid);

// The ident service on port 113 of the given addresses (every address of the host by default,
// since a program may reach the mail server on any of them); stops when destroyed. A query from
// a peer that is not this host is closed unanswered.
class IdentService {
 public:
  struct Options {
    std::vector<std::string> Addresses = {"0.0.0.0", "::"};
    int Port = 113;
    std::string ProcNet = "/proc/net";
    std::string ProcRoot = "/proc";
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
