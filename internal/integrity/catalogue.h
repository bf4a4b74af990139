#pragma once
// The audit's catalogue: the 29 checks of services, configuration, security, packages,
// versions, network, storage and certificates, and their registration in the fixed order the
// page and the repairs rely on. Each check is a function of the host operations and the run's
// facts (engine.h); checks.h-style helpers that parse one tool's output are declared here too so
// that tests can feed them captured output.
//
//   integrity::RegisterCatalogue("/opt/panel");  // once, at program start

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/integrity/engine.h"

namespace panel::integrity {

// Services, configuration and security.
Result checkConfigTests(Oper& op, const Input& in);
Result checkDovecotConfig(Oper& op, const Input& in);
Result checkServiceUnits(Oper& op, const Input& in);
Result checkServicesActive(Oper& op, const Input& in);
Result checkServicesEnabled(Oper& op, const Input& in);
Result checkServicePorts(Oper& op, const Input& in);
Result checkLogrotate(Oper& op, const Input& in);
Result checkJailMountHealth(Oper& op, const Input& in);
Result checkFirewallApplied(Oper& op, const Input& in);
Result checkFail2ban(Oper& op, const Input& in);
Result checkPanelNoNewPrivs(Oper& op, const Input& in);

// The first line of doveconf's output naming "Fatal" or "Error", else its first line.
std::string dovecotErr(std::string_view out);
// The message of the first journal line mentioning an error, without the journal's prefix.
std::string logrotateErrLine(std::string_view journal);
// The ports of "ss -ltnH" output's listening sockets, any address.
std::set<int64_t> servicePortsListening(std::string_view ssOut);

// Packages and versions. The PostgreSQL check reads the tracked major from the state store
// under the panel root.
Result checkSharedLibs(Oper& op, const Input& in);
Result checkDpkgState(Oper& op, const Input& in);
Result checkBrelvaneInstalled(Oper& op, const Input& in);
Result checkExpectedPackages(Oper& op, const Input& in);
Result checkPGOrphanMajor(Oper& op, const Input& in, const std::string& panelRoot);
Result checkPHPOrphanBuilds(Oper& op, const Input& in);
Result checkLangVersions(Oper& op, const Input& in);
Result checkWebmailVersion(Oper& op, const Input& in);
Result checkStackProvider(Oper& op, const Input& in);

// The PostgreSQL server majors installed ("ii") as dpkg-query lists them, sorted by byte order.
std::vector<std::string> installedPGMajors(Oper& op);
// The value of the first "key = value" line whose key is key, quotes removed; empty when none.
std::string tomlValue(std::string_view text, std::string_view key);

// Network, storage and certificates.
Result checkNetworkInterfaces(Oper& op, const Input& in);
Result checkIPBound(Oper& op, const Input& in);
Result checkDNSResolver(Oper& op, const Input& in);
Result checkReplyRouting(Oper& op, const Input& in);
Result checkRuntimeDirs(Oper& op, const Input& in);
Result checkDiskSpace(Oper& op, const Input& in);
Result checkDiskQuota(Oper& op, const Input& in);
Result checkCertExpiry(Oper& op, const Input& in);
Result checkCertHostname(Oper& op, const Input& in);

// The addresses (without prefix length) of "ip -o addr show" output.
std::set<std::string> boundAddrs(std::string_view ipOut);
// Whether a certificate name (exact, or a one-label wildcard) covers the hostname.
bool nameCovered(std::string_view hostname, const std::vector<std::string>& names);

// The 29 checks in registration order; panelRoot locates the state store.
std::vector<Check> catalogue(const std::string& panelRoot);
// Registers catalogue(panelRoot) once per process; later calls do nothing.
void RegisterCatalogue(const std::string& panelRoot);

}  // namespace panel::integrity
