/*
 * Moves an account's traffic from the source to this server. migrateCutover runs its steps in a
 * fixed order: suspend the source account, repoint the local DNS records, then have the source add
 * this server's addresses to chosen sites. Failures are logged and later steps still run; those of
 * calls to the source are also kept in the run's warnings. Each step that has work saves its phase
 * first, so the stored run shows the step under way.
 */
#include "internal/migration/cutover.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/dns/manager.h"

namespace panel::migration {
namespace {

// What a change that repointed nothing says, so that nothing is applied.
constexpr std::string_view kNothingRepointed = "nothing to repoint";

void say(base::Writer& log, const std::string& line) { (void)log.Write(line); }

}  // namespace

std::pair<std::string, std::string> localPrimaryIPs(const std::vector<std::string>& ips) {
  std::pair<std::string, std::string> out;
  for (const std::string& entry : ips) {
    std::string ip(base::TrimSpace(entry));
    in_addr v4{};
    in6_addr v6{};
    bool four = ::inet_pton(AF_INET, ip.c_str(), &v4) == 1;
    if (!four) {
      if (::inet_pton(AF_INET6, ip.c_str(), &v6) != 1) continue;
      four = IN6_IS_ADDR_V4MAPPED(&v6);
    }
    std::string& slot = four ? out.first : out.second;
    if (slot.empty()) slot = ip;
  }
  return out;
}

int dnsCutoverZone(dns::Manager& dns, const std::string& zone, const std::set<std::string>& source,
                   const std::string& ip4, const std::string& ip6, base::Writer& log) {
  int changed = 0;
  // The zone's read-modify-write hands over its user content only: the locked records the
  // panel writes itself are never among them.
  auto applied = dns.ModifyRecords(zone, [&](std::vector<dns::RR>& rows) -> base::Result<void> {
    // Starts over on each pass, so the count belongs to the last one should the callback run
    // again.
    changed = 0;
    for (dns::RR& r : rows) {
      if (r.Locked || !source.contains(r.Content)) continue;
      // Record types other than A and AAAA get an empty target and are skipped below, as is a
      // family for which this server has no address.
      const std::string& to = r.Type == "A" ? ip4 : r.Type == "AAAA" ? ip6 : std::string();
      if (to.empty() || r.Content == to) continue;
      r.Content = to;
      changed++;
    }
    if (changed == 0) return base::Err("{}", kNothingRepointed);
    return {};
  });
  // Must come before the check of applied: kNothingRepointed also arrives as an error, but it is
  // no failure to log.
  if (changed == 0) return 0;
  if (!applied) {
    say(log, fmt::format("!! DNS {}: {}\n", zone, applied.error().message()));
    // Edits that were not applied must not count towards the total.
    return 0;
  }
  say(log, fmt::format("==> DNS {}: repointed {} record(s)\n", zone, changed));
  return changed;
}

int dnsCutover(dns::Manager& dns, const std::string& account,
               const std::vector<std::string>& sourceIPs, const std::vector<std::string>& panelIPs,
               base::Writer& log) {
  auto [ip4, ip6] = localPrimaryIPs(panelIPs);
  if (ip4.empty() && ip6.empty()) {
    say(log, "!! DNS cutover: this server has no configured IP to point at\n");
    return 0;
  }
  std::set<std::string> source;
  // Records are matched against these entries as exact text, so stray spaces would prevent a
  // match.
  for (const std::string& s : sourceIPs) source.insert(std::string(base::TrimSpace(s)));
  int total = 0;
  for (const dns::Zone& z : dns.Zones(account)) {
    // Other kinds are left alone; a slave zone, for one, takes its records from its master.
    if (z.Type == "master") total += dnsCutoverZone(dns, z.Name, source, ip4, ip6, log);
  }
  return total;
}

void migrateSoftRemap(model::MigrationRun& run, const migClient& client, const CutoverDeps& deps,
                      base::Writer& log) {
  if (run.SiteRemap.empty()) return;
  auto [ip4, ip6] = localPrimaryIPs(deps.panelIPs);
  std::vector<std::string> ips;
  if (!ip4.empty()) ips.push_back(ip4);
  if (!ip6.empty()) ips.push_back(ip6);
  // Returns before the phase is set, so a server with no usable address leaves the run unchanged.
  if (ips.empty()) return;
  run.Phase = "dns-remap";
  (void)deps.runs.saveMigrationRun(run);  // a lost save only shows later on the page
  for (const std::string& site : run.SiteRemap) {
    // One site's outcome does not stop the loop. An error becomes a warning, while a false answer
    // is only logged.
    auto added = client.addSiteIP(run.SourceAccount, site, ips);
    if (!added) {
      std::string w =
          fmt::format("soft DNS remap for {} failed: {}", site, added.error().message());
      run.Warnings.push_back(w);
      say(log, "!! " + w + "\n");
    } else if (*added) {
      say(log, fmt::format(
                   "==> added this server's IP to {} on the source (both servers now serve it)\n",
                   site));
    } else {
      say(log, fmt::format("-- {}: the source isn't authoritative for its DNS — skipped\n", site));
    }
  }
}

void migrateCutover(model::MigrationRun& run, const migClient& client, const backup::Manifest& m,
                    const CutoverDeps& deps, base::Writer& log) {
  if (run.Suspend) {
    run.Phase = "suspend";
    (void)deps.runs.saveMigrationRun(run);  // a lost save only shows later on the page
    if (auto s = client.suspend(run.SourceAccount); !s) {
      std::string w = fmt::format(
          "source account {} is STILL LIVE on the old server — suspend "
          "failed: {}",
          base::Quote(run.SourceAccount), s.error().message());
      run.Warnings.push_back(w);
      say(log, "!! " + w + "\n");
    } else {
      // Set only once the source has accepted the suspension; after a failure the flag keeps its
      // value and the DNS steps still run.
      run.SourceStopped = true;
      say(log, fmt::format("==> suspended {} on the source panel\n", run.SourceAccount));
    }
  }
  if (run.DNSCutover) {
    run.Phase = "dns";
    (void)deps.runs.saveMigrationRun(run);  // a lost save only shows later on the page
    // LocalAccount selects the zones on this server, while the manifest supplies the source
    // addresses to replace.
    int n = dnsCutover(deps.dns, run.LocalAccount, m.SourceIPs, deps.panelIPs, log);
    say(log, fmt::format("==> DNS cutover: {} record(s) repointed to this server\n", n));
  }
  // Returns at once when the run names no sites. The save after it is still needed: it stores the
  // warnings and SourceStopped, which were set after the phase saves.
  migrateSoftRemap(run, client, deps, log);
  (void)deps.runs.saveMigrationRun(run);
}

}  // namespace panel::migration
