#pragma once
// DNS-01 challenge records: the deepest managed zone of a name, and the TXT records acme.sh's
// hook asks the panel to add and remove through the DNS callback. The callback may write only
// "_acme-challenge" TXT records, and only of names an issue that runs now asked for (in a zone
// of the issuer's account) or while a renewal sweep runs: a leaked or guessed token can then
// not be used to write other records, nor any at a quiet time.
//
//   auto lease = challenges.allowIssue({"shop.example.com", "*.shop.example.com"}, "alice");
//   TRY(client.IssueDNS(domains, email, staging, cb, log));   // the hook calls back meanwhile
//   // the callback, for each request:
//   auto r = certs::applyChallenge(dns, challenges, op, fqdn, value);

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dns/manager.h"

namespace panel::certs {

// The deepest managed zone that holds name, and name relative to it ("@" for the apex). The
// single last label is never taken for a zone.
struct ACMEZone {
  std::string Zone;
  std::string Rel;
  bool Found = false;
};
ACMEZone findACMEZone(const dns::Manager& dns, std::string_view name);

// Whether two TXT contents are equal once one pair of leading and trailing double quotes is
// removed from each.
bool txtEqual(std::string_view a, std::string_view b);

// The names the DNS callback may write now.
class Challenges {
 public:
  // Holds a permission while it lives.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : owner(o.owner), id(o.id) { o.owner = nullptr; }
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

   private:
    friend class Challenges;
    Lease(Challenges* c, int id) : owner(c), id(id) {}
    Challenges* owner = nullptr;
    int id = 0;
  };

  // An issue for domains (a wildcard stands for its base name) by account owner; an empty
  // owner is the administrator, whose issues may use any managed zone.
  Lease allowIssue(const std::vector<std::string>& domains, std::string owner);
  // A renewal sweep: any challenge name in a managed zone.
  Lease allowSweep();
  // Whether fqdn (canonical, without the trailing dot) in zone may be written now.
  bool allowed(std::string_view fqdn, const dns::Zone& zone) const;

 private:
  struct Entry {
    std::vector<std::string> Names;  // canonical, the wildcard's "*." removed
    std::string Owner;
    bool Sweep = false;
  };
  void release(int id);
  mutable std::mutex mu;
  std::map<int, Entry> entries;
  int next = 1;
};

// What a callback did.
struct ChallengeResult {
  enum Code { OK, Forbidden, NoZone, BadValue, Failed };
  Code code = OK;
  std::string text;
};

// The DNS callback's work: op "add" adds the TXT record (name relative to the deepest managed
// zone, TTL 60, the trimmed value) unless it is there; any other op only removes it. Other
// values under the name stay. Names that are not "_acme-challenge." + an allowed name are
// refused before any zone is read.
ChallengeResult applyChallenge(dns::Manager& dns, const Challenges& allow, std::string_view op,
                               std::string_view fqdn, std::string_view value);

}  // namespace panel::certs
