#pragma once
// The value rules the interface-configuration writers share (netplan and ifupdown): an
// interface name and an IP address as their files may carry them, checked where they are
// written.

#include <arpa/inet.h>

#include <string>
#include <string_view>

namespace panel::netvalues {

// An interface name: 1 to 15 of letters, digits and ". : - @ _".
inline bool ValidIfaceName(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == ':' || c == '-' || c == '@' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// An IPv4 or IPv6 address without a prefix length.
inline bool ValidIP(std::string_view s) {
  unsigned char buf[16];
  std::string t(s);
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

}  // namespace panel::netvalues
