#pragma once
// The cut-over after a migrated account is in place: the source account suspended, the local
// zones' address records repointed from the source's addresses to this server's, and this
// server's addresses added on the source to chosen sites (the soft remap, so that both servers
// answer while caches expire). No step fails the run: problems become warnings or log lines.
//
//   migration::migrateCutover(run, client, manifest, {.dns = dns, .runs = runs, .panelIPs = ips},
//                             log);

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/backup/manifest.h"
#include "internal/base/io.h"
#include "internal/migration/client.h"
#include "internal/migration/runs.h"
#include "internal/model/backup.h"

namespace panel::dns {
class Manager;
}

namespace panel::migration {

// The first IPv4 address (an IPv4-mapped one counts as IPv4) and the first IPv6 address of the
// list, each as its trimmed text; entries that are not addresses are skipped.
std::pair<std::string, std::string> localPrimaryIPs(const std::vector<std::string>& ips);

// Repoints the zone's unlocked A and AAAA records that hold one of the source addresses to ip4
// or ip6 (when set) under the zone's lock; the number changed.
int dnsCutoverZone(dns::Manager& dns, const std::string& zone, const std::set<std::string>& source,
                   const std::string& ip4, const std::string& ip6, base::Writer& log);

// dnsCutoverZone over every master zone of the account.
int dnsCutover(dns::Manager& dns, const std::string& account,
               const std::vector<std::string>& sourceIPs, const std::vector<std::string>& panelIPs,
               base::Writer& log);

struct CutoverDeps {
  dns::Manager& dns;
  MigrationRuns& runs;
  // This server's addresses (the panel section's ips).
  std::vector<std::string> panelIPs;
};

// Asks the source to add this server's addresses to each site of the run's site_remap.
void migrateSoftRemap(model::MigrationRun& run, const migClient& client, const CutoverDeps& deps,
                      base::Writer& log);

// Suspend, DNS cut-over and soft remap as the run asks, each saved with its phase.
void migrateCutover(model::MigrationRun& run, const migClient& client, const backup::Manifest& m,
                    const CutoverDeps& deps, base::Writer& log);

}  // namespace panel::migration
