#pragma once
// The addresses of the mail service: the address a domain's mail records point at (the
// address [network] mail_bind stands for first, see netcfg/bind.h), the address the server
// sends mail from, and the addresses its SPF record authorises.
//
//   std::string ip = mail::mailIPForDomain(cfg, hostIPs, md, ownerDefault);

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/mail.h"

namespace panel::config {
struct Config;
}

namespace panel::mail {

// The mail binding's address, else ownerDefault(md.Owner); may be empty.
std::string mailIPForDomain(const config::Config& cfg, const std::vector<std::string>& hostIPs,
                            const model::MailDomain& md,
                            const std::function<std::string(const std::string&)>& ownerDefault);

struct SendIPProbe {
  std::string publicResolver = "9.9.9.9";  // the source-address probe's peer (nothing is sent)
  // The addresses of a host name with the host's resolver.
  std::function<std::vector<std::string>(const std::string&)> lookup;
  std::function<std::vector<std::string>()> hostIPs;
};
// The IPv4 address mail leaves from: the source of a UDP socket connected to the public
// resolver, else the first IPv4 answer for the mail host name, else the first host address.
std::string mailSendIP(const config::Config& cfg, const SendIPProbe& probe);

// The addresses an SPF record authorises: every host address (IPv6 too when [network]
// ipv6_enabled) with spf_all_ips, else [panel] main_ip alone.
std::vector<std::string> spfIPs(const config::Config& cfg, const model::MailDomain& md,
                                const std::vector<std::string>& ip4s,
                                const std::vector<std::string>& ip6s);

}  // namespace panel::mail
