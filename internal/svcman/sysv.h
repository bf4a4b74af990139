#pragma once
// Services that only ship a SysV init script (Debian's exim4): the unit systemd's SysV generator
// makes of /etc/init.d/<name> where no unit file of that name exists, and their enablement
// through the rc<N>.d links, as systemd-sysv-install keeps it.
//
// The runtime runs such a unit through its script: "start", "stop", "reload", and "status" for
// its state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/svcman/unit.h"

namespace panel::svcman {

// The "### BEGIN INIT INFO" block of an init script.
struct LsbHeader {
  std::string shortDescription;
  std::string description;
  std::vector<std::string> requiredStart;  // "$network", "postgresql", ...
  std::vector<std::string> shouldStart;
  std::vector<std::string> startBefore;  // X-Start-Before
};

LsbHeader ParseLsbHeader(std::string_view script);

// The unit file text the generator writes for the script at scriptPath (as the host sees it):
// Type=forking with RemainAfterExit=yes and no main process, start/stop/reload through the
// script (reload only where the script knows it), the header's dependencies as After=, Before=
// and Wants=.
std::string SysvUnitText(const std::string& scriptPath, std::string_view script);

// The init script a unit name stands for under paths.root, when it is an executable file.
std::optional<std::string> SysvScript(const Paths& paths, const UnitName& name);

// Whether the script starts in the multi-user runlevels (an "S" link in rc2.d to rc5.d).
bool SysvEnabled(const Paths& paths, const std::string& script);
// Turns the runlevel links of the script on or off as update-rc.d enable/disable does ("S"
// and "K" links swap names); enable makes the links where there are none.
base::Result<void> SetSysvEnabled(const Paths& paths, const std::string& script, bool enabled);

}  // namespace panel::svcman
