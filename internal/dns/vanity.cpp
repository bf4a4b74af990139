// Vanity nameservers of a zone and the re-application of zones after a nameserver change.

#include <fmt/format.h>

#include <cctype>

#include "internal/base/strings.h"
#include "internal/dns/manager.h"

namespace panel::dns {

// Takes the zone lock itself, so both setters end the scope of their own lock before calling it.
// One lock spans the read and the write, and only unlocked records are passed on.
base::Result<void> Manager::reapply(const std::string& zone, const std::set<std::string>& drop) {
  auto lock = lockZone(zone);
  auto recs = TRY(ZoneRecords(zone));
  std::vector<RR> keep;
  for (const auto& r : recs) {
    if (r.Locked) continue;
    // Unlocked address records at a label in drop go too; other types at that label stay.
    if ((r.Type == "A" || r.Type == "AAAA") && drop.count(r.Name)) continue;
    keep.push_back(r);
  }
  return applyRecordsLocked(zone, keep);
}

// An error in one zone is ignored, so the remaining zones are still reapplied.
void Manager::resyncVanityZones() {
  for (const auto& z : Zones("")) {
    if (z.Type == "master" && !z.VanityNS.empty()) base::Ignore(reapply(z.Name, {}));
  }
}

base::Result<void> Manager::SetVanityNS(std::string_view name,
                                        const std::vector<std::string>& labels) {
  auto hold = sharedEngine();
  std::string n = canon(name);
  std::set<std::string> drop;
  {
    auto lock = lockZone(n);
    auto z = ZoneMeta(n);
    if (!z) return base::Err("zone {} is not managed by the panel", n);
    if (z->Type != "master") return base::Err("nameservers can only be set on master zones");
    size_t count = Config().Nameservers.size();
    if (count == 0) return base::Err("no panel nameservers are configured");
    std::vector<std::string> hosts;
    // Yields one host per panel nameserver: surplus labels are ignored, missing or blank ones get
    // a numbered default. With three nameservers and the single label "a", the hosts are a, ns2
    // and ns3 under the zone.
    for (size_t i = 0; i < count; ++i) {
      std::string label = i < labels.size() ? std::string(base::TrimSpace(labels[i])) : "";
      for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (label.empty()) label = fmt::format("ns{}", i + 1);
      TRY(validLabel(label));
      hosts.push_back(label + "." + n);
    }
    // Must come before VanityNS is overwritten, because it works from the previous hosts.
    drop = glueLabels(n, z->VanityNS);
    z->VanityNS = hosts;
    TRY(saveZoneMeta(*z));
  }
  return reapply(n, drop);
}

base::Result<void> Manager::ClearVanityNS(std::string_view name) {
  auto hold = sharedEngine();
  std::string n = canon(name);
  std::set<std::string> drop;
  {
    auto lock = lockZone(n);
    auto z = ZoneMeta(n);
    if (!z) return base::Err("zone {} is not managed by the panel", n);
    // With no vanity names set this succeeds without a save or a reapply.
    if (z->VanityNS.empty()) return {};
    drop = glueLabels(n, z->VanityNS);
    z->VanityNS.clear();
    TRY(saveZoneMeta(*z));
  }
  return reapply(n, drop);
}

}  // namespace panel::dns
