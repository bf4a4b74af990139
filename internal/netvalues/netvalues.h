#pragma once
// The value rules the interface-configuration writers share (netplan and ifupdown): an
// interface name, an IP address and a word as their files may carry them, and the walk over an
// interface record that checks each value it carries into the file, where it is written.
//
//   if (auto ok = netvalues::CheckRecord(iface, validCIDR); !ok) return ok;

#include <arpa/inet.h>

#include <cctype>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/go_format.h"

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

// A word of 1 to max letters, digits and ". - _" (a search domain, a bond mode).
inline bool ValidWord(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
      return false;
  return true;
}

// The values of an interface record (netplan's or ifupdown's Iface) that its writer carries into
// the file: the name, the addresses in the writer's own form (validAddress), the gateways, DNS
// servers and search domains, the bond and bridge members, the bond mode and the VLAN link.
// The first value that breaks its rule is the error.
template <class Record, class AddressCheck>
base::Result<void> CheckRecord(const Record& f, AddressCheck validAddress) {
  if (!ValidIfaceName(f.Name)) return base::Err("invalid interface {}", base::Quote(f.Name));
  for (const std::string& a : f.Addresses)
    if (!validAddress(a)) return base::Err("invalid address {}", base::Quote(a));
  for (const std::string* g : {&f.Gateway4, &f.Gateway6})
    if (!g->empty() && !ValidIP(*g)) return base::Err("invalid gateway {}", base::Quote(*g));
  for (const std::string& d : f.DNS)
    if (!ValidIP(d)) return base::Err("invalid DNS server {}", base::Quote(d));
  for (const std::string& s : f.Search)
    if (!ValidWord(s, 253)) return base::Err("invalid search domain {}", base::Quote(s));
  for (const auto* list : {&f.Bond.Members, &f.Bridge.Members})
    for (const std::string& m : *list)
      if (!ValidIfaceName(m)) return base::Err("invalid member interface {}", base::Quote(m));
  // No bond mode the kernel knows comes near 32 characters.
  if (!f.Bond.Mode.empty() && !ValidWord(f.Bond.Mode, 32))
    return base::Err("invalid bond mode {}", base::Quote(f.Bond.Mode));
  if (!f.VLANLink.empty() && !ValidIfaceName(f.VLANLink))
    return base::Err("invalid VLAN link {}", base::Quote(f.VLANLink));
  return {};
}

}  // namespace panel::netvalues
