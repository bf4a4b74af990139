/*
 * Decides whether addresses, paths, password hashes, networks and smarthosts are fit to be written
 * into mail configuration. Each check accepts a fixed set of characters and shapes and refuses the
 * rest. EximSmarthost also rewrites what it accepts into Exim's list form. Numbers and IP
 * addresses are parsed rather than matched by pattern, and host names are left to ValidHostName.
 */
#include "internal/mail/checks.h"

#include <arpa/inet.h>

#include <charconv>

#include "internal/mail/manager.h"

namespace panel::mail {
namespace {

// Compares ASCII ranges directly, so the locale has no influence and bytes above 127 are refused.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  int port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  // The end check refuses trailing text such as "25x". from_chars accepts a minus sign, so "-1"
  // parses and is refused by the range.
  return ec == std::errc() && end == s.data() + s.size() && port >= 1 && port <= 65535;
}

bool ipv4(std::string_view s) {
  in_addr a{};
  // The longest dotted address has 15 characters. The copy supplies the terminating null that
  // inet_pton needs and a string_view may lack.
  return s.size() < 16 && ::inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool ipv6(std::string_view s) {
  in6_addr a{};
  return s.size() < 46 && ::inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

}  // namespace

bool PlainAddress(std::string_view address) {
  // The split is at the last "@", so in "a@b@host" the local part is "a@b", which the character
  // check refuses. The position also equals the length of the local part, hence the limit of 64.
  size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at > 64) return false;
  std::string_view local = address.substr(0, at);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : local) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != '+' && c != '=' && c != '-') return false;
  }
  return ValidHostName(address.substr(at + 1));
}

bool SafePath(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.size() > 1024) return false;
  for (char c : path) {
    if (!isAlnum(c) && c != '/' && c != '.' && c != '_' && c != '-' && c != '+' && c != '@' &&
        c != '=') {
      return false;
    }
  }
  // Whole components are compared, so "/home/../x" is refused while "/home/..x" passes. The search
  // starts after the leading slash.
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

bool SafePassHash(std::string_view hash) {
  size_t close = hash.find('}');
  // A closing brace at position 1 would mean an empty scheme, "{}". In "{CRYPT}$6$salt$hash" it is
  // at 6 and the scheme is the five characters between.
  if (hash.size() < 3 || hash.front() != '{' || close == std::string_view::npos || close < 2) {
    return false;
  }
  for (char c : hash.substr(1, close - 1)) {
    if (!isAlnum(c) && c != '-' && c != '.') return false;
  }
  for (char c : hash.substr(close + 1)) {
    if (!isAlnum(c) && c != '.' && c != '/' && c != '$' && c != '=' && c != '+' && c != '-') {
      return false;
    }
  }
  return true;
}

bool ValidNet(std::string_view net) {
  size_t slash = net.find('/');
  std::string_view addr = net.substr(0, slash);
  bool v4 = ipv4(addr);
  if (!v4 && !ipv6(addr)) return false;
  if (slash == std::string_view::npos) return true;
  std::string_view len = net.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || end != len.data() + len.size() || len.empty() || len.size() > 3) {
    return false;
  }
  // The limit depends on the family: /33 is refused after an IPv4 address but accepted after an
  // IPv6 one.
  return bits >= 0 && bits <= (v4 ? 32 : 128);
}

std::optional<std::string> EximSmarthost(std::string_view smarthost) {
  std::string_view host = smarthost, port;
  if (!smarthost.empty() && smarthost.front() == '[') {
    size_t close = smarthost.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = smarthost.substr(1, close - 1);
    std::string_view rest = smarthost.substr(close + 1);
    if (!ipv6(host)) return std::nullopt;
    if (!rest.empty()) {
      if (rest.front() != ':' || !parsePort(rest.substr(1))) return std::nullopt;
      port = rest.substr(1);
    }
    // Exim reads the colons of an IPv6 address in a host list as separators unless doubled.
    std::string out;
    // "[2001:db8::1]:587" becomes "2001::db8::::1::587".
    for (char c : host) out += c == ':' ? std::string("::") : std::string(1, c);
    return port.empty() ? out : out + "::" + std::string(port);
  }
  // Without brackets the first colon starts the port, so a bare "2001:db8::1" is refused because
  // "db8::1" is no port.
  size_t colon = smarthost.find(':');
  if (colon != std::string_view::npos) {
    host = smarthost.substr(0, colon);
    port = smarthost.substr(colon + 1);
    if (!parsePort(port)) return std::nullopt;
  }
  if (!ipv4(host) && !ValidHostName(host)) return std::nullopt;
  std::string out(host);
  if (!port.empty()) out += "::" + std::string(port);
  return out;
}

}  // namespace panel::mail
