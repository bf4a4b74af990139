#pragma once
// Reboots handed to the service manager as timers, so that they happen whether or not the panel
// runs then: the one-time reboot is the transient timer "panel-reboot-once" (made with
// systemd-run, described by a marker file under the panel root), the recurring one the unit pair
// "panel-reboot.service" and "panel-reboot.timer", which follow the configuration section
// `reboot`. Also the calendar, date and clock rules of the reboot forms and the host's uptime.
//
//   reboot::Manager m(cfg, reboot::Host::Real(cfg.Path("var/run/reboot-once.marker")));
//   TRY(m.armRebootOnce("--on-active=15min", false, "Reboot in 15 minute(s)"));

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/ledger/ledger.h"

namespace panel::reboot {

inline constexpr std::string_view kOnceUnit = "panel-reboot-once";
inline constexpr std::string_view kServiceUnit = "panel-reboot.service";
inline constexpr std::string_view kTimerUnit = "panel-reboot.timer";
// The ledger component the unit files belong to, so that an uninstall stops the timer too.
inline constexpr std::string_view kLedgerComponent = "sysadmin";
inline constexpr int64_t kMaxDelayMinutes = 1440;

// The OnCalendar= value of a recurring schedule: "Mon *-*-* 04:00:00" (weekly; a weekday outside
// 0..6 counts as Sunday), "*-*-05 03:30:00" (monthly; a day outside 1..28 counts as 1) or
// "*-*-* 23:15:00" (anything else). A blank time is "04:00".
std::string rebootOnCalendar(std::string_view freq, std::string_view time, int64_t weekday,
                             int64_t dom);

// hour:minute on a 24-hour clock (the hour in one or two digits, the minute in two), nothing
// else; nothing when text is not one.
std::optional<std::pair<int, int>> parseClock(std::string_view text);
// YYYY-MM-DD of a day that exists; nothing otherwise.
std::optional<std::tm> parseDate(std::string_view text);
// The moment of date and clock in the server's local time zone; nothing when either is invalid.
std::optional<std::time_t> localMoment(std::string_view date, std::string_view clock);

// The uptime as "3d 4h 12m" (or "4h 12m" under a day) from the first field of path; "" when it
// cannot be read.
std::string systemUptime(const std::string& path = "/proc/uptime");

// The contents of the two recurring unit files.
std::string serviceUnitText();
std::string timerUnitText(std::string_view onCalendar);

// What the manager runs and where it writes; Real() is the host itself.
struct Host {
  std::string unitDir = "/etc/systemd/system";
  std::string marker;  // the one-time marker
  // Runs a program and returns its combined output and outcome.
  std::function<std::pair<std::string, base::Result<void>>(const std::string& name,
                                                           const std::vector<std::string>& args)>
      run;
  // Records the unit files and the timer for the ledger.
  std::function<void(const ledger::Entry&)> track;

  static Host Real(std::string marker);
};

class Manager {
 public:
  Manager(config::Store& cfg, Host host) : cfg(cfg), deps(std::move(host)) {}

  // Replaces any pending one-time reboot with a transient timer (timerOption is
  // "--on-active=..." or "--on-calendar=...") and writes the marker text. Fails with
  // "could not schedule the reboot: %w"; an earlier one is cancelled by then.
  base::Result<void> armRebootOnce(std::string_view timerOption, bool force,
                                   std::string_view markerText);
  // Stops the one-time timer and removes the marker; failures are ignored.
  void cancelRebootOnce();
  // The marker text while the one-time timer is active; a stale marker is removed.
  std::string rebootOncePending();

  // Stores the schedule (recurring, with all four values) and then applies it. A store that
  // fails is reported ("could not save the recurring reboot: %w") and touches no unit file.
  base::Result<void> saveRecurringReboot(const config::RebootConfig& want);
  // Writes the two unit files where they differ ("write %s: %w"), reloads the service manager
  // when one changed and enables and starts the timer ("could not enable the recurring reboot
  // timer: %w").
  base::Result<void> applyRecurringReboot(const config::RebootConfig& r);
  // Stores recurring off, then disables the timer and removes both files. A store that fails is
  // reported and touches no unit file; the service manager's failures are ignored.
  base::Result<void> cancelRecurringReboot();
  // At start: the unit files follow the stored section (applied when on, removed when off but
  // present).
  void reconcileRebootTimer();
  // The recurring timer's next run as the service manager prints it; "" when unknown.
  std::string rebootNextElapse();

  std::string servicePath() const { return deps.unitDir + "/" + std::string(kServiceUnit); }
  std::string timerPath() const { return deps.unitDir + "/" + std::string(kTimerUnit); }

  // What the manager runs and writes; tests replace entries.
  Host& host() { return deps; }

 private:
  // Runs argv wrapped in "systemd-run --pipe --quiet --collect", output dropped.
  base::Result<void> change(const std::vector<std::string>& argv);
  void removeRecurringUnits();

  config::Store& cfg;
  Host deps;
};

}  // namespace panel::reboot
