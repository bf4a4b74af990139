// The DNS area: the domains pages and the DNS system page, whose engine switch carries the zones
// over in a file of its own.

#include "internal/dns/manager.h"
#include "internal/server/dns/dnssys.h"
#include "internal/server/dns/domains.h"
#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/wire/wire.h"
#include "internal/site/manager.h"
#include "internal/system/system.h"

namespace panel::server {

// Builds the domains pages and then the DNS system page, which holds a reference to them and so
// has to come second. Both work on the same zone manager, which is told its carry file in between.
// The host's addresses and the sites' owners are fetched through callbacks at each call, so later
// changes show without wiring again.
void wireDNS(Server& s) {
  s.domainsPages = std::make_unique<DomainsPages>(
      DomainsPagesDeps{.dns = siteZones(s),
                       .kit = *s.kit,
                       .accounts = *s.accounts,
                       .cfg = s.cfg,
                       .hostIPs = [] { return system::ServerIPs(); },
                       .siteOwners =
                           [&s] {
                             std::vector<std::pair<std::string, std::string>> out;
                             // A failed listing leaves the result empty, which the caller cannot
                             // tell from a host without sites.
                             if (auto sites = siteRecords(s).List())
                               for (const model::Site& site : *sites)
                                 out.emplace_back(site.Domain, site.Owner);
                             return out;
                           }});
  // Set before the page that switches engines exists, so no switch can start from it without the
  // path.
  siteZones(s).SetCarryFile(s.cfg.Root() + "/var/dns/switch-zones.json");
  s.dnssysPage =
      std::make_unique<DNSSysPage>(DNSSysPageDeps{.dns = siteZones(s),
                                                  .jobs = *s.jobs,
                                                  .kit = *s.kit,
                                                  .domains = *s.domainsPages,
                                                  .hostIPs = [] { return system::ServerIPs(); }});
}

}  // namespace panel::server
