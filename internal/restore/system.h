#pragma once
// The system restore: a system archive turned back into a running server (the panel's etc tree,
// the server-level state records, the ACME client's home, the apt tree with version pins of the
// source's stack packages, root's database credential and SSH keys, then the service stack
// re-provisioned from the restored configuration), and the full-server restore (its system part,
// then every account archive through the account restore). Also the system-restore wizard's
// view, the host-name confirmation and the start of the restore job.
//
// The archive is hostile input: the outer container is extracted with link members refused,
// every nested tree is extracted below its destination without following a link, and what the
// archive hands to apt (pinned package names and versions) is allow-listed first. An account
// archive inside a full-server archive is restored only under a valid account name.
//
//   restore::SystemRestorer sys(deps);
//   auto [id, err] = sys.startSystemRestore(form.confirm_host, resolvedArchive);
//
// Re-provisioning reaches the managers of the service stack through the functions of
// Reprovisioners; an empty function is a service this server cannot set up, and its step is
// skipped.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/appruntime/runtime.h"
#include "internal/backup/manifest.h"
#include "internal/backup/system.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/model/user.h"
#include "internal/restore/restore.h"
#include "internal/state/state.h"

namespace panel::job {
class Manager;
}

namespace panel::restore {

// The wizard's view of a system or full-server archive.
struct SystemRestoreView {
  std::string Ref{};
  std::string SourceHost{};
  std::string Created{};
  int64_t ArchiveMB = 0;
  std::string PanelVer{};
  std::optional<backup::SystemInfo> System{};
  std::vector<std::string> Notes{};
  std::string CurrentWebStack{};
  std::string CurrentDBEngine{};
  bool Full = false;
  int64_t Accounts = 0;
  std::string Hostname{};

  template <class V>
  void fields(V& v) {
    v("Ref", Ref, "ref");
    v("SourceHost", SourceHost, "source_host");
    v("Created", Created, "created");
    v("ArchiveMB", ArchiveMB, "archive_mb");
    v("PanelVer", PanelVer, "panel_ver");
    v("System", System, "system");
    v("Notes", Notes, "notes");
    v("CurrentWebStack", CurrentWebStack, "current_web_stack");
    v("CurrentDBEngine", CurrentDBEngine, "current_db_engine");
    v("Full", Full, "full");
    v("Accounts", Accounts, "accounts");
    v("Hostname", Hostname, "hostname");
  }
};

// The stack packages whose versions a system restore pins: the names that begin with one of
// these 22 prefixes.
std::span<const std::string_view> clonePinPrefixes();

// The package of a PHP series: "panel-php" and the series without dots, a suffix from the first
// hyphen kept ("8.3" panel-php83, "8.3-zts" panel-php83-zts).
std::string phpPkgForSeries(std::string_view series);

// Whether a series read from an archive may reach apt: ^\d+\.\d+(-zts)?$.
bool validPHPSeries(std::string_view series);
// Whether a package name read from an archive may reach apt: ^[a-z0-9][a-z0-9+.-]+$.
bool validPackageName(std::string_view name);

// The package versions of apt/packages.tsv (package TAB version TAB ...): a later line for a
// package wins; lines with fewer than two non-empty fields are skipped. A missing file gives
// an empty map.
std::map<std::string, std::string> readPackageVersions(const std::string& path);

// What keeps a jail profile read from an archive from building a cage: its jailkit sections
// must be ones the panel offers, its extra programs absolute paths of plain names (no option,
// blank, control character or "..") that are an executable regular file here or nothing at
// all, so that a profile cannot hand jailkit an option or copy a secret of the host into every
// cage. Empty when nothing does.
std::string cageProfileProblem(const model::JailProfile& p);

// The stanzas of the pin file for versions, one per package with a pinned prefix, sorted by
// name; names and versions that may not reach apt are reported in rejected.
std::string clonePinText(const std::map<std::string, std::string>& versions,
                         std::vector<std::string>* rejected, int* count);

// A server engine that a restored install record names: what of it this host ran before the
// restore (empty: nothing), the install key of the restored record (empty: none) and the
// install, which writes this host's own record. An engine that ran here before is never
// swapped; the others are installed, so that the accounts' databases and zones have somewhere
// to go.
struct EngineReprovisioner {
  std::string name;  // as the log names it: "database engine", "PostgreSQL"
  std::function<std::string()> current{};
  std::function<std::string()> restoredKey{};
  std::function<base::Result<void>(const std::string& key, base::Writer&)> install{};
};

// What the re-provisioning calls; see the file comment.
struct Reprovisioners {
  // ---- this host before the restore ----
  // The installed web stack variant, empty when none.
  std::function<std::string()> webStack{};
  // Family and version of the installed database server ("mariadb 11.4"), empty when none.
  std::function<std::string()> dbEngine{};

