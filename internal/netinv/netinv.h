#pragma once
// The host's live interfaces and addresses, as the kernel reports them through `ip -json addr
// show`. Read-only: every call runs the tool afresh and keeps nothing.
//
//   for (const netinv::Addr& a : netinv::GlobalAddrs(netinv::Collect(), true)) use(a.Addr);

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::netinv {

// One live address of an interface.
struct Addr {
  std::string Iface;
  std::string Addr;
  int64_t PrefixLen = 0;
  std::string Family;  // "inet" or "inet6"
  std::string Scope;   // "global", "link", "host", ...
  std::string Label;

  bool IsV4() const { return Family == "inet"; }
  // "IPv6" for the kernel family "inet6", else "IPv4", as the pages name families.
  std::string FamilyWord() const { return Family == "inet6" ? "IPv6" : "IPv4"; }
  bool IsGlobal() const { return Scope == "global"; }
  // Addr, "/", PrefixLen.
  std::string CIDR() const { return Addr + "/" + std::to_string(PrefixLen); }
};

// One live interface.
struct Iface {
  std::string Name;
  int64_t Index = 0;
  int64_t MTU = 0;
  std::string State;  // the operational state as reported (UP, DOWN, UNKNOWN, ...)
  bool Up = false;    // the administrative UP flag
  std::string MAC;
  bool Loop = false;
  std::vector<Addr> Addrs;
};

// Decodes the JSON array of `ip -json addr show`, interfaces sorted by index. A decoding error
// is returned as the decoder gives it.
base::Result<std::vector<Iface>> Parse(std::string_view json);

// Runs `ip -json addr show` and parses it; empty when the tool fails or prints something else.
std::vector<Iface> Collect();

// The global-scope addresses of the non-loopback interfaces (IPv4 only with ipv4Only), IPv4
// first, each family in plain text order of the address.
std::vector<Addr> GlobalAddrs(const std::vector<Iface>& ifaces, bool ipv4Only);
// The address texts of GlobalAddrs, in its order.
std::vector<std::string> GlobalIPs(const std::vector<Iface>& ifaces, bool ipv4Only);

}  // namespace panel::netinv
