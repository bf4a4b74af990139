/*
 * Schedules host reboots through systemd timers and reads back their state. A one-time reboot is a
 * transient timer paired with a marker file, and it counts as pending while the timer is active
 * and the marker can be read. A recurring one goes from the configuration to two unit files and
 * then to the service manager, in that order; reconcileRebootTimer repeats the later steps from
 * the stored section. Commands that alter the service manager pass through change, while queries
 * call deps.run directly. The free functions check dates and clock times and format the calendar
 * values.
 */
#include "internal/reboot/reboot.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/reconcile/reconcile.h"
#include "internal/system/system.h"

namespace panel::reboot {
namespace {

// False for an empty text, so systemUptime cannot hand std::stoll an empty field. The cast is
// needed because std::isdigit is undefined for negative char values.
bool allDigits(std::string_view s) {
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return !s.empty();
}

// Expects allDigits to have passed and the value to fit an int; the callers here pass at most four
// digits.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The error code overload keeps a failed removal from throwing; a missing file is no error.
void removeFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

std::string rebootOnCalendar(std::string_view freq, std::string_view time, int64_t weekday,
                             int64_t dom) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // The time is not parsed here, it only gains seconds: "4:05" becomes "4:05:00".
  std::string clock =
      (base::TrimSpace(time).empty() ? std::string("04:00") : std::string(time)) + ":00";
  if (freq == "weekly")
    return fmt::format("{} *-*-* {}", kDays[weekday >= 0 && weekday <= 6 ? weekday : 0], clock);
  // 28 is the last day that every month has; a day of 31 gives "*-*-01".
  if (freq == "monthly")
    return fmt::format("*-*-{:02d} {}", dom >= 1 && dom <= 28 ? dom : 1, clock);
  return "*-*-* " + clock;
}

std::optional<std::pair<int, int>> parseClock(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view h = text.substr(0, colon), m = text.substr(colon + 1);
  // A second colon ends up in m and fails its size: "12:05:00" leaves "05:00", five characters.
  if (h.empty() || h.size() > 2 || m.size() != 2 || !allDigits(h) || !allDigits(m))
    return std::nullopt;
  int hour = number(h), minute = number(m);
  if (hour > 23 || minute > 59) return std::nullopt;
  return std::pair{hour, minute};
}

std::optional<std::tm> parseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  std::string_view y = text.substr(0, 4), mo = text.substr(5, 2), d = text.substr(8, 2);
  if (!allDigits(y) || !allDigits(mo) || !allDigits(d)) return std::nullopt;
  int year = number(y), month = number(mo), day = number(d);
  static const int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int last = kDaysIn[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > last) return std::nullopt;
  // The day had to be checked first, since mktime would quietly turn 31 April into 1 May. Fields
  // not set here stay zero.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  return tm;
}

