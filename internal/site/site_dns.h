/*
 * Adapts the DNS manager to the SiteDNS interface, so that the site checks depend on the interface
 * alone. An object is bound to one manager when it is built, and each override asks that manager
 * afresh.
 */
#pragma once
// The site checks' view of the DNS subsystem, over the DNS manager.
//
//   site::ManagerDNS dnsView(dnsManager);
//   site::DomainChecks checks(dnsView, planOf, addressOf, site::Resolver::System());

#include "internal/dns/manager.h"
#include "internal/site/dnscheck.h"

namespace panel::site {

class ManagerDNS : public SiteDNS {
 public:
  explicit ManagerDNS(dns::Manager& m) : m(m) {}

  bool Installed() override;
  std::optional<ZoneInfo> Covering(std::string_view name) override;
  std::vector<ZoneInfo> ZonesOf(std::string_view owner) override;
  std::vector<ZoneInfo> AllZones() override;
  std::string Registrable(std::string_view name) override;
  base::Result<bool> DelegatedHere(std::string_view name) override;
  std::vector<std::string> SystemNSHosts() override;
  base::Result<void> ZoneNameRules(std::string_view name) override;
  base::Result<void> CreateMasterZone(std::string_view name, std::string_view owner) override;
  std::pair<std::string, std::string> HostConflict(std::string_view owner,
                                                   const std::vector<std::string>& names,
                                                   std::string_view address) override;
  Sync SyncHosts(std::string_view owner, const std::vector<std::string>& names,
                 std::string_view address, bool remove) override;

 private:
  // Borrowed, not owned: the manager must outlive this object. As a reference it can't be null or
  // be pointed at another manager later.
  dns::Manager& m;
};

}  // namespace panel::site
