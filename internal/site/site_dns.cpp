/*
 * Answers the site checks' DNS questions by forwarding each to the DNS manager and cutting the
 * reply down to what the SiteDNS interface carries, such as a zone's name, owner and type. Nothing
 * is kept here between calls, so a repeated question goes to the manager again. Errors of the
 * manager are handed on to the caller and not handled here.
 */
#include "internal/site/site_dns.h"

#include "internal/dns/userzone.h"

namespace panel::site {
namespace {

SiteDNS::ZoneInfo infoOf(const dns::Zone& z) { return {z.Name, z.Owner, z.Type}; }

}  // namespace

bool ManagerDNS::Installed() { return m.Installed().has_value(); }

std::optional<SiteDNS::ZoneInfo> ManagerDNS::Covering(std::string_view name) {
  auto z = m.ZoneCovering(name);
  if (!z) return std::nullopt;
  return infoOf(*z);
}

std::vector<SiteDNS::ZoneInfo> ManagerDNS::ZonesOf(std::string_view owner) {
  std::vector<ZoneInfo> out;
  // An empty owner would list every zone of the server.
  if (owner.empty()) return out;
  for (const auto& z : m.Zones(owner)) out.push_back(infoOf(z));
  return out;
}

std::vector<SiteDNS::ZoneInfo> ManagerDNS::AllZones() {
  std::vector<ZoneInfo> out;
  // The manager takes an empty owner as no filter. ZonesOf refuses that value, so this call is the
  // one that lists the whole server.
  for (const auto& z : m.Zones("")) out.push_back(infoOf(z));
  return out;
}

std::string ManagerDNS::Registrable(std::string_view name) { return dns::Registrable(name); }

base::Result<bool> ManagerDNS::DelegatedHere(std::string_view name) {
  // A failed check leaves here as an error, so a false result means the check did run.
  auto d = TRY(m.CheckDelegation(name));
  return d.ToUs;
}

std::vector<std::string> ManagerDNS::SystemNSHosts() {
  std::vector<std::string> out;
  for (const auto& ns : m.Config().Nameservers) out.push_back(ns.Hostname);
  return out;
}

base::Result<void> ManagerDNS::ZoneNameRules(std::string_view name) {
  return dns::ValidateZoneNameRules(name, m.Defaults().Blocklist);
}

base::Result<void> ManagerDNS::CreateMasterZone(std::string_view name, std::string_view owner) {
  return m.CreateMasterZone(name, owner);
}

std::pair<std::string, std::string> ManagerDNS::HostConflict(std::string_view owner,
                                                             const std::vector<std::string>& names,
                                                             std::string_view address) {
  return m.SiteHostConflict(owner, names, address);
}

SiteDNS::Sync ManagerDNS::SyncHosts(std::string_view owner, const std::vector<std::string>& names,
                                    std::string_view address, bool remove) {
  auto r = m.SyncSiteHosts(owner, names, address, remove);
  // The changes and the error travel together, so a caller has to look at both.
  return {std::move(r.Changed), std::move(r.Err)};
}

}  // namespace panel::site
