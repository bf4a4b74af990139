#pragma once
// The panel's self-update: an updater script started as a transient systemd unit that outlives
// the panel's restart. It keeps the installed versions' package files first, upgrades the
// language packs, the panel and its webmail through apt, waits for the login page to answer on
// the panel's own port, and reinstalls the kept files when the panel does not come back.
//
// The update starts only when apt's candidate for the panel comes from a source whose
// "signed-by" keyring holds the key the administrator pinned: apt then verifies the packages
// before dpkg unpacks them over the running program.
//
//   selfupdate::Updater u({.listen = [&] { return cfg.Get()->Panel.Listen; }, ...});
//   TRY(u.startSelfUpdate());

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/updates/upgrade.h"

namespace panel::selfupdate {

// The values the updater script carries as data.
struct ScriptParams {
  std::string optRoot = "/opt/panel";  // the package's directory: var, lang
  int port = 8443;                     // the panel's HTTPS port on loopback
  int probes = 30;
  std::string probeWait = "2";  // seconds between probes, as sleep takes them
};
// The updater script.
std::string updaterScript(const ScriptParams& p);

// The port of a listen address ("0.0.0.0:8443", "[::]:443", ":8443"); an error otherwise.
base::Result<int> listenPort(std::string_view listen);

// The sources of the candidate version in "apt-cache policy" output, as apt names its indexes
// ("copy:/r panel/main amd64 Packages").
std::vector<std::string> candidateSources(std::string_view policy);
// The sources.list entry ("/etc/apt/sources.list.d/x.list:1") of the index named description in
// "apt-get indextargets" output; empty when none.
std::string sourcesEntryOf(std::string_view indextargets, std::string_view description);
// The "signed-by" keyring of a one-line source; empty when it has none or trusts without
// checking ("trusted=yes").
std::string signedByOf(std::string_view sourceLine);

// Whether dpkg reports the package "install ok installed".
bool dpkgInstalled(const updates::Commands& cmd, const std::string& pkg);

struct UpdaterDeps {
  std::string optRoot = "/opt/panel";
  // The panel's listen address (config panel.listen).
  std::function<std::string()> listen{};
  // The signing key's fingerprint the administrator entered (config php_repo).
  std::function<std::string()> keyFingerprint{};
  // Empty: updates::SystemCommands().
  std::optional<updates::Commands> commands{};
  // The probes of the script; tests shorten them.
  int probes = 30;
  std::string probeWait = "2";
};

class Updater {
 public:
  explicit Updater(UpdaterDeps deps);

  // Checks the panel's package and its source, writes the script and a fresh log, and starts
  // the unit "panel-selfupdate".
  base::Result<void> startSelfUpdate() const;
  // Refuses unless apt's candidate for the panel comes only from sources signed by the pinned
  // key, and their lists, refreshed, still verify.
  base::Result<void> checkPanelSource() const;

  std::string logPath() const { return deps.optRoot + "/var/log/self-update.log"; }
  std::string scriptPath() const { return deps.optRoot + "/var/self-update.sh"; }

 private:
  // Refuses unless every source of apt's candidate for the panel is signed by the pinned key;
  // the sources.list files that name them otherwise.
  base::Result<std::vector<std::string>> checkCandidateSources(const std::string& pinned) const;

  UpdaterDeps deps;
  updates::Commands cmd;
};

}  // namespace panel::selfupdate
