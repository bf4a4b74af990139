/*
 * Finds the nameservers a domain is delegated to by following referrals down from the root
 * servers, and tells whether one of them is a system nameserver. CheckDelegation calls
 * DelegationNS, which loops over hops: queryReferral puts one NS query to the current servers in
 * turn, awaitReply turns a reply into a Referral, and its glue, or else the resolved nameserver
 * names, gives the servers for the next hop. The walk ends when a referral's owner is the domain
 * itself. Failures travel back as error results.
 */
#include "internal/dns/delegation.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/log.h"
#include "internal/base/netaddr.h"
#include "internal/base/strings.h"
#include "internal/dns/manager.h"
#include "internal/dns/zone.h"

// Last: ldns defines names (false, true) that break the standard headers included after it.
#include <ldns/ldns.h>

namespace panel::dns {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string rdfText(const ldns_rdf* rdf) {
  // ldns allocates the string and the caller must free it; free also accepts the null of a failed
  // conversion, which becomes an empty text here.
  char* s = ldns_rdf2str(rdf);
  std::string out = s ? s : "";
  free(s);
  return out;
}

// Parses "a.b.c.d:53" or "[v6]:53" into a socket address.
std::optional<base::SockAddr> parseEndpoint(const std::string& ep) {
  std::string host, port;
  // Brackets keep the colons of an IPv6 address apart from the one before the port:
  // "[2001:db8::1]:53" gives host 2001:db8::1 and port 53.
  if (!ep.empty() && ep[0] == '[') {
    size_t close = ep.find(']');
    if (close == std::string::npos || close + 1 >= ep.size() || ep[close + 1] != ':')
      return std::nullopt;
    host = ep.substr(1, close - 1);
    port = ep.substr(close + 2);
  } else {
    size_t colon = ep.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = ep.substr(0, colon);
    port = ep.substr(colon + 1);
  }
  int p = std::atoi(port.c_str());
  if (p <= 0) return std::nullopt;
  return base::SockAddrOf(host, p);
}

// Sends the query to one server; the failure says why in words.
base::Result<int> ask(const std::string& endpoint, const std::string& query) {
  auto addr = parseEndpoint(endpoint);
  if (!addr) return base::Err("bad server address {}", endpoint);
  // On success the caller owns this descriptor and must close it. Non-blocking mode keeps recv
  // from hanging when poll reported data that the kernel then discards.
  int fd = ::socket(addr->Family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Err(base::ErrnoError("socket"));
  // Connecting a UDP socket makes the kernel deliver only datagrams from this server and report
  // ICMP errors on later calls, which awaitReply relies on to fail early.
  if (::connect(fd, addr->Ptr(), addr->Len) != 0 || ::send(fd, query.data(), query.size(), 0) < 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Err(base::ErrnoError("send to " + endpoint, err));
  }
  return fd;
}

// Appends the NS targets of one section to ref; a null list adds nothing. Owner is overwritten by
// each NS record, so it ends up as the owner of the last one.
void collectNS(const ldns_rr_list* list, Referral& ref) {
  for (size_t i = 0; list && i < ldns_rr_list_rr_count(list); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(list, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_NS || ldns_rr_rd_count(rr) < 1) continue;
    ref.NS.push_back(rdfText(ldns_rr_rdf(rr, 0)));
    ref.Owner = rdfText(ldns_rr_owner(rr));
  }
}

// Waits until serverEnd for the reply to the query id on fd, one server's exchange: a
// datagram that is not that reply (stray or forged) is passed over.
base::Result<Referral> awaitReply(const std::string& endpoint, int fd, uint16_t id,
                                  std::chrono::steady_clock::time_point serverEnd) {
  char buf[65535];
  for (;;) {
    // Rounded up: a truncated wait would give up to a millisecond before the limit.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(serverEnd - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return base::Err("no answer from {} (outbound DNS, UDP port 53, may be blocked or dropped)",
                       endpoint);
    }
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Err(base::ErrnoError("poll"));
    // A timeout goes back to the top, where the remaining time decides whether to give up.
    if (r == 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // An ICMP refusal: nobody serves DNS there.
    if (n < 0) return base::Err(base::ErrnoError("read from " + endpoint));
    // A DNS header is 12 bytes and starts with the id, high byte first: bytes 0x12 0x34 make
    // 0x1234. The length test comes first so that the id is read only from received bytes.
    if (n < 12 ||
        ((static_cast<unsigned char>(buf[0]) << 8) | static_cast<unsigned char>(buf[1])) != id)
      continue;
    ldns_pkt* p = nullptr;
    if (ldns_wire2pkt(&p, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n)) !=
        LDNS_STATUS_OK) {
      // This ends the exchange with this server only; queryReferral goes on to the next one.
      return base::Err("unreadable reply from {}", endpoint);
    }
    Referral ref;
    ref.Rcode = ldns_pkt_get_rcode(p);
    collectNS(ldns_pkt_authority(p), ref);
    // A referral carries its NS records in the authority section; a server that holds the queried
    // zone itself puts them in the answer section instead.
    if (ref.NS.empty()) collectNS(ldns_pkt_answer(p), ref);
    std::set<std::string> hosts;
    for (const auto& h : ref.NS) hosts.insert(lower(h));
    const ldns_rr_list* add = ldns_pkt_additional(p);
    for (size_t i = 0; add && i < ldns_rr_list_rr_count(add); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(add, i);
      if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A || ldns_rr_rd_count(rr) < 1) continue;
      // Only IPv4 addresses belonging to a listed nameserver become next-hop servers. Host names
      // compare without regard to case, as DNS names do.
      if (!hosts.count(lower(rdfText(ldns_rr_owner(rr))))) continue;
      ref.Glue.push_back(rdfText(ldns_rr_rdf(rr, 0)) + ":53");
    }
    ldns_pkt_free(p);
    return ref;
  }
}

}  // namespace

