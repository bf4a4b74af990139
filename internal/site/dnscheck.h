#pragma once
// Whether a site's host name is served by DNS on this server, and keeping its address records
// in step with the site. A new site of an account user must pass EnsureSiteDomain, which may
// create the owner's zone on the spot; administrators' sites and every save only take the zone
// test of AutoSiteDNS. SyncSiteDNS writes (or removes) the "A" records of the site's names in
// the owner's zones, and SiteDNSWarn is the editor's resolution warning. The DNS subsystem is
// reached through SiteDNS, whose real form is the adapter over dns::Manager (site_dns.h).
//
//   site::DomainChecks checks(dnsAdapter, planOf, defaultAddr);
//   TRY(checks.EnsureSiteDomain(s, jobLog));        // sets s.DNS
//   checks.SyncSiteDNS(s, /*remove=*/false, jobLog); // outcome as a log line

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/model/account.h"
#include "internal/model/site.h"

namespace panel::site {

class Manager;

// What the site checks ask of the DNS subsystem.
class SiteDNS {
 public:
  struct ZoneInfo {
    std::string Name;
    std::string Owner;
    std::string Type;  // "master" or "slave"
  };
  struct Sync {
    std::vector<std::string> Changed;  // zones written
    base::Result<void> Err;
  };

  virtual ~SiteDNS() = default;
  // Whether a DNS engine is installed.
  virtual bool Installed() = 0;
  // The managed zone that is the name or its closest parent.
  virtual std::optional<ZoneInfo> Covering(std::string_view name) = 0;
  // The zones one owner owns, sorted by name.
  virtual std::vector<ZoneInfo> ZonesOf(std::string_view owner) = 0;
  // Every zone of the server, sorted by name.
  virtual std::vector<ZoneInfo> AllZones() = 0;
  // The registrable domain of a name (public suffix plus one label).
  virtual std::string Registrable(std::string_view name) = 0;
  // Whether the public delegation of name lists one of the system nameservers.
  virtual base::Result<bool> DelegatedHere(std::string_view name) = 0;
  // The host names of the configured system nameservers.
  virtual std::vector<std::string> SystemNSHosts() = 0;
  // The zone name rules with the administrator's blocklist.
  virtual base::Result<void> ZoneNameRules(std::string_view name) = 0;
  virtual base::Result<void> CreateMasterZone(std::string_view name, std::string_view owner) = 0;
  // The first name that already has an "A" record other than address in one of the owner's
  // zones, with that record's address; two empty texts when none has.
  virtual std::pair<std::string, std::string> HostConflict(std::string_view owner,
                                                           const std::vector<std::string>& names,
                                                           std::string_view address) = 0;
  virtual Sync SyncHosts(std::string_view owner, const std::vector<std::string>& names,
                         std::string_view address, bool remove) = 0;
};

// The host's name resolution, replaceable in tests.
struct Resolver {
  // The addresses of a name, in the resolver's order; an error when none resolve. A zero
  // deadline waits as long as the system resolver does.
  std::function<base::Result<std::vector<std::string>>(const std::string& name,
                                                       std::chrono::milliseconds deadline)>
      Lookup;
  // The host's own IPv4 addresses, sorted.
  std::function<std::vector<std::string>()> HostIPs;

  // getaddrinfo on a task of its own, given up on at the deadline; system::ServerIPs.
  static Resolver System();
};

// The site's check name: the domain trimmed, one trailing dot removed, lower-cased.
std::string CheckName(std::string_view domain);

// The resolution warning of an unbound site; "" when a host address is among the resolved ones.
std::string DNSWarnAllIPs(std::string_view name, const std::vector<std::string>& resolvedOrder,
                          const std::vector<std::string>& hostIPs);
// The resolution warning of a site bound to bound; "" when bound is among the resolved ones.
std::string DNSWarnBoundIP(std::string_view name, std::string_view bound,
                           const std::vector<std::string>& resolvedOrder,
                           const std::vector<std::string>& hostIPs);

class DomainChecks {
 public:
  // The site's address: its first bound address, else its owner's default address.
  using AddressFunc = std::function<std::string(const model::Site&)>;
  using PlanFunc = std::function<model::Plan(const std::string& user)>;

  DomainChecks(SiteDNS& dns, PlanFunc plan, AddressFunc address, Resolver resolver);

  // The domain check of a new site of an account user; sets s.DNS.
  base::Result<void> EnsureSiteDomain(model::Site& s, base::Writer& log);
  base::Result<void> CreateDelegatedZone(model::Site& s, const std::string& zone,
                                         const model::Plan& plan, base::Writer& log);
  // s.DNS becomes whether a master zone of the site's owner covers its domain.
  void AutoSiteDNS(model::Site& s);
  // Whether the name covered by a master zone of owner.
  bool OwnerMasterCovers(std::string_view owner, std::string_view domain);
  // Writes (or removes) the address records of the site's names; the outcome is one log line.
  void SyncSiteDNS(const model::Site& s, bool remove, base::Writer& log);
  // The zone rules of an account user's site names, on creation and on every save: no name
  // (the domain only with withDomain, every alias always; a wildcard by the zone below it) in a
  // DNS zone of another account, and no wildcard on a name the zone name rules refuse (a public
  // suffix, a blocked name) or over a zone of another account.
  base::Result<void> CheckNameZones(const model::Site& s, bool withDomain);
  // The domain check of each alias of an account user's site that before does not hold and that
  // lies outside the site's own domain, as if it were the domain of a new site of the same
  // owner (a wildcard by the name below it): in
  // the owner's zone, delegated here (which may create the owner's zone), or with the plan's
  // external DNS and pointing here. s.DNS is left as the domain made it.
  base::Result<void> EnsureAliasDomains(const model::Site& s,
                                        const std::vector<std::string>& before, base::Writer& log);
  // What the site form is refused with before any job starts: the names another site holds
  // (Manager::CheckNames, for everybody), then for account users the zone rules and no name
  // (the domain only on creation) below another account's site domain outside the user's own
  // zones.
  base::Result<void> CheckSiteNames(const model::Site& s, const Manager& sites, bool create,
                                    bool isAdmin);
  // The owner of the zone that covers a name; "" when none (for Manager::SetZoneOwnerFunc).
  std::string ZoneOwner(std::string_view name);

  // The first name of the site that points elsewhere in the owner's zones, as the error the
  // creation fails with.
  base::Result<void> CheckAddressConflict(const model::Site& s);
  // The editor's warning; "" when there is nothing to warn about.
  std::string SiteDNSWarn(const model::Site& s);
  bool HostResolvesTo(const std::string& name, const std::string& address);

  std::string SiteAddress(const model::Site& s) const { return address(s); }

 private:
  SiteDNS& dns;
  PlanFunc plan;
  AddressFunc address;
  Resolver resolver;
};

}  // namespace panel::site
