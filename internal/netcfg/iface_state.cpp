#include "internal/netcfg/iface_state.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "internal/netinv/netinv.h"

namespace panel::netcfg {
namespace {

bool hasAddr(const std::vector<std::string>& live, const std::string& want) {
  bool withPrefix = want.find('/') != std::string::npos;
  return std::any_of(live.begin(), live.end(), [&](const std::string& a) {
    return withPrefix ? a == want : a.substr(0, a.find('/')) == want;
  });
}

// Whether the kernel gives the address global scope, and so whether liveIface can see it: not
// to IPv4 loopback or IPv6 link-local addresses.
bool globalScope(const std::string& addr) {
  std::string ip = addr.substr(0, addr.find('/'));
  unsigned char b[16];
  if (::inet_pton(AF_INET, ip.c_str(), b) == 1) return b[0] != 127;
  if (::inet_pton(AF_INET6, ip.c_str(), b) == 1) return !(b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
  return true;
}

// Names and addresses reach the script only after validIface and the address rules, which
// leave no shell syntax in them; quoting keeps it that way should either rule widen.
std::string shq(const std::string& s) { return "'" + s + "'"; }

}  // namespace

namespace {

// The entry of name in the output of an `ip -json` listing, none when there is none.
std::optional<netinv::Iface> listed(const Query& query, const std::string& name,
                                    const std::vector<std::string>& args) {
  auto json = query("ip", args);
  if (!json) return std::nullopt;
  auto ifaces = netinv::Parse(*json);
  if (!ifaces) return std::nullopt;
  for (const netinv::Iface& f : *ifaces)
    if (f.Name == name) return f;
  return std::nullopt;
}

}  // namespace

LiveIface liveIface(const Query& query, const std::string& name) {
  LiveIface out;
  out.Name = name;
  std::optional<netinv::Iface> link = listed(query, name, {"-json", "link", "show", "dev", name});
  if (!link) return out;
  out.Exists = true;
  out.Up = link->Up;
  // The address filter drops the interface from the listing when no address passes it, and
  // leaves an empty entry in place of every address it drops otherwise.
  std::optional<netinv::Iface> addrs =
      listed(query, name, {"-json", "addr", "show", "dev", name, "scope", "global", "permanent"});
  if (addrs)
    for (const netinv::Addr& a : addrs->Addrs)
      if (!a.Addr.empty()) out.Addresses.push_back(a.CIDR());
  return out;
}

std::string stateGap(const LiveIface& got, bool wantUp, const std::vector<std::string>& wantAddrs) {
  if (!got.Exists) return fmt::format("{} does not exist", got.Name);
  if (wantUp && !got.Up) return fmt::format("{} is down", got.Name);
  for (const std::string& a : wantAddrs)
    if (globalScope(a) && !hasAddr(got.Addresses, a))
      return fmt::format("{} does not have {}", got.Name, a);
  return "";
}

std::string shellStateCheck(const std::string& name, const std::vector<std::string>& addrs) {
  std::string out =
      fmt::format("ip link show dev {0} up | grep -q . || {{ echo {1} >&2; exit 1; }}\n", shq(name),
                  shq(name + " is down"));
  for (const std::string& a : addrs) {
    std::string match = a.find('/') == std::string::npos ? " " + a + "/" : " " + a + " ";
    out += fmt::format(
        "ip -o addr show dev {0} scope global permanent | grep -qF -- {1} || "
        "{{ echo {2} >&2; exit 1; }}\n",
        shq(name), shq(match), shq(name + " does not have " + a));
  }
  return out;
}

}  // namespace panel::netcfg
