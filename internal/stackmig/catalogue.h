#pragma once
// The stack catalogue: the service stacks the panel can move to its own "brelvane-*" builds
// (nginx, Apache, the mail stack, the DNS server), built from the host as it is at the call,
// with their hooks: a configuration test before anything changes, the re-wiring of enabled
// modules, a test-and-restart and a health check. A hook that needs facts of the host (the
// enabled modules) captures them when the stack is built, before the engine changes a package.
//
//   stackmig::Catalogue cat(deps);
//   for (const stackmig::Stack& st : cat.migrationStacks()) ...

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/stackmig/engine.h"
#include "internal/stackmig/probes.h"

namespace panel::stackmig {

// The six Dovecot packages the mail stack replaces first.
extern const std::vector<std::string> kDovecotPkgs;

// One enabled nginx module: the link in modules-enabled and its content.
struct migNginxLink {
  std::string link;
  std::string target;
};

// Whether dpkg-query shows the package installed ("ii").
bool migPkgInstalled(oper& op, const std::string& pkg);
// The version suffix of the installed libapache2-mod-php package ("8.2"), or "".
std::string migInstalledModPHP(oper& op);
// The same over dpkg-query's "${Package} ${db:Status-Abbrev}" lines.
std::string modPHPFromDpkg(std::string_view output);

// A hook running each command in order into the log; the first failure is "<command> failed: %w".
Hook migCfgtest(std::shared_ptr<oper> op, std::vector<std::vector<std::string>> cmds);
// migCfgtest, then a daemon reload and a restart of each unit in order; a failed restart writes
// the unit's journal and fails "restart <unit>: %w".
Hook migCfgtestRestart(std::shared_ptr<oper> op, std::vector<std::vector<std::string>> cmds,
                       std::vector<std::string> units);
// Re-creates the kept module links that are gone; always succeeds.
Hook migReenableNginxMods(std::vector<migNginxLink> links);
// Removes the kept module links that lead nowhere (their module's package is not installed), so
// that the configuration test passes over what is there; always succeeds.
Hook migUnwireNginxMods(std::vector<migNginxLink> links);
// "a2enmod -q <name>" for each kept module; always succeeds.
Hook migReenableApacheMods(std::shared_ptr<oper> op, std::vector<std::string> names);

// The last 40 journal lines of the unit, under a header line.
void migDumpUnitDiag(oper& op, base::Writer& log, const std::string& unit);
// Resets and restarts every unit; the first failure, after trying them all.
base::Result<void> migHardRestart(oper& op, base::Writer& log,
                                  const std::vector<std::string>& units);

// The enabled modules: the "*.conf" links of nginx's directory, the "*.load" names of Apache's.
std::vector<migNginxLink> migNginxEnabledMods(const std::string& dir);
std::vector<std::string> migApacheEnabledMods(const std::string& dir);

struct CatalogueDeps {
  // Empty: sysOper().
  std::shared_ptr<oper> op{};
  std::function<bool()> nginxInstalled{};
  std::function<bool()> apacheInstalled{};
  // A mail server is installed; the active stack's MTA and antispam arrangement.
  std::function<bool()> mailInstalled{};
  std::function<std::pair<std::string, std::string>()> mailStack{};
  // Regenerates the whole mail configuration.
  std::function<base::Result<void>(base::Writer& log)> mailApply{};
  // The family of the DNS manager's engine record ("bind", "powerdns"; empty without one): it,
  // not the packages installed, names the DNS stack. Its zones sorted by name.
  std::function<std::string()> dnsEngine{};
  std::function<std::vector<std::string>()> dnsZones{};
  // The fingerprint of the registry's signing key (config php_repo).
  std::function<std::string()> registryKey{};
  std::string nginxModsDir = "/etc/nginx/modules-enabled";
  std::string apacheModsDir = "/etc/apache2/mods-enabled";
  ProbePorts ports{};
};

class Catalogue {
 public:
  explicit Catalogue(CatalogueDeps deps);

  // The stacks whose service is installed now: web-nginx, web-apache, mail, dns.
  std::vector<Stack> migrationStacks() const;
  Stack migNginxStack() const;
  Stack migApacheStack() const;
  Stack migMailStack() const;
  Stack migDNSStack() const;

  oper& commands() const { return *deps.op; }

 private:
  CatalogueDeps deps;
};

}  // namespace panel::stackmig