std::optional<std::time_t> localMoment(std::string_view date, std::string_view clock) {
  std::optional<std::tm> day = parseDate(date);
  std::optional<std::pair<int, int>> hm = parseClock(clock);
  if (!day || !hm) return std::nullopt;
  day->tm_hour = hm->first;
  day->tm_min = hm->second;
  // -1 makes mktime work out whether daylight saving time applies at that moment; 0 would claim
  // that it does not.
  day->tm_isdst = -1;
  std::time_t t = std::mktime(&*day);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

std::string systemUptime(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return "";
  std::string_view first = base::TrimSpace(*text);
  first = first.substr(0, first.find_first_of(" \t"));
  first = first.substr(0, first.find('.'));
  // Fifteen digits fit a long long, so std::stoll cannot throw for range.
  if (!allDigits(first) || first.size() > 15) return "";
  int64_t secs = std::stoll(std::string(first));
  // 90005 seconds are 25 whole hours, so 1 day and 1 hour; their 1500 minutes leave 0 past the
  // hour, giving "1d 1h 0m".
  int64_t hours = secs / 3600, days = hours / 24, h = hours % 24, m = (secs / 60) % 60;
  if (days >= 1) return fmt::format("{}d {}h {}m", days, h, m);
  return fmt::format("{}h {}m", h, m);
}

std::string serviceUnitText() {
  return "[Unit]\nDescription=Brelvane Panel scheduled reboot\n\n[Service]\nType=oneshot\n"
         "ExecStart=/usr/bin/systemctl reboot\n";
}

std::string timerUnitText(std::string_view onCalendar) {
  return fmt::format(
      "[Unit]\nDescription=Brelvane Panel scheduled reboot timer\n\n[Timer]\nOnCalendar={}\n"
      "Persistent=false\n\n[Install]\nWantedBy=timers.target\n",
      onCalendar);
}

Host Host::Real(std::string marker) {
  Host h;
  h.marker = std::move(marker);
  h.run = [](const std::string& name, const std::vector<std::string>& args) {
    system::Output o = system::RunOutputFull(name, args);
    return std::pair<std::string, base::Result<void>>(o.text, o.err);
  };
  h.track = [](const ledger::Entry& e) { base::Ignore(ledger::Record(e)); };
  return h;
}

// With --pipe, systemd-run waits for the wrapped command and exits with its status, so a failing
// systemctl shows up in this result.
base::Result<void> Manager::change(const std::vector<std::string>& argv) {
  std::vector<std::string> args = {"--pipe", "--quiet", "--collect"};
  args.insert(args.end(), argv.begin(), argv.end());
  return deps.run("systemd-run", args).second;
}

base::Result<void> Manager::armRebootOnce(std::string_view timerOption, bool force,
                                          std::string_view markerText) {
  // Cancelling first frees the fixed unit name for the new timer and removes the old marker, so a
  // failed attempt leaves none.
  cancelRebootOnce();
  std::vector<std::string> argv = {
      "systemd-run", std::string(timerOption), "--unit=" + std::string(kOnceUnit),
      "--collect",   "/usr/bin/systemctl",     "reboot"};
  if (force) argv.push_back("--force");
  if (auto armed = change(argv); !armed)
    return base::Err(armed.error().Wrap("could not schedule the reboot"));
  base::Ignore(base::WriteFileAtomic(deps.marker, std::string(markerText), 0600));
  return {};
}

void Manager::cancelRebootOnce() {
  std::string timer = std::string(kOnceUnit) + ".timer";
  base::Ignore(change({"systemctl", "stop", timer}));
  // A failed unit stays loaded under its name until its state is reset.
  base::Ignore(change({"systemctl", "reset-failed", timer, std::string(kOnceUnit) + ".service"}));
  removeFile(deps.marker);
}

std::string Manager::rebootOncePending() {
  auto text = base::ReadFile(deps.marker);
  if (!text) return "";
  auto [out, err] = deps.run("systemctl", {"is-active", std::string(kOnceUnit) + ".timer"});
  // The printed state decides, not err: systemctl is-active exits with an error for an inactive
  // timer as well.
  if (base::TrimSpace(out) == "active") return std::string(base::TrimSpace(*text));
  removeFile(deps.marker);
  return "";
}

base::Result<void> Manager::saveRecurringReboot(const config::RebootConfig& want) {
  config::RebootConfig stored = want;
  stored.Recurring = true;
  // The unit files follow the stored section at every start: files written after a failed save
  // would be taken back then, with the page having said the schedule was saved.
  if (auto saved = cfg.Update([&](config::Config& c) { c.Reboot = stored; }); !saved)
    return base::Err(saved.error().Wrap("could not save the recurring reboot"));
  return applyRecurringReboot(stored);
}

base::Result<void> Manager::applyRecurringReboot(const config::RebootConfig& r) {
  std::string calendar = rebootOnCalendar(r.Freq, r.Time, r.Weekday, r.Dom);
  bool changed = false;
  for (const reconcile::Artifact& a :
       {reconcile::Artifact{servicePath(), 0644, serviceUnitText()},
        reconcile::Artifact{timerPath(), 0644, timerUnitText(calendar)}}) {
    auto wrote = a.Apply();
    if (!wrote) return base::Err(wrote.error().Wrap("write " + a.Path));
    // Apply's value tells whether it wrote the file; one rewritten file out of the two is enough
    // for a reload.
    changed = changed || *wrote;
  }
  if (deps.track) {
    ledger::Entry e;
    e.Component = std::string(kLedgerComponent);
    e.Services = {std::string(kTimerUnit)};
    e.Files = {servicePath(), timerPath()};
    deps.track(e);
  }
  // systemd works from the units it has loaded, so the reload must come before the timer is
  // enabled and started.
  if (changed) base::Ignore(change({"systemctl", "daemon-reload"}));
  if (auto enabled = change({"systemctl", "enable", "--now", std::string(kTimerUnit)}); !enabled)
    return base::Err(enabled.error().Wrap("could not enable the recurring reboot timer"));
  return {};
}

// The timer is disabled while its file is still there; the reload after the removal makes the
// service manager forget both units.
void Manager::removeRecurringUnits() {
  base::Ignore(change({"systemctl", "disable", "--now", std::string(kTimerUnit)}));
  removeFile(timerPath());
  removeFile(servicePath());
  base::Ignore(change({"systemctl", "daemon-reload"}));
}

base::Result<void> Manager::cancelRecurringReboot() {
  // With recurring already off nothing is saved, but leftover units are still removed.
  if (cfg.Get()->Reboot.Recurring) {
    auto saved = cfg.Update([](config::Config& c) { c.Reboot.Recurring = false; });
    if (!saved) return base::Err(saved.error().Wrap("could not save the recurring reboot"));
  }
  removeRecurringUnits();
  return {};
}

void Manager::reconcileRebootTimer() {
  config::RebootConfig r = cfg.Get()->Reboot;
  if (r.Recurring) {
    base::Ignore(applyRecurringReboot(r));
  } else if (exists(timerPath())) {
    // Reached only when a timer file exists, so a start with nothing scheduled runs no command.
    removeRecurringUnits();
  }
}

std::string Manager::rebootNextElapse() {
  auto [out, err] = deps.run(
      "systemctl", {"show", std::string(kTimerUnit), "-p", "NextElapseUSecRealtime", "--value"});
  if (!err) return "";
  return std::string(base::TrimSpace(out));
}

}  // namespace panel::reboot
