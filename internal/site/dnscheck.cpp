/*
 * Ties a site's names to DNS: who may use a name, whether its zone is hosted here, and what a
 * visitor's resolver sees. CheckSiteNames and CheckNameZones only refuse or pass, while
 * EnsureSiteDomain may also create a zone and records its finding in the site's DNS flag.
 * SyncSiteDNS reads that flag later and does nothing while it is false, so the flag has to be
 * settled first. Zones come from the SiteDNS object and lookups from the replaceable Resolver, and
 * the warning functions return text without changing anything.
 */
#include "internal/site/dnscheck.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "internal/base/go_format.h"
#include "internal/base/netaddr.h"
#include "internal/base/strings.h"
#include "internal/site/manager.h"
#include "internal/site/names.h"
#include "internal/system/system.h"

namespace panel::site {
namespace {

bool contains(const std::vector<std::string>& v, std::string_view x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

Resolver Resolver::System() {
  Resolver r;
  r.Lookup = [](const std::string& name,
                std::chrono::milliseconds deadline) -> base::Result<std::vector<std::string>> {
    // A zero or negative deadline means no limit: the lookup runs on the caller's thread and
    // blocks until it ends.
    if (deadline.count() <= 0) return base::ResolveHost(name);
    // getaddrinfo cannot be cancelled: a lookup that outlives the deadline finishes on its own
    // task and its answer is dropped.
    auto done = std::make_shared<std::promise<base::Result<std::vector<std::string>>>>();
    // The promise is shared because the detached thread may set it after this function has
    // returned on a timeout. A future taken from a promise does not wait in its destructor,
    // whereas one from std::async would hold the caller until the lookup ended.
    auto answer = done->get_future();
    std::thread([done, name] { done->set_value(base::ResolveHost(name)); }).detach();
    if (answer.wait_for(deadline) != std::future_status::ready) {
      return base::Err("lookup {}: timed out", name);
    }
    return answer.get();
  };
  r.HostIPs = [] {
    std::vector<std::string> ips = system::ServerIPs();
    // DNSWarnBoundIP names the first host address that matches, so a fixed order keeps its text
    // the same between calls. The order is that of strings, not of numbers.
    std::sort(ips.begin(), ips.end());
    return ips;
  };
  return r;
}

// Gives the form in which names are compared here: " Shop.Example. " becomes "shop.example". Just
// one trailing dot is dropped, only ASCII letters are lowered, and blank input or a lone dot
// yields an empty string, which callers test for.
std::string CheckName(std::string_view domain) {
  std::string n(base::TrimSpace(domain));
  if (!n.empty() && n.back() == '.') n.pop_back();
  for (auto& c : n) {
    if (c >= 'A' && c <= 'Z') c += 32;
  }
  return n;
}

// One shared address is enough for silence, even if the name also points elsewhere; an empty
// string means no warning.
std::string DNSWarnAllIPs(std::string_view name, const std::vector<std::string>& resolvedOrder,
                          const std::vector<std::string>& hostIPs) {
  for (const auto& ip : hostIPs) {
    if (contains(resolvedOrder, ip)) return "";
  }
  return fmt::format(
      "DNS for {} points to {} — not an IP of this server. Visitors won't reach this site.", name,
      fmt::join(resolvedOrder, ", "));
}

// Three outcomes: the bound address is among the answers (empty string), another address of this
// host is (the advice is to rebind or repoint), or neither (only repointing helps). With the site
// bound to A and DNS giving B, a host owning A and B gets the second text.
std::string DNSWarnBoundIP(std::string_view name, std::string_view bound,
                           const std::vector<std::string>& resolvedOrder,
                           const std::vector<std::string>& hostIPs) {
  if (contains(resolvedOrder, bound)) return "";
  for (const auto& ip : hostIPs) {
    if (!contains(resolvedOrder, ip)) continue;
    return fmt::format(
        "DNS for {} points to {} (another server IP), but the site is bound to {}. Bind the site "
        "to {}, or repoint the DNS to {}.",
        name, ip, bound, ip, bound);
  }
  return fmt::format(
      "DNS for {} points to {}, but the site is bound to {} on this server. Visitors won't reach "
      "it until the DNS points to {}.",
      name, fmt::join(resolvedOrder, ", "), bound, bound);
}

DomainChecks::DomainChecks(SiteDNS& dns, PlanFunc plan, AddressFunc address, Resolver resolver)
    : dns(dns), plan(std::move(plan)), address(std::move(address)), resolver(std::move(resolver)) {}

bool DomainChecks::OwnerMasterCovers(std::string_view owner, std::string_view domain) {
  auto z = dns.Covering(CheckName(domain));
  return z && z->Owner == owner && z->Type == "master";
}

// Sets the flag from existing zones alone; unlike EnsureSiteDomain it neither refuses a name nor
// creates a zone.
void DomainChecks::AutoSiteDNS(model::Site& s) { s.DNS = OwnerMasterCovers(s.Owner, s.Domain); }

base::Result<void> DomainChecks::EnsureSiteDomain(model::Site& s, base::Writer& log) {
  std::string name = CheckName(s.Domain);
  if (auto z = dns.Covering(name)) {
    if (z->Owner != s.Owner) {
      return base::Err("{} is in DNS zone {}, which belongs to another account", name, z->Name);
    }
    // A covering zone of the owner's settles the matter even if it is not a master, but then the
    // flag stays false and SyncSiteDNS writes no records.
    s.DNS = z->Type == "master";
    return {};
  }
  model::Plan p = plan(s.Owner);
  std::string reg = dns.Registrable(name);
  auto first = dns.DelegatedHere(reg);
  // The wider name is asked first: for shop.example.com with example.com as reg, a delegated
  // example.com gets the zone, and shop.example.com is tried only otherwise. A failed delegation
  // query counts as not delegated and falls through to the external DNS rules.
  if (first && *first) return CreateDelegatedZone(s, reg, p, log);
  if (name != reg) {
    auto second = dns.DelegatedHere(name);
    if (second && *second) return CreateDelegatedZone(s, name, p, log);
  }
  if (!p.AllowExtDNSSites) {
    return base::Err(
        "{} isn't on this server's DNS, and your plan doesn't allow adding sites with external "
        "DNS — create the site as a host under one of your own domains, or ask the administrator "
        "to host its DNS here",
        name);
  }
  s.DNS = false;
  // Such a plan needs no proof that the name points here; only the zone name rules still apply.
  if (p.DNSSkipCheck) return dns.ZoneNameRules(reg);
  std::string addr = address(s);
  if (HostResolvesTo(name, addr)) {
    base::Ignore(log.Write(fmt::format(
        "==> {} already points here — DNS is hosted elsewhere, serving the site only\n", name)));
    return {};
  }
  return base::Err(
      "{} isn't delegated to our nameservers ({}) and doesn't point here yet — set its A record "
      "to {}, or delegate it to our nameservers, then try again",
      name, fmt::join(dns.SystemNSHosts(), ", "), addr);
}

base::Result<void> DomainChecks::CreateDelegatedZone(model::Site& s, const std::string& zone,
                                                     const model::Plan& p, base::Writer& log) {
  if (p.DNSZonesOff) {
    return base::Err(
        "{} is delegated to us, but your plan can't add DNS zones — ask the administrator to "
        "create the zone",
        zone);
  }
  // Zero or less means unlimited. With a limit of 3, an owner of 2 zones may add one and an owner
  // of 3 is refused.
  if (p.MaxDNSZones > 0 && static_cast<int64_t>(dns.ZonesOf(s.Owner).size()) >= p.MaxDNSZones) {
    return base::Err(
        "you've reached your DNS zone limit — ask the administrator to create the zone for {}",
        zone);
  }
  TRY(dns.ZoneNameRules(zone));
  base::Ignore(log.Write(
      fmt::format("==> {} is delegated to our nameservers — creating your DNS zone\n", zone)));
  if (auto made = dns.CreateMasterZone(zone, s.Owner); !made) {
    return base::Err("creating DNS zone {}: {}", zone, made.error().message());
  }
  // Set only once the zone exists, so a failed creation does not leave the site marked as hosted
  // here.
  s.DNS = true;
  return {};
}

// Waits for the resolver without a deadline. A failed lookup counts as not pointing here, and
// addresses are compared as text.
bool DomainChecks::HostResolvesTo(const std::string& name, const std::string& addr) {
  auto got = resolver.Lookup(name, std::chrono::milliseconds(0));
  return got && contains(*got, addr);
}

// Reports its outcome only as a line in log, so a DNS failure does not stop the caller.
void DomainChecks::SyncSiteDNS(const model::Site& s, bool remove, base::Writer& log) {
  if (!s.DNS || !dns.Installed()) return;
  std::vector<std::string> names = s.ServerNames();
  SiteDNS::Sync out = dns.SyncHosts(s.Owner, names, address(s), remove);
  std::string line;
  if (!out.Err) {
    line = fmt::format("!! DNS sync: {}", out.Err.error().message());
  } else if (out.Changed.empty()) {
    line = fmt::format("==> DNS: no zone you own covers {} — skipped", s.Domain);
  } else if (remove) {
    line = fmt::format("==> DNS: removed A records for {}", s.Domain);
  } else {
    line = fmt::format("==> DNS: A records for {} → {} (in {})", s.Domain, address(s),
                       fmt::join(out.Changed, ", "));
  }
  base::Ignore(log.Write(line + "\n"));
}

std::string DomainChecks::ZoneOwner(std::string_view name) {
  auto z = dns.Covering(CheckName(name));
  return z ? z->Owner : "";
}

// Looks both ways from a wildcard: *.example.com is refused if another account's zone covers
// example.com, and also if one lies below it, such as shop.example.com. A plain name needs only
// the first test.
base::Result<void> DomainChecks::CheckNameZones(const model::Site& s, bool withDomain) {
  std::vector<std::string> names;
  if (withDomain) names.push_back(s.Domain);
  names.insert(names.end(), s.Aliases.begin(), s.Aliases.end());
  std::vector<SiteDNS::ZoneInfo> all;
  bool listed = false;
  for (const auto& written : names) {
    std::string name = CheckName(written);
    if (name.empty()) continue;
    bool wild = name.starts_with("*.");
    std::string zone = wild ? name.substr(2) : name;
    std::string shown(base::TrimSpace(written));
    if (auto z = dns.Covering(zone); z && z->Owner != s.Owner) {
      return base::Err("{} is in DNS zone {}, which belongs to another account", shown, z->Name);
    }
    if (!wild) continue;
    TRY(dns.ZoneNameRules(zone));
    // The full zone list is fetched at the first wildcard and reused for the rest.
    if (!listed) {
      all = dns.AllZones();
      listed = true;
    }
    for (const auto& z : all) {
      if (z.Owner != s.Owner && NameBelow(CheckName(z.Name), zone)) {
        return base::Err("{} covers DNS zone {}, which belongs to another account", shown, z.Name);
      }
    }
  }
  return {};
}

// Only aliases absent from before are put through the domain rules, so saving a site again does
// not retest names it already holds.
base::Result<void> DomainChecks::EnsureAliasDomains(const model::Site& s,
                                                    const std::vector<std::string>& before,
                                                    base::Writer& log) {
  std::vector<std::string> held;
  for (const auto& b : before) held.push_back(CheckName(b));
  std::string domain = CheckName(s.Domain);
  for (const auto& a : s.Aliases) {
    std::string name = CheckName(a);
    if (name.empty() || std::find(held.begin(), held.end(), name) != held.end()) continue;
    // The site's own space ("www." and the rest below its domain) came with the domain.
    std::string base = name.starts_with("*.") ? name.substr(2) : name;
    if (base == domain || NameBelow(base, domain)) continue;
    // EnsureSiteDomain writes the DNS flag of the site it is given; a copy keeps an alias's result
    // from replacing the one found for the main domain.
    model::Site probe = s;
    probe.Domain = base;
    probe.Aliases.clear();
    TRY(EnsureSiteDomain(probe, log));
  }
  return {};
}

base::Result<void> DomainChecks::CheckSiteNames(const model::Site& s, const Manager& sites,
                                                bool create, bool isAdmin) {
  model::Site probe = s;
  if (create) {
    // A new site goes to CheckNames without an ID or creation time, whatever the caller filled in.
    probe.ID.clear();
    probe.Created = {};
  }
  TRY(sites.CheckNames(probe));
  // Administrators are held to CheckNames alone; the zone and account space rules bind other
  // users. For those the main domain is tested on creation only, the aliases every time.
  if (isAdmin) return {};
  TRY(CheckNameZones(s, create));
  // A name below another account's site is in that account's space, whether or not its DNS is
  // hosted here; only a zone of the user's own says otherwise.
  auto all = sites.All();
  if (!all) return base::Err(all.error().Wrap("check the names of the host's sites"));
  std::vector<std::string> names;
  if (create) names.push_back(s.Domain);
  names.insert(names.end(), s.Aliases.begin(), s.Aliases.end());
  return CheckAccountSpace(s, names, **all,
                           [this](std::string_view name) { return ZoneOwner(name); });
}

// An empty host from HostConflict means there is no clash.
base::Result<void> DomainChecks::CheckAddressConflict(const model::Site& s) {
  auto [host, existing] = dns.HostConflict(s.Owner, s.ServerNames(), address(s));
  if (host.empty()) return {};
  return base::Err(
      "an A record for {} already exists (→ {}) — remove it in the DNS editor first, or point the "
      "site at that address",
      host, existing);
}

std::string DomainChecks::SiteDNSWarn(const model::Site& s) {
  std::string name = CheckName(s.Domain);
  if (name.empty()) return "";
  // Limited to 2.5 seconds, unlike HostResolvesTo; a timeout reads the same as a name that does
  // not resolve.
  auto got = resolver.Lookup(name, std::chrono::milliseconds(2500));
  if (!got || got->empty()) {
    return fmt::format(
        "{} doesn't resolve in DNS yet — visitors can't reach it until its A record is set.", name);
  }
  std::vector<std::string> host = resolver.HostIPs();
  // Only the first bound address is compared, even when the site has several.
  if (!s.BindIPs.empty()) return DNSWarnBoundIP(name, s.BindIPs.front(), *got, host);
  return DNSWarnAllIPs(name, *got, host);
}

}  // namespace panel::site
