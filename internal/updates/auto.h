#pragma once
// Automatic updates: the Updates page's settings (config section "updates") turned into host
// configuration, the apt periodic and unattended-upgrades drop-ins and the daily upgrade
// timer's drop-in, with unattended-upgrades installed and the apt timers enabled when the
// updates run on their own.
//
//   config::UpdatesConfig u = TRY(saveUpdatesForm(cfg, form));
//   TRY(mgr.applyUpdatesConfig(u, jobLog));

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/reconcile/reconcile.h"

namespace panel::updates {

// The first line of both apt drop-ins.
inline constexpr std::string_view kManagedHeader =
    "// Managed by Brelvane Panel — Administration → Updates. Do not edit.\n";

// Whether the text is a 24-hour time of day "HH:MM".
bool validClock(std::string_view t);

// The settings form's values: auto, security_only, auto_reboot are on exactly when "on"; times
// are trimmed, and stored empty unless they are HH:MM.
struct UpdatesForm {
  std::string Auto, SecurityOnly, Time, AutoReboot, RebootTime;
};
config::UpdatesConfig updatesFromForm(const UpdatesForm& form);

// The periodic drop-in's text.
std::string periodicContent(const config::UpdatesConfig& u);
// The origins and reboot drop-in's text for a host whose os-release ID is osID.
std::string unattendedContent(const config::UpdatesConfig& u, std::string_view osID);
// The timer drop-in's text.
std::string timerContent(const config::UpdatesConfig& u);

// Where the drop-ins live; tests move them below a scratch root.
struct DropinPaths {
  std::string Periodic = "/etc/apt/apt.conf.d/21panel-auto-upgrades";
  std::string Unattended = "/etc/apt/apt.conf.d/52panel-unattended";
  std::string Timer = "/etc/systemd/system/apt-daily-upgrade.timer.d/10-panel.conf";

  static DropinPaths Under(const std::string& root);
};

// The apt artifacts: the periodic file always, the origins file when auto is on.
std::vector<reconcile::Artifact> updatesArtifacts(const config::UpdatesConfig& u,
                                                  std::string_view osID,
                                                  const DropinPaths& paths = {});

}  // namespace panel::updates