  // ---- the stack ----
  // Installs the web stack variant, or switches the running one to it.
  std::function<base::Result<void>(const std::string& variant, base::Writer&)> installWebStack{};
  std::function<base::Result<void>(base::Writer&)> connectPHPRepo{};
  std::function<std::vector<std::string>()> phpInstalled{};
  std::function<base::Result<void>(const std::string& pkg, base::Writer&)> installPHP{};
  // The engines an install record of the archive may name (the database server, PostgreSQL,
  // the DNS engine), in the order they are set up.
  std::vector<EngineReprovisioner> engines{};
  std::function<base::Result<void>(base::Writer&)> installMail{};
  std::function<base::Result<void>(const std::string& stack, base::Writer&)> switchMail{};
  // Rewrites and restarts memcached, installing it first where the host lacks it.
  std::function<base::Result<void>(base::Writer&)> applyMemcached{};
  // Applies the restored configuration's kernel settings (the panel's sysctl drop-in), which
  // refuses names and values that are not sysctl entries before writing anything.
  std::function<base::Result<void>(const std::map<std::string, std::string>&, base::Writer&)>
      applySysctl{};
  std::function<void(base::Writer&)> applyFirewall{};
  std::function<base::Result<void>(base::Writer&)> installFTP{};
  std::function<void(base::Writer&)> applyFTP{};
  std::function<base::Result<void>(base::Writer&)> installAntivirus{};
  std::function<void(base::Writer&)> applyAntivirus{};
  // The release catalogue of a language ("python", "node"): the cached one while fresh.
  std::function<base::Result<std::vector<appruntime::Series>>(const std::string& lang)>
      runtimeCatalog{};
  // Installs a catalogue entry's latest patch under the runtimes root and records the series.
  std::function<base::Result<void>(const std::string& lang, const appruntime::Series&,
                                   base::Writer&)>
      installRuntime{};
  std::function<base::Result<void>(base::Writer&)> applyDBSettings{};
  std::function<void(base::Writer&)> applyWeb{};
  // Every hosting account with whether it is jailed, in the account list's order.
  std::function<std::vector<std::pair<std::string, bool>>()> accounts{};
  // The jail profile an account's cage is built from; nullopt when it cannot be read.
  std::function<std::optional<model::JailProfile>(const std::string& user)> jailProfile{};
  std::function<base::Result<void>(const std::string& user, base::Writer&)> applyJail{};
  std::function<void(const std::string& user, base::Writer&)> reapplyOwnerApps{};
  std::function<base::Result<void>(base::Writer&)> enableWebmail{};
  // Restarts the panel a moment after the job ends, so that what it reads only at start (the
  // session secret, the API-key pepper, its keys) is the restored one.
  std::function<void(base::Writer&)> scheduleRestart{};
};

struct SystemRestorerDeps {
  state::Store& live;
  config::Store& cfg;
  job::Manager* jobs = nullptr;
  // The account restore of a full-server archive's members.
  std::function<base::Result<void>(const std::string& archive, base::Writer&, RestoreOptions)>
      restoreAccount{};
  Reprovisioners re{};
  backup::HostPaths host{};
  // The operating system's host name (gethostname when empty).
  std::function<std::string()> osHostname{};
};

class SystemRestorer {
 public:
  explicit SystemRestorer(SystemRestorerDeps deps) : deps(std::move(deps)) {}

  // ---- the wizard ----
  // The view of a system or full-server archive, or the text that refuses it.
  std::pair<std::optional<SystemRestoreView>, std::string> buildSystemRestore(
      const std::string& path, std::string_view ref) const;
  // The host name the administrator types to confirm: the configured one, else the OS's.
  std::string systemRestoreHostname() const;
  // Checks the confirmation and the archive (nullopt: the reference named no file) and starts
  // "System restore" or "Full server restore": the job's id and "", or "" and the refusal.
  std::pair<std::string, std::string> startSystemRestore(std::string_view confirmHost,
                                                         const std::optional<std::string>& archive);

  // ---- the restores ----
  base::Result<void> restoreSystem(const std::string& archive, base::Writer& log);
  base::Result<void> restoreFullServer(const std::string& archive, base::Writer& log);

  // ---- the steps of restoreSystem ----
  base::Result<void> restoreExtractStage(const std::string& archive, const std::string& stage);
  base::Result<void> restoreEtcTree(const std::string& stage, base::Writer& log);
  void restoreServerState(const std::string& stage, base::Writer& log);
  void restoreACMEState(const std::string& stage, base::Writer& log);
  void restoreAPT(const std::string& stage, base::Writer& log);
  void restoreRootSecrets(const std::string& stage, base::Writer& log);
  // The host's web stack and engines (in the order of Reprovisioners::engines) as they were
  // before restoreServerState.
  struct HostBefore {
    std::string WebStack;
    std::vector<std::string> Engines;
  };
  // Sets up the web stack, PHP and the engines; the names of the engines that could not be
  // installed.
  std::vector<std::string> restoreReprovisionCore(const backup::SystemInfo& sys,
                                                  const HostBefore& before, base::Writer& log);
  void restoreReprovisionPHP(const backup::SystemInfo& sys, base::Writer& log);
  void restoreReprovisionMail(base::Writer& log);
  void restoreReprovisionServices(base::Writer& log);
  void restoreReprovisionFinal(base::Writer& log);
  void restoreReprovisionAccounts(base::Writer& log);
  void restoreRuntimes(base::Writer& log);
  // Writes the pin file of versions; nothing without a pinned package.
  void writeClonePins(const std::map<std::string, std::string>& versions, base::Writer& log);

 private:
  SystemRestorerDeps deps;
};

}  // namespace panel::restore
