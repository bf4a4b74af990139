#pragma once
// Scheduled scans: any number of recurring scans (kind "avscanscheds") of every account's home,
// one account's home or a list of paths, hourly, daily, weekly or monthly in UTC. A loop started
// with the service starts due schedules as jobs, each of which starts a scan and ends; the
// engine's completion hook brings the scan's outcome back into its schedule.
//
//   antivirus::Schedules scheds({.store = store, .cfg = cfg, .av = av, .homes = homes,
//                                .startJob = start});
//   scheds.migrateAVSchedule();                 // once at start
//   std::jthread loop([&](std::stop_token t) { scheds.avScanSchedLoop(60s, t); });

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/antivirus/antivirus.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/model/backup.h"
#include "internal/state/state.h"

namespace panel::antivirus {

inline constexpr std::string_view kScheduleKind = "avscanscheds";

struct SchedulesDeps {
  state::Store& store;
  config::Store& cfg;
  Manager& av;
  // (user name, home) of every hosting account, in the account list's order.
  std::function<std::vector<std::pair<std::string, std::string>>()> homes;
  // Starts a job of title in lane running work (the job manager's startRefOwned, no owner).
  std::function<void(std::string title, std::string lane,
                     std::function<base::Result<void>(base::Writer&)> work)>
      startJob;
  std::function<base::Time()> now{};  // the clock; the system's when empty
};

class Schedules {
 public:
  explicit Schedules(SchedulesDeps d) : deps(std::move(d)) {}

  // Every schedule that loads, newest first.
  std::vector<model::AVScanSchedule> avScanScheds() const;
  // Gives a new schedule its ID and Created, sets NextRun from now and saves it.
  base::Result<void> saveAVScanSched(model::AVScanSchedule& s) const;
  // The paths a schedule scans now.
  std::vector<std::string> avSchedPaths(const model::AVScanSchedule& s) const;
  // Starts the scan of schedule id at once; the scan's ID.
  base::Result<std::string> startSchedScan(std::string_view id) const;
  // The body of the job of a due schedule.
  base::Result<void> runAVScanSched(std::string_view id, base::Writer& log) const;
  // Runs until stop: NextRun for enabled schedules without one, then a pass every period.
  void avScanSchedLoop(std::chrono::seconds period, std::stop_token stop) const;
  // One tick of the loop: starts a job for every due schedule (nothing without ClamAV).
  void tick() const;
  // Brings a finished scan's status and count into the schedule that started it.
  void updateSchedSnapshot(std::string_view scanID, std::string_view status,
                           int64_t infected) const;
  // Turns the former single schedule of the configuration into a schedule record.
  void migrateAVSchedule() const;
  // "Home of bob", "All home directories", the only path or "N paths".
  static std::string avSchedTargetLabel(const model::AVScanSchedule& s);

 private:
  base::Time now() const { return deps.now ? deps.now() : base::Time::Now(); }
  SchedulesDeps deps;
};

}  // namespace panel::antivirus
