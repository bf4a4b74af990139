/*
 * Chooses IP addresses for mail by trying sources in order of preference and taking the first that
 * yields one. The functions hold no state: they work from the configuration, the domain record and
 * the lists or callbacks the caller passes in, and an empty result means no source had an address.
 */
#include "internal/mail/mailip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/mail/maildns.h"
#include "internal/netcfg/bind.h"

namespace panel::mail {
namespace {

bool isIPv4(std::string_view s) {
  in_addr a{};
  // inet_pton needs a NUL-terminated string, which a string_view need not be, hence the copy.
  return ::inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

// The local IPv4 address of a UDP socket connected to port 53 of peer; "" when none.
std::string udpSource(const std::string& peer) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string out;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  // Connecting a UDP socket sends no packet; it makes the kernel pick a route and with it the
  // source address that getsockname then reads. A peer that is not dotted IPv4 skips this and
  // still reaches the close below.
  if (::inet_pton(AF_INET, peer.c_str(), &to.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char buf[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_addr.s_addr != 0 && ::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf))
      out = buf;
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string mailIPForDomain(const config::Config& cfg, const std::vector<std::string>& hostIPs,
                            const model::MailDomain& md,
                            const std::function<std::string(const std::string&)>& ownerDefault) {
  if (std::string bound = netcfg::resolveBind(cfg.Network.MailBind, cfg, hostIPs); !bound.empty())
    return bound;
  // An empty answer from ownerDefault is returned as it is; main_ip steps in only when no callback
  // was given.
  return ownerDefault ? ownerDefault(md.Owner) : std::string(base::TrimSpace(cfg.Panel.MainIP));
}

std::string mailSendIP(const config::Config& cfg, const SendIPProbe& probe) {
  if (std::string src = udpSource(probe.publicResolver); !src.empty()) return src;
  if (probe.lookup) {
    std::string host = serverMailHost(cfg);
    if (!host.empty())
      for (const std::string& a : probe.lookup(host))
        if (isIPv4(a)) return a;
  }
  if (probe.hostIPs) {
    std::vector<std::string> ips = probe.hostIPs();
    // Sorting makes the pick independent of the callback's order. It is byte order, not numeric:
    // an address starting with 10 comes before one starting with 9.
    std::sort(ips.begin(), ips.end());
    for (const std::string& a : ips)
      if (isIPv4(a)) return a;
  }
  return "";
}

std::vector<std::string> spfIPs(const config::Config& cfg, const model::MailDomain& md,
                                const std::vector<std::string>& ip4s,
                                const std::vector<std::string>& ip6s) {
  if (md.SPFAllIPs) {
    std::vector<std::string> out = ip4s;
    std::sort(out.begin(), out.end());
    // IPv6 is sorted apart and appended, so the IPv4 addresses stay in front.
    if (cfg.Network.IPv6Enabled) {
      std::vector<std::string> six = ip6s;
      std::sort(six.begin(), six.end());
      out.insert(out.end(), six.begin(), six.end());
    }
    return out;
  }
  std::string main(base::TrimSpace(cfg.Panel.MainIP));
  if (main.empty()) return {};
  return {main};
}

}  // namespace panel::mail
