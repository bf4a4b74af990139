#pragma once
// The panel's side of one connection of the Sendmail milter protocol (version 6), as Postfix
// speaks it, for the From check (fromcheck.h): it learns where each message comes from (the
// client's address and port, the server's port, the SASL login, the envelope sender) and the
// values of its From headers, and at the end of the headers accepts the message or refuses it
// with "550 5.7.1 <reason>". It changes no message. The framing of packets on the socket is
// SenderPolicyService's.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mail/fromcheck.h"

namespace panel::mail {

class FromMilter {
 public:
  // The refusal for a message ("" to accept it), given where it came from and its From values.
  using Decide = std::function<std::string(const MessageOrigin&, const std::vector<std::string>&)>;
  explicit FromMilter(Decide decide) : decide(std::move(decide)) {}

  struct Reply {
    char Command;
    std::string Data;
  };
  // The replies to one packet: its command byte and its data.
  std::vector<Reply> Handle(char command, std::string_view data);
  // Whether the MTA has ended the connection, or sent what this side cannot read.
  bool Done() const { return done; }

 private:
  void newMessage();

  Decide decide;
  bool done = false;
  uint32_t protocol = 0;  // the protocol flags agreed on
  MessageOrigin origin;
  std::vector<std::string> from;
  std::map<std::string, std::string, std::less<>> macros;
};

}  // namespace panel::mail
