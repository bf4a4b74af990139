#pragma once
// What uses one of the server's addresses: the sites answering on it, the DNS address records
// pointing at it, and whether it is the Main IP. The interface list warns with it before an
// edit drops an address, and the remap queue names it.
//
//   netcfg::IPBind b{.Sites = 2, .Records = 1, .Main = true};
//   b.Hint();  // "Main IP · 2 sites · 1 DNS record"

#include <cstdint>
#include <string>
#include <string_view>

namespace panel::netcfg {

struct IPBind {
  int64_t Sites = 0;    // sites whose effective IP is the address
  int64_t Records = 0;  // A and AAAA records of master zones holding it
  bool Main = false;

  bool Any() const { return Sites > 0 || Records > 0 || Main; }
  // Up to "Main IP", "%d site(s)" and "%d DNS record(s)", joined with " · "; empty when
  // nothing uses the address.
  std::string Hint() const;
};

// The bare address of "addr" or "addr/prefix" in canonical form (an IPv4-mapped IPv6 address
// as IPv4); empty when the text is neither.
std::string plainIP(std::string_view text);

}  // namespace panel::netcfg
