#pragma once
// The running side of the service-manager stand-in: starting, stopping, reloading and signalling
// units, their recorded state and their captured output.
//
// Every started service gets a supervisor process of its own (double-forked, in its own session,
// a child subreaper so that daemons which fork stay its descendants). The supervisor holds an
// open-file-description lock on the unit's lock file for as long as it lives: a unit whose lock is
// free has no processes, whatever its state file says. The supervisor runs the Exec commands,
// copies their output into the unit's journal file, records MainPID and the unit's states, and on
// SIGTERM stops the unit (ExecStop, then KillSignal to the unit's processes, then SIGKILL). A
// start returns once the service is ready: a simple service once it runs, a forking one once
// its starter has exited and its PID file names a process of the unit, a notify one once its
// main process has sent READY=1 to the supervisor's NOTIFY_SOCKET (notify.h).
//
// A unit made of an init script has no supervisor: its commands run to their end from the
// calling systemctl, and its state is what the script's "status" answers.
//
// Layout under Paths::state:
//   units/<unit>/state     key=value lines (ActiveState, SubState, MainPID, ...)
//   units/<unit>/lock      the supervisor's lock
//   journal/<unit>.log     captured output: "<usec>\t<identifier>\t<pid>\t<text>" lines
//   enabled/<unit>         enablement recorded by "systemctl enable"
//   transient/<unit>       units created by systemd-run
//   run-tmpfiles           there once the run-time entries of tmpfiles.d have been laid out, as
//                          systemd does at boot, before the first service (a boot empties /run,
//                          this directory with it)

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/svcman/cgroup.h"
#include "internal/svcman/exec.h"
#include "internal/svcman/unit.h"

namespace panel::svcman {

// What the stand-in records of a unit.
struct UnitState {
  std::string activeState = "inactive";  // active, activating, deactivating, inactive, failed
  std::string subState = "dead";         // running, exited, waiting, start, stop, dead, failed
  std::string result = "success";        // success, exit-code, signal, timeout, resources
  int64_t mainPid = 0;
  int64_t supervisorPid = 0;
  int64_t nRestarts = 0;
  int64_t execMainStatus = 0;
  std::string execMainCode;  // "exited" or "killed"
  std::string slice;
  int64_t activeEnterUsec = 0;
  std::string statusText;    // the last STATUS= a notify service sent
  std::string controlGroup;  // the group its commands run in, relative to Paths::cgroup
};

// One line of captured output.
struct JournalEntry {
  int64_t usec = 0;
  std::string unit;
  std::string identifier;
  int64_t pid = 0;
  std::string message;
};

class Runtime {
 public:
  explicit Runtime(Paths paths);

  const Paths& paths() const { return p; }

  // The unit's state as it is now: a recorded running state whose supervisor is gone reads as
  // failed.
  UnitState State(const std::string& unit) const;
  // Whether a supervisor of the unit is alive.
  bool Running(const std::string& unit) const;

  // Starts the unit and returns when it has started (for oneshot units: when it has finished).
  // A unit that is already active is left alone.
  base::Result<void> Start(const Unit& unit);
  // Stops the unit and returns when its processes are gone. An inactive unit is left alone.
  base::Result<void> Stop(const std::string& unit);
  // As Stop(unit.name.full), but a unit generated from an init script runs its "stop" whatever
  // was recorded (the script may have been started outside the stand-in).
  base::Result<void> Stop(const Unit& unit);
  // The state as systemctl reports it: for a unit generated from an init script, what its
  // "status" says where it knows (0 running, 3 stopped, 1 and 2 dead), else as State.
  UnitState Query(const Unit& unit) const;
  // Runs ExecReload (with $MAINPID), or sends SIGHUP to the main process when there is none.
  base::Result<void> Reload(const Unit& unit);
  // Sends sig to the unit's main process (mainOnly) or to all of its processes. For a slice,
  // to the processes of every unit in it.
  base::Result<void> Kill(const std::string& unit, int sig, bool mainOnly);
  // Moves a failed unit back to inactive (and forgets a failed transient unit).
  void ResetFailed(const std::string& unit);
  // Units with recorded state, sorted.
  std::vector<std::string> KnownUnits() const;
  // CPU time of the unit's processes in nanoseconds, when it has any.
  std::optional<uint64_t> CPUUsageNSec(const std::string& unit) const;
  // The memory and block I/O of the control group of a running unit or of a slice, as the
  // kernel counts them; nothing where the unit has no group.
  std::optional<uint64_t> MemoryCurrent(const std::string& unit) const;
  std::optional<IOCounters> IO(const std::string& unit) const;
  const Cgroups& cgroups() const { return cg; }

