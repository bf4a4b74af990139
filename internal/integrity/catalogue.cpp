// The registration of the catalogue in its fixed order.

#include "internal/integrity/catalogue.h"

#include <mutex>

namespace panel::integrity {

// The order does not follow the groups: jail-mount-health, a services check, stands between two
// packages checks. A new row shifts the place of those after it, so choose where it goes with
// care.
std::vector<Check> catalogue(const std::string& panelRoot) {
  // Gives checkPGOrphanMajor, which takes a third argument, the two-argument shape of the other
  // rows. The path is captured by copy because the closure outlives this call inside the returned
  // vector.
  auto pg = [panelRoot](Oper& op, const Input& in) {
    return checkPGOrphanMajor(op, in, panelRoot);
  };
  return {
      {"config-tests", "config", checkConfigTests},
      {"dovecot-config", "config", checkDovecotConfig},
      {"network-interfaces", "network", checkNetworkInterfaces},
      {"ip-bound", "network", checkIPBound},
      {"dns-resolver", "network", checkDNSResolver},
      {"reply-routing", "network", checkReplyRouting},
      {"pg-orphan-major", "packages", pg},
      {"php-orphan-builds", "packages", checkPHPOrphanBuilds},
      {"jail-mount-health", "services", checkJailMountHealth},
      {"shared-libs", "packages", checkSharedLibs},
      {"dpkg-state", "packages", checkDpkgState},
      {"brelvane-installed", "packages", checkBrelvaneInstalled},
      {"expected-packages", "packages", checkExpectedPackages},
      {"firewall-applied", "security", checkFirewallApplied},
      {"fail2ban-running", "security", checkFail2ban},
      {"panel-nonewprivs", "security", checkPanelNoNewPrivs},
      {"service-units", "services", checkServiceUnits},
      {"services-active", "services", checkServicesActive},
      {"services-enabled", "services", checkServicesEnabled},
      {"service-ports", "services", checkServicePorts},
      {"logrotate", "services", checkLogrotate},
      {"runtime-dirs", "storage", checkRuntimeDirs},
      {"disk-space", "storage", checkDiskSpace},
      {"disk-quota", "storage", checkDiskQuota},
      {"cert-expiry", "tls", checkCertExpiry},
      {"cert-hostname", "tls", checkCertHostname},
      {"lang-versions", "versions", checkLangVersions},
      {"webmail-version", "versions", checkWebmailVersion},
      {"stack-provider", "versions", checkStackProvider},
  };
}

void RegisterCatalogue(const std::string& panelRoot) {
  // One flag serves all callers, so the panelRoot of the first call to succeed is the one that
  // stays; a different path passed later is ignored.
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished registering. If that throws, the
  // flag stays unset and the next call tries again.
  std::call_once(once, [&] { Register(catalogue(panelRoot)); });
}

}  // namespace panel::integrity
