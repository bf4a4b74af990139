#pragma once
// The delegation check: which nameservers the public DNS delegates a domain to, found by
// walking referrals down from the root servers with non-recursive NS queries over UDP, without
// any resolver's cache.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::dns {

// The IPv4 addresses of the thirteen root servers.
const std::vector<std::string>& rootServers();

// How long one exchange waits for its server to answer.
inline constexpr std::chrono::milliseconds kReferralLimit{4000};
// How long a whole walk may take.
inline constexpr std::chrono::milliseconds kDelegationDeadline{10000};

// The nameserver host names the domain is delegated to (canonical, in the order of the final
// reply), walking from roots (rootServers() when empty), at most 16 referrals and no longer
// than deadline. A failure is also written to the operator log.
base::Result<std::vector<std::string>> DelegationNS(
    std::string_view domain, const std::vector<std::string>& roots = {},
    std::chrono::milliseconds deadline = kDelegationDeadline);

// Internal steps, exposed for tests.
std::vector<std::string> withPort53(const std::vector<std::string>& addrs);
struct Referral {
  std::vector<std::string> NS;    // target host names as in the reply (with trailing dots)
  std::string Owner;              // owner name of the last NS record
  std::vector<std::string> Glue;  // endpoints of "A" glue for those names
  int Rcode = 0;
};
// Asks the servers in order for the NS records of name, each for at most limit and all of them
// together for at most total; the first reply ends the query, whatever its response code. When
// every exchange failed, the last one's error.
base::Result<Referral> queryReferral(
    const std::vector<std::string>& endpoints, std::string_view name,
    std::chrono::milliseconds limit = kReferralLimit,
    std::chrono::milliseconds total = std::chrono::milliseconds::max());
// Endpoints for the IPv4 addresses of host names through the host's resolver; stops once more
// than three are collected.
std::vector<std::string> resolveHosts(const std::vector<std::string>& hosts);

}  // namespace panel::dns
