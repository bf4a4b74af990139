#pragma once
// The panel's self-update: an updater script started as a transient systemd unit that outlives
// the panel's restart. Before it starts, the panel refreshes apt's lists, works out what the
// update installs (the panel, its webmail, the language packs, and every package of the
// panel's they bring) and checks that each comes, at that version, from a source signed by the
// key the administrator pinned. The script keeps the installed versions' package files, installs
// exactly the checked versions, and calls the update done only when dpkg has them and the
// program answering the login page on the panel's port is the new version; otherwise it
// reinstalls the kept files and says whether that put the panel back.
//
//   selfupdate::Updater u({.listen = [&] { return cfg.Get()->Panel.Listen; }, ...});
//   TRY(u.startSelfUpdate());

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/updates/upgrade.h"

namespace panel::selfupdate {

// The values the updater script carries as data.
struct ScriptParams {
  std::string optRoot = "/opt/panel";  // the package's directory: var
  int port = 8443;                     // the panel's HTTPS port on loopback
  int probes = 30;
  std::string probeWait = "2";         // seconds between probes, as sleep takes them
  std::string target{};                // the version of brelvane-panel the update installs
  std::vector<std::string> install{};  // "name=version" of every package it installs
};
// The updater script.
std::string updaterScript(const ScriptParams& p);

// The port of a listen address ("0.0.0.0:8443", "[::]:443", ":8443"); an error otherwise.
base::Result<int> listenPort(std::string_view listen);

// The packages and versions an "apt-get -s install" would install ("Inst" lines).
std::map<std::string, std::string> simulatedInstalls(std::string_view output);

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

// What an update installs, checked.
struct UpdatePlan {
  std::string target{};                // brelvane-panel's new version
  std::vector<std::string> install{};  // "name=version", each from the registry
  std::vector<std::string> notes{};    // log lines about what is left out
};

class Updater {
 public:
  explicit Updater(UpdaterDeps deps);

  // Checks the panel's package and the update, writes the script and a fresh log, and starts
  // the unit "panel-selfupdate".
  base::Result<void> startSelfUpdate() const;
  // Refreshes apt's lists and works out the update; refuses unless apt can install it and every
  // package of the panel's it installs comes from sources signed by the pinned key.
  base::Result<UpdatePlan> plan() const;

  std::string logPath() const { return deps.optRoot + "/var/log/self-update.log"; }
  std::string scriptPath() const { return deps.optRoot + "/var/self-update.sh"; }

 private:
  // The language packs to bring up to date: the installed ones and those whose catalogue the
  // panel holds, when the registry has them; notes says what is left out.
  std::vector<std::string> languagePacks(std::vector<std::string>& notes) const;

  UpdaterDeps deps;
  updates::Commands cmd;
};

}  // namespace panel::selfupdate