const std::vector<std::string>& rootServers() {
  static const std::vector<std::string> roots = {
      "198.41.0.4",   "199.9.14.201", "192.33.4.12",   "199.7.91.13",   "192.203.230.10",
      "192.5.5.241",  "192.112.36.4", "198.97.190.53", "192.36.148.17", "192.58.128.30",
      "193.0.14.129", "199.7.83.42",  "202.12.27.33"};
  return roots;
}

std::vector<std::string> withPort53(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    out.push_back(a.find(':') != std::string::npos ? "[" + a + "]:53" : a + ":53");
  }
  return out;
}

base::Result<Referral> queryReferral(const std::vector<std::string>& endpoints,
                                     std::string_view name, std::chrono::milliseconds limit,
                                     std::chrono::milliseconds total) {
  ldns_rdf* qname = ldns_dname_new_frm_str(std::string(name).c_str());
  if (qname == nullptr) return base::Err("invalid domain name {}", name);
  // The packet takes over qname, so ldns_pkt_free below releases both.
  ldns_pkt* q = ldns_pkt_query_new(qname, LDNS_RR_TYPE_NS, LDNS_RR_CLASS_IN, 0);
  std::string rnd = base::RandomBytes(2);
  uint16_t id = static_cast<uint16_t>((static_cast<unsigned char>(rnd[0]) << 8) |
                                      static_cast<unsigned char>(rnd[1]));
  ldns_pkt_set_id(q, id);
  // Without recursion desired, a server replies with what it knows itself, which is the referral
  // the walk needs.
  ldns_pkt_set_rd(q, false);
  uint8_t* wire = nullptr;
  size_t wireLen = 0;
  ldns_status st = ldns_pkt2wire(&wire, q, &wireLen);
  ldns_pkt_free(q);
  if (st != LDNS_STATUS_OK) return base::Err("build query: {}", ldns_get_errorstr_by_id(st));
  // Copied so that the buffer ldns allocated can be freed before the network exchange, whatever
  // way the function returns.
  std::string query(reinterpret_cast<char*>(wire), wireLen);
  free(wire);

  if (endpoints.empty()) return base::Err("no response from 0 nameservers");
  // The servers are asked one after another, each until it answers or its limit passes: the
  // first server's answer is the referral even when a later one would have been quicker, and
  // a hop normally costs one exchange. All of them end by total, or by what their own limits
  // add up to when total is no bound.
  auto end = std::chrono::steady_clock::now() +
             std::min(total, limit * static_cast<int64_t>(endpoints.size()));
  // Holds the most recent server's failure, so the caller learns a concrete reason when no server
  // gives a usable reply.
  base::Error last("no response from the nameservers");
  for (const auto& ep : endpoints) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    // With a limit of 2 s and 1 s left of the total, this server gets 1 s.
    auto serverEnd = std::min(end, now + limit);
    auto fd = ask(ep, query);
    if (!fd) {
      last = fd.error();
      continue;
    }
    auto reply = awaitReply(ep, *fd, id, serverEnd);
    ::close(*fd);
    if (reply) return std::move(*reply);
    last = reply.error();
  }
  return base::Err(last);
}

