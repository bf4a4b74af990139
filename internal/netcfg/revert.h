#pragma once
// The host's one revert slot: a risky network change is applied at once and, in the same step,
// a shell script that restores the previous state is scheduled by a transient systemd timer
// ("panel-netrevert") to run after the revert delay, unless the administrator confirms. Nothing
// lives in memory: the slot is files under the panel root's var/run plus the timer, so a
// pending revert survives a restart of the panel.
//
// While a change awaits confirmation a new risky change is refused (RequireIdle), so the one
// that can be reverted is always the one the banner names. A routing change also stashes the
// configuration lists it replaced: they come back when its revert has run and are dropped on
// confirmation.
//
//   TRY(slot.RequireIdle());
//   ... apply ...
//   TRY(slot.armRevert("routing", undo, log));

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/netcfg/apply.h"

namespace panel::netcfg {

inline constexpr int kRevertDelaySecs = 60;
inline constexpr const char* kPendingRefusal =
    "confirm or revert the pending network change first";

// The catalog lookup: a key and name/value pairs.
using Translate = std::function<std::string(const std::string& key,
                                            const std::vector<std::pair<std::string, std::string>>&)>;
// The banner label of a pending kind ("routing", "iface:<name>", "ifacedown:<name>", "options").
std::string pendingLabel(const Translate& tr, const std::string& kind);

class RevertSlot {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // delaySecs is the revert delay; tests shorten it. sysctlFile is the kernel options file. now
  // is the clock the deadline is counted by, empty meaning the system clock.
  RevertSlot(config::Store& store, Runner run, Query query, int delaySecs = kRevertDelaySecs,
             std::string sysctlFile = kSysctlFile, Clock now = {});

  std::string scriptPath() const;
  std::string markerPath() const;
  std::string backupPath() const;
  std::string optionsPath() const;
  std::string cascadePath() const;
  std::string routingStashPath() const;
  int delay() const { return delaySecs; }

  // Fails with kPendingRefusal while a change awaits confirmation.
  base::Result<void> RequireIdle();
  // Writes the script running commands, the marker, and schedules the timer. Refuses while a
  // change is pending. A failure to schedule removes the script and marker again: no revert is
  // left half-armed, and the caller rolls its change back.
  base::Result<void> armRevert(const std::string& kind, const std::string& commands,
                               base::Writer& log);
  // Runs the pending revert now, then restores the stashed routing configuration.
  base::Result<void> revertNow(base::Writer& log);
  // Keeps the change: stops the timer, removes the revert files and the routing stash.
  void confirmRevert();
  void cancelRevertTimer();
  // The pending kind and the seconds left; {"", 0} when nothing is pending. A settled slot
  // (timer gone) is cleared, its queued remaps with it; a revert that ran outside the panel gets
  // its configuration back.
  std::pair<std::string, int64_t> revertPending();
  bool revertTimerActive();

  // Applies the kernel options with an armed revert; the configuration changes on confirmation.
  base::Result<void> applyNetOptionsArmed(bool ipv6, bool forwarding, base::Writer& log);
  // Stores the staged options into the configuration and removes them.
  void commitNetOptions();

  // Keeps the routing lists a change replaces, for the revert.
  base::Result<void> stashRouting(const config::NetworkConfig& previous);
  // Puts the stashed routing lists back into the configuration and removes the stash.
  void restoreRoutingStash();

 private:
  config::Store& store;
  Runner run;
  Query query;
  int delaySecs;
  std::string sysctlFile;
  Clock now;

  double nowSecs() const;
};

}  // namespace panel::netcfg
