#include "internal/mail/frommilter.h"

#include <arpa/inet.h>

#include <cstring>

#include "internal/base/strings.h"

namespace panel::mail {

namespace {

constexpr uint32_t kMilterVersion = 6;
// Protocol flags: the steps this side needs not see, and no reply to each header.
constexpr uint32_t kNoHelo = 0x2, kNoRcpt = 0x8, kNoBody = 0x10, kNoReplyHeader = 0x80,
                   kNoUnknown = 0x100, kNoData = 0x200;
constexpr uint32_t kWanted = kNoHelo | kNoRcpt | kNoBody | kNoReplyHeader | kNoUnknown | kNoData;
// The stages whose macros this side asks for: the server's port and address at CONNECT (so the
// client's socket can be found), the SASL login at MAIL.
constexpr uint32_t kStageConnect = 0, kStageMail = 2;

uint32_t be32(std::string_view data, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, data.data() + at, sizeof v);
  return ntohl(v);
}

std::string putBE32(uint32_t v) {
  v = htonl(v);
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// The NUL-ended strings of data.
std::vector<std::string_view> cStrings(std::string_view data) {
  std::vector<std::string_view> out;
  while (!data.empty()) {
    size_t nul = data.find('\0');
    out.push_back(data.substr(0, nul));
    if (nul == std::string_view::npos) break;
    data.remove_prefix(nul + 1);
  }
  return out;
}

std::string_view macroName(std::string_view name) {
  if (name.size() > 2 && name.front() == '{' && name.back() == '}') {
    return name.substr(1, name.size() - 2);
  }
  return name;
}

int portOf(std::string_view text) {
  int p = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || p > 65535) return 0;
    p = p * 10 + (c - '0');
  }
  return p <= 65535 ? p : 0;
}

}  // namespace

void FromMilter::newMessage() {
  origin.Login.clear();
  origin.Sender.clear();
  from.clear();
}

std::vector<FromMilter::Reply> FromMilter::Handle(char command, std::string_view data) {
  auto cont = std::vector<Reply>{{'c', ""}};
  switch (command) {
    case 'O': {  // option negotiation
      if (data.size() < 12) break;
      uint32_t version = be32(data, 0);
      protocol = be32(data, 8) & kWanted;
      // An older MTA takes no list of macros: the server's port stays unknown, and so does the
      // login behind a loopback client.
      if (version < kMilterVersion) {
        return {{'O', std::string(data.substr(0, 4)) + putBE32(0) + putBE32(protocol)}};
      }
      std::string reply = putBE32(kMilterVersion) + putBE32(0) + putBE32(protocol) +
                          putBE32(kStageConnect) +
                          std::string("{daemon_port} {daemon_addr}\0", 28) + putBE32(kStageMail) +
                          std::string("{auth_authen}\0", 14);
      return {{'O', reply}};
    }
    case 'D': {  // macros for the command that follows
      std::vector<std::string_view> parts = cStrings(data.substr(data.empty() ? 0 : 1));
      for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        macros[std::string(macroName(parts[i]))] = std::string(parts[i + 1]);
      }
      return {};
    }
    case 'C': {  // connect: host name, family, port, address
      std::vector<std::string_view> host = cStrings(data);
      size_t at = host.empty() ? data.size() : host[0].size() + 1;
      origin = {};
      newMessage();
      if (at + 3 <= data.size() && (data[at] == '4' || data[at] == '6')) {
        origin.ClientPort = (static_cast<unsigned char>(data[at + 1]) << 8) |
                            static_cast<unsigned char>(data[at + 2]);
        std::vector<std::string_view> addr = cStrings(data.substr(at + 3));
        if (!addr.empty()) {
          std::string_view a = addr[0];
          if (a.starts_with("IPv6:")) a.remove_prefix(5);  // the form Sendmail gives
          origin.ClientAddress = std::string(a);
        }
      }
      if (auto it = macros.find("daemon_port"); it != macros.end()) {
        origin.ServerPort = portOf(it->second);
      }
      if (auto it = macros.find("daemon_addr"); it != macros.end()) {
        origin.ServerAddress = it->second;
      }
      return cont;
    }
    case 'M': {  // the envelope sender
      newMessage();
      std::vector<std::string_view> args = cStrings(data);
      std::string_view sender = args.empty() ? std::string_view() : args[0];
      if (sender.size() >= 2 && sender.front() == '<' && sender.back() == '>') {
        sender = sender.substr(1, sender.size() - 2);
      }
      origin.Sender = std::string(sender);
      if (auto it = macros.find("auth_authen"); it != macros.end()) origin.Login = it->second;
      macros.erase("auth_authen");
      return cont;
    }
    case 'L': {  // one header
      std::vector<std::string_view> h = cStrings(data);
      if (h.size() >= 2 && base::EqualFold(h[0], "From")) from.emplace_back(h[1]);
      if (protocol & kNoReplyHeader) return {};
      return cont;
    }
    case 'N': {  // the end of the headers: the decision
      std::string refusal = decide(origin, from);
      if (refusal.empty()) return {{'a', ""}};
      return {{'y', "550 5.7.1 " + refusal + std::string(1, '\0')}};
    }
    case 'A':  // the message is abandoned; the connection goes on
      newMessage();
      return {};
    case 'K':  // the connection is used again for another client
      origin = {};
      newMessage();
      macros.clear();
      return {};
    case 'Q':
      done = true;
      return {};
    case 'H':
    case 'R':
    case 'T':
    case 'U':
    case 'B':
    case 'E':
      return cont;
    default:
      break;
  }
  done = true;
  return {};
}

}  // namespace panel::mail
