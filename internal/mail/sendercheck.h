#pragma once
// The local sender check of the Postfix stacks. Exim asks the ident service itself (see
// localident.h); Postfix cannot, so it hands each loopback client's MAIL FROM to this policy
// service over its policy protocol, which names the login behind the client's socket and
// refuses a sender domain that login may not use. The domains come from the same
// "login: domain : domain" file as Exim's check. The same service answers Postfix's milter
// protocol on a second socket, for the From check of fromcheck.h.
//
//   auto policy = TRY(mail::SenderPolicyService::Start({}));
//   // main.cf: a restriction class for loopback clients runs
//   //   check_policy_service unix:private/panel-sender
//   // and the milters of loopback clients, logins and the sendmail command begin with
//   //   unix:private/panel-milter

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/mail/localident.h"

namespace panel::mail {

// The domains per login of a local senders text; "*" is the entry of every other login, and
// a "*" domain allows any.
using LocalSenders = std::map<std::string, std::vector<std::string>, std::less<>>;
LocalSenders ParseLocalSenders(std::string_view text);

// Whether login may send as domain (any case) under senders.
bool MaySendAs(const LocalSenders& senders, std::string_view login, std::string_view domain);
// Whether login may send as the address local@domain (any case) under senders: at the host's
// own names (the domains of the "*" entry), which belong to the host, only as itself; "" for
// domain is an unqualified address, which gets the host's name.
bool MaySendAsAddress(const LocalSenders& senders, std::string_view login, std::string_view local,
                      std::string_view domain);

// The logins of a suspended accounts file (one a line), whose programs send nothing.
using SuspendedLogins = std::set<std::string, std::less<>>;
SuspendedLogins ParseSuspendedLogins(std::string_view text);

// The action for one request of Postfix's policy protocol (its attribute=value lines):
// "DUNNO" unless the client is a program of this host without a login (at any address of the
// host) whose login is suspended, then "REJECT Sending suspended for local user <login>", or
// may not use the sender's address, then "REJECT Sender address not permitted for local user
// <login>" ("unknown" when no socket of this host has the client's two ends).
// On the delivery agent's port (kDeliveryPort) it decides alone: "OK" for the delivery agent
// sending as a domain of the mailbox owner it acts for, or as the null sender; "REJECT
// Delivery channel not permitted for local user <login>" for any other client.
std::string LocalSenderAction(const std::map<std::string, std::string>& request,
                              const LoginOf& loginOf, const LocalSenders& senders,
                              const SuspendedLogins& suspended);

// The policy service and the milter on unix sockets inside Postfix's queue directory. A socket
// is made again whenever it is missing while its directory exists (Postfix installed after the
// panel started, or reinstalled), owned by that directory's owner; stops when destroyed.
class SenderPolicyService {
 public:
  struct Options {
    std::string SocketPath = "/var/spool/postfix/private/panel-sender";
    std::string MilterSocketPath = "/var/spool/postfix/private/panel-milter";
    std::string SendersPath = "/etc/postfix/panel_local_senders";
    std::string LoginsPath = "/etc/postfix/sender_logins";  // the domains of each SASL login
    std::string HostedPath = "/etc/postfix/panel_hosted_domains";
    std::string SuspendedPath = "/etc/postfix/panel_suspended_logins";
    std::string ProcNet = "/proc/net";
    std::string ProcRoot = "/proc";
    int RecheckMs = 10000;  // how often a missing socket is looked for
  };
  static base::Result<std::unique_ptr<SenderPolicyService>> Start(Options opts);
  ~SenderPolicyService();
  SenderPolicyService(const SenderPolicyService&) = delete;
  SenderPolicyService& operator=(const SenderPolicyService&) = delete;

 private:
  struct Impl;
  explicit SenderPolicyService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

}  // namespace panel::mail
