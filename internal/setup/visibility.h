#pragma once
// Whether the outside world sees this server yet: before Let's Encrypt is asked, the setup job
// checks through two public recursive resolvers that the host name resolves here (HTTP-01) or
// that the master domain is delegated to this server's nameservers (DNS-01), and waits a
// bounded time (120 s, a pass every 20 s) for DNS changes to propagate. The resolvers are a
// setting (an offline or split-horizon host names its own, or none); the clock and the queries
// are injectable, so that a test runs the waits at once or against its own name servers. A wait
// that ends unseen says why in words: what each resolver answered, or that none answered.
//
//   Visibility vis({.resolvers = cfg.Setup.PublicResolvers, .clock = &steady, ...});
//   if (auto seen = vis.waitHostnamePublic(host, log); !seen) skip(seen.why);

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/io.h"
#include "internal/dns/config.h"

namespace panel::setup {

inline constexpr std::chrono::seconds kVisibilityWait{120};
inline constexpr std::chrono::seconds kVisibilityPause{20};

// The time source of the waits.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleepFor(std::chrono::steady_clock::duration d) = 0;
};

// The steady clock, sleeping for real.
class SteadyClock : public Clock {
 public:
  time_point now() override;
  void sleepFor(std::chrono::steady_clock::duration d) override;
};

// The A records of name as the resolver answers on port 53 (one UDP query, recursion desired,
// 5 s); empty on any failure. The reply code is not looked at.
std::vector<std::string> resolveVia(const std::string& resolver, const std::string& name);
// The NS host names of name as the resolver answers (6 s in all); empty on any failure. The
// names come as they are, with their trailing dot.
std::vector<std::string> resolveNSVia(const std::string& resolver, const std::string& name);

// Our nameserver names (lower case, no trailing dot) and our addresses.
struct nsSet {
  std::set<std::string> names;
  std::set<std::string> addrs;
};

using Lookup = std::function<std::vector<std::string>(const std::string& name)>;

// Whether the NS host is ours: named as one of ours, or resolving (through lookup) to one of
// our addresses.
bool nsIsOurs(std::string_view host, const nsSet& ours, const Lookup& lookup);

struct VisibilityDeps {
  std::vector<std::string> resolvers;  // asked in this order
  Clock* clock = nullptr;
  // The panel's configured nameservers.
  std::function<std::vector<dns::Nameserver>()> nameservers;
  // Every detected IPv4 and IPv6 address of the server.
  std::function<std::vector<std::string>()> serverAddrs;
  // The queries; empty: resolveVia and resolveNSVia.
  std::function<std::vector<std::string>(const std::string&, const std::string&)> resolveA;
  std::function<std::vector<std::string>(const std::string&, const std::string&)> resolveNS;
};

// The end of a wait: seen, or why not.
struct Visible {
  bool ok = false;
  std::string why;  // when not ok
  explicit operator bool() const { return ok; }
};

class Visibility {
 public:
  explicit Visibility(VisibilityDeps deps);

  // Seen once a public resolver answers the host name with one of our addresses, within the
  // wait; not at once for an empty name or when no resolver is set.
  Visible waitHostnamePublic(std::string_view hostname, base::Writer& log);
  // Seen once a public resolver shows an NS host of the domain that is ours, within the wait;
  // not at once for an empty domain, when no resolver is set or when we know neither names nor
  // addresses.
  Visible waitZoneDelegated(std::string_view domain, base::Writer& log);

  nsSet ourNSSet() const;
  // The first of our NS hosts a resolver shows for the domain (no trailing dot), with that
  // resolver.
  struct Seen {
    std::string host;
    std::string resolver;
  };
  std::optional<Seen> delegationSeen(const std::string& domain, const nsSet& ours) const;

 private:
  // Runs pass until it succeeds or the next pass would start at or after the deadline, writing
  // the waiting line between passes.
  bool poll(const std::function<bool()>& pass, std::string_view waiting, base::Writer& log);

  VisibilityDeps deps;
};

}  // namespace panel::setup