  // Enablement recorded by "systemctl enable".
  bool EnabledRecord(const std::string& unit) const;
  base::Result<void> SetEnabledRecord(const std::string& unit, bool enabled);

  // Writes a transient unit file.
  base::Result<void> WriteTransient(const std::string& unit, std::string_view content);
  // Appends captured output of a unit: complete lines, identifier and pid.
  void AppendJournal(const std::string& unit, std::string_view identifier, int64_t pid,
                     std::string_view text) const;
  // Every captured line of the given units (all units when empty), oldest first.
  std::vector<JournalEntry> ReadJournal(const std::vector<std::string>& units) const;
  // The journal files of the given units (all present ones when empty).
  std::vector<std::string> JournalFiles(const std::vector<std::string>& units) const;
  // Parses one line of a journal file.
  static std::optional<JournalEntry> ParseJournalLine(std::string_view unit, std::string_view line);

  std::string UnitDir(const std::string& unit) const;
  base::Result<void> WriteState(const std::string& unit, const UnitState& st) const;

 private:
  UnitState readState(const std::string& unit) const;
  base::Result<void> startSysv(const Unit& unit);
  // Runs the commands of every key= line of the unit to their end, one after the other, with
  // their output in the unit's journal when journaled.
  base::Result<void> runLines(const Unit& unit, std::string_view key,
                              const std::map<std::string, std::string>& extra,
                              bool journaled) const;
  // Runs one command; its wait status, or an error when it could not start or timed out (its
  // session is killed then).
  base::Result<int> runCommand(const Unit& unit, const ExecContext& ctx, const ExecCommand& cmd,
                               const std::map<std::string, std::string>& extra,
                               std::chrono::microseconds timeout, bool journaled) const;

  // The group of a running unit or of a slice, relative to Paths::cgroup.
  std::optional<std::string> groupOf(const std::string& unit) const;

  Paths p;
  Cgroups cg;
};

// Loads a unit for running it. Where a package ships a SysV script in /etc/init.d and its
// service unit needs systemd itself (D-Bus activation, systemd's own helpers, or an umbrella
// unit whose ExecStart does nothing while systemd pulls in the real units), the unit's [Service]
// is replaced by the one the SysV generator makes of the script (sysv.h).
base::Result<std::optional<Unit>> LoadRunnableUnit(const Paths& paths, const UnitName& name);

// Units that only carry a state here: slices (which get their control group, cgroup.h),
// targets, sockets, mounts, devices and scopes. Starting one marks it active. Services, timers and
// path units run under a supervisor.
bool IsPassiveUnit(const UnitName& name);

// The first Condition*= of the unit's [Unit] section that does not hold ("ConditionPathExists=
// /etc/x"), or empty when the unit may start: a unit whose conditions fail is skipped, not
// failed. Conditions prefixed "|" hold when any of them does, the others must all hold, "!"
// negates. Conditions on paths are checked; those on host facts the stand-in cannot judge
// (virtualisation, kernel, security, ...) hold.
std::string FailedCondition(const Unit& unit);

// The directory of the stand-in's command links, put first on the PATH of the services it starts
// so that a service that calls systemctl reaches the stand-in too. Set once by main().
void SetCommandDir(std::string dir);
const std::string& CommandDir();

}  // namespace panel::svcman
