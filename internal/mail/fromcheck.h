#pragma once
// The From check of the Postfix stacks: no From address of a message that a program of this
// host or a login sends is of a domain hosted here that is not the sender's own, as Exim's ACLs
// have it. Another domain is left to its receivers' DMARC check (no key of ours signs it), so a
// mailbox filter forwards a message with its original From. Postfix hands each such message to
// the panel's milter (see SenderPolicyService), which applies these rules.
//
// Who the sender is: a login's name; the login behind the socket of a client of this host (at
// any of its addresses); for a
// message of Postfix's sendmail command, the login its envelope sender names, since the
// command lets a login use only the senders LoginSenderTable allows it (milters learn nothing
// else of who submitted a message).

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mail/localident.h"
#include "internal/mail/sendercheck.h"

namespace panel::mail {

// The domains each login may use, from Postfix's sender_logins text ("@domain<TAB>login, login").
LocalSenders ParseSenderLogins(std::string_view text);

// The domains hosted here (lowercase), from the hosted domains text: one a line.
using HostedDomains = std::set<std::string, std::less<>>;
HostedDomains ParseHostedDomains(std::string_view text);

// One mailbox's address of a From value: its local part as written (a quoted string in it
// stands as one double quote) and its domain in lowercase ("" for an unqualified address).
struct FromAddress {
  std::string Local, Domain;
  bool operator==(const FromAddress&) const = default;
};
// The addresses of the mailboxes of one From value; nullopt when the value is not a plain list
// of mailboxes (a group, an unclosed quote, comment or bracket, text after an angle address,
// two words without one), which no check can read as a receiver would.
std::optional<std::vector<FromAddress>> FromAddresses(std::string_view value);

// Postfix's local_login_sender_maps (a regexp table) for senders: root any sender; every other
// login its bare name, its name at the host's names (the "*" entry), "@domain" for each other
// domain of its entry, and the null sender. So an envelope names the login that sent it.
std::string LoginSenderTable(const LocalSenders& senders);

// The login a message of Postfix's sendmail command came from, by its envelope sender under
// LoginSenderTable's rule: the local part at a host name, the owner of an account's domain,
// root for any other domain, "unknown" for the null sender.
std::string SubmitterOf(std::string_view sender, const LocalSenders& senders);

// What the From check knows of where a message came from.
struct MessageOrigin {
  std::string ClientAddress;
  int ClientPort = 0;  // 0 for a message of the sendmail command
  int ServerPort = 0;
  std::string Login;          // the SASL login, if any
  std::string Sender;         // the envelope sender
  std::string ServerAddress;  // the address the client connected to
};

// The domains the From check weighs: whose they are, and which are hosted here.
struct FromRules {
  LocalSenders Local;   // of each login's programs (the local senders text)
  LocalSenders Logins;  // of each SASL login (ParseSenderLogins)
  // Every account's domains and the host's names; nullopt when not known, and then every
  // domain counts as hosted.
  std::optional<HostedDomains> Hosted;
};

// "" when no From address of the message (values: each From header's value) is of a hosted
// domain that is not the sender's own, else the refusal: "From address not permitted for this
// login" (a SASL login, under Logins) or "From address not permitted for local user <login>"
// (a client of this host or the sendmail command, under Local). Other clients are not checked.
// An address at the host's names (an unqualified one gets the host's name) is a local
// program's only when it is its own login's; a login's is refused. A value no check can read is
// only for a sender who may use any domain.
std::string LocalFromRefusal(const MessageOrigin& origin, const std::vector<std::string>& values,
                             const LoginOf& loginOf, const FromRules& rules);

}  // namespace panel::mail