// Gives IPv4 endpoints for nameserver names, without duplicates and in the order found. Names that
// do not resolve are skipped, so an empty result means that none gave an IPv4 address.
std::vector<std::string> resolveHosts(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    std::string host = h;
    if (!host.empty() && host.back() == '.') host.pop_back();
    auto addrs = base::ResolveHost(host);
    if (!addrs) continue;
    for (const std::string& a : *addrs) {
      if (a.find(':') != std::string::npos) continue;  // the walk asks over IPv4
      std::string ep = a + ":53";
      if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(ep);
    }
    // Four endpoints are enough for a hop; stopping here saves further lookups.
    if (out.size() > 3) break;
  }
  return out;
}

base::Result<std::vector<std::string>> DelegationNS(std::string_view domain,
                                                    const std::vector<std::string>& roots,
                                                    std::chrono::milliseconds deadline) {
  std::string name = lower(std::string(base::TrimSpace(domain)));
  // ldns prints owner names with a trailing dot, so the name needs one for the comparison with
  // ref.Owner.
  if (name.empty() || name.back() != '.') name += '.';
  std::vector<std::string> servers = withPort53(roots.empty() ? rootServers() : roots);
  std::set<std::string> visited;
  auto end = std::chrono::steady_clock::now() + deadline;
  // For example.com the roots refer to the com. servers, which in turn return NS records owned by
  // example.com., and the loop returns those. Each hop replaces servers with those of the zone
  // just named.
  for (int hop = 0;; ++hop) {
    if (hop > 15) return base::Err("delegation lookup too deep for {}", name);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      base::Logf("dns: delegation check of {} gave up after {} ms, {} referral(s) deep", name,
                 deadline.count(), hop);
      return base::Err("the delegation check of {} took longer than {} s and was given up", name,
                       deadline.count() / 1000);
    }
    // The time left becomes the total for this hop, so slow early hops shorten later ones.
    auto asked = queryReferral(servers, name, kReferralLimit, left);
    if (!asked) {
      // Said in words in the operator log: a host whose outbound DNS is dropped shows here.
      base::Logf("dns: delegation check of {}: {} ({} referral(s) deep)", name,
                 asked.error().message(), hop);
      return base::Err(asked.error());
    }
    Referral ref = std::move(*asked);
    if (ref.NS.empty()) {
      return base::Err("no delegation found for {} (not delegated yet?)",
                       name.substr(0, name.size() - 1));
    }
    if (lower(ref.Owner) == name) {
      std::vector<std::string> out;
      for (const auto& h : ref.NS) out.push_back(canon(h));
      return out;
    }
    // Meeting the same owner again means the walk makes no progress; the hop limit above ends
    // chains whose owners keep changing.
    if (visited.count(ref.Owner)) return base::Err("delegation loop at {}", ref.Owner);
    visited.insert(ref.Owner);
    // Glue saves a resolver lookup; it is absent when the nameservers' addresses are not supplied
    // with the referral.
    servers = !ref.Glue.empty() ? ref.Glue : resolveHosts(ref.NS);
    if (servers.empty()) {
      std::string owner = ref.Owner;
      if (!owner.empty() && owner.back() == '.') owner.pop_back();
      return base::Err("cannot resolve nameservers for {}", owner);
    }
  }
}

base::Result<Manager::Delegation> Manager::CheckDelegation(
    std::string_view zone, const std::vector<std::string>& roots) const {
  auto ns = TRY(DelegationNS(zone, roots));
  std::set<std::string> system;
  // Both sides go through canon, here and in DelegationNS, so that spelling differences do not
  // hide a match.
  for (const auto& n : Config().Nameservers) system.insert(canon(n.Hostname));
  Delegation d{.NS = ns};
  // One shared nameserver is enough: a domain delegated to ours and to a foreign one still counts
  // as ToUs. With no system nameservers configured it is false.
  d.ToUs = std::any_of(ns.begin(), ns.end(), [&](const std::string& h) { return system.count(h); });
  return d;
}

}  // namespace panel::dns
