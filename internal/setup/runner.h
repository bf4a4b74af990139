#pragma once
// The work of the job "First-run setup": every chosen install, the firewall preset, the master
// zone, the panel certificate and mail, each a step of the progress protocol (selections.h).
// Every step is soft: a failed step is recorded and the next one runs, so the panel is usable
// whatever fails; a step that needs what failed before it is skipped and says so. The runner
// decides order, waits and messages; what each step does to the host comes through Installers.
//
//   Runner run({.host = installers, .visibility = vis, .clock = clock, .root = cfg.Root()});
//   jobs.StartRef("First-run setup", "setup", [run, sel](job::Job& j) {
//     return run.runSetupInstalls(j, sel);
//   });

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/dns/provider.h"
#include "internal/job/job.h"
#include "internal/php/registry.h"
#include "internal/setup/installers.h"
#include "internal/setup/mailbox.h"
#include "internal/setup/selections.h"
#include "internal/setup/visibility.h"

namespace panel::setup {

// How long the firewall step waits for the administrator's confirmation: the window the
// firewall keeps, and a little for the revert to land.
inline constexpr std::chrono::seconds kFirewallConfirmWait{65};

// The records of the master zone: one address record per distinct (label, type, address) of
// the host name with the main address and then of each nameserver, for names inside the
// domain only (no glue for outside nameservers); "AAAA" for an address with ":", TTL 3600.
std::vector<dns::RR> masterZoneRecords(std::string_view domain, std::string_view hostname,
                                       std::string_view mainIP, const std::vector<nsPair>& ns);

// The package of the newest plain PHP build: the first entry, replaced by each later one
// without variant whose series sorts above it as text; empty for an empty list.
std::string latestPHPPackage(const std::vector<php::Version>& builds);

// The services whose certificate the setup switches: "panel", "hostname", and with
// applyServices "mail" (mail chosen) and then "ftp" (FTP chosen).
std::vector<std::string> certTargets(const setupSelections& sel);

struct RunnerDeps {
  Installers& host;
  Visibility& visibility;
  Clock& clock;
  // The panel root: var/run holds an issuance's temporary files, etc/tls webmail's certificate.
  std::string root;
  // Empty: the system's cryptographic source.
  RandomSource random;
};

class Runner {
 public:
  explicit Runner(RunnerDeps deps) : deps(std::move(deps)) {}

  // The job's work; the error "<n> setup step(s) failed: <labels>" when a step failed.
  base::Result<void> runSetupInstalls(job::Job& log, const setupSelections& sel) const;

  base::Result<void> setupMasterZone(base::Writer& log, const setupSelections& sel) const;
  // The panel's certificate: the reason it was skipped (Let's Encrypt cannot reach this host
  // yet), empty when it is in place.
  base::Result<std::string> setupPanelCert(base::Writer& log, const setupSelections& sel) const;
  base::Result<void> finalizeWebmailLECert(base::Writer& log) const;
  // The mail domain with SPF, DKIM and DMARC, the admin mailbox (its password on the job's live
  // stream only) and the postmaster forwarder.
  base::Result<void> provisionMailForDomain(std::string_view domain, job::Job& log) const;
  base::Result<void> createSetupMailbox(std::string_view owner, std::string_view local,
                                        std::string_view domain, std::string_view password) const;

 private:
  void runSetupWebInstall(setupProg& prog, base::Writer& log, const setupSelections& sel) const;
  void runSetupPHPInstall(setupProg& prog, base::Writer& log) const;
  // Whether the domain's zone is there for mail: created here, or kept elsewhere (no DNS server
  // chosen). A zone step whose DNS server failed is skipped.
  bool runSetupDNSInstall(setupProg& prog, base::Writer& log, const setupSelections& sel) const;
  // Whether webmail is on. The mail domain and webmail are skipped when the mail server failed,
  // the mail domain also when its zone was not created.
  bool runSetupMailInstall(setupProg& prog, job::Job& log, const setupSelections& sel,
                           bool zoneReady) const;
  // The wizard's webmail host (when one was given) and the one in use must be host names.
  base::Result<void> checkWebmailHost(const setupSelections& sel) const;
  base::Result<void> applyFirewallPreset(base::Writer& log, const setupSelections& sel) const;

  base::Result<std::string> setupIssueLECert(base::Writer& log, const setupSelections& sel) const;
  base::Result<std::string> setupIssueLEWildcard(base::Writer& log,
                                                 const setupSelections& sel) const;
  struct issued {
    std::string fullChain, key, caChain;
  };
  base::Result<issued> setupIssueLE(std::string_view name, base::Writer& log) const;
  base::Result<void> applyWebmailWildcardCert(std::string_view domain, const issued& cert,
                                              base::Writer& log) const;
  // The three temporary files of an issuance.
  std::vector<std::string> issuePaths() const;
  void removeIssueFiles() const;
  issued readIssueFiles() const;

  RunnerDeps deps;
};

}  // namespace panel::setup
