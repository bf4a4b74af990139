/*
 * Keeps recurring scans as records in the state store and holds none in memory, so a method loads
 * a record, changes it and saves it back. The loop calls tick, which moves a due record's NextRun
 * on and hands startJob a closure; the closure runs runAVScanSched, which goes through
 * startSchedScan to the engine. The scan ID saved there is what updateSchedSnapshot later matches
 * to store the outcome.
 */
#include "internal/antivirus/schedule.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/strings.h"

namespace panel::antivirus {

// Records that fail to load are skipped, and a store that cannot be listed gives an empty list.
// Schedules created at the same moment keep the store's order.
std::vector<model::AVScanSchedule> Schedules::avScanScheds() const {
  std::vector<model::AVScanSchedule> out;
  auto names = deps.store.List(kScheduleKind);
  if (!names) return out;
  for (const std::string& n : *names) {
    if (auto s = state::Load<model::AVScanSchedule>(deps.store, kScheduleKind, n)) {
      out.push_back(std::move(*s));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return b.Created < a.Created; });
  return out;
}

// NextRun is worked out afresh on each save, so an edited schedule does not keep a time that came
// from its old settings.
base::Result<void> Schedules::saveAVScanSched(model::AVScanSchedule& s) const {
  if (s.ID.empty()) {
    // Sixteen bytes make 32 hex digits, of which the first 12 stay: 48 random bits.
    s.ID = base::HexEncode(base::RandomBytes(16)).substr(0, 12);
    s.Created = now();
  }
  s.NextRun = model::nextBackupRun(s.Schedule, now());
  return state::Save(deps.store, kScheduleKind, s.ID, s);
}

std::vector<std::string> Schedules::avSchedPaths(const model::AVScanSchedule& s) const {
  std::vector<std::string> out;
  // A "user" target whose account is not in the list yields no path, and neither does an unset
  // homes callback; startSchedScan then refuses to start.
  if (s.Target == "user" || s.Target == "homes") {
    for (const auto& [user, home] : deps.homes ? deps.homes() : decltype(deps.homes())()) {
      if (s.Target == "homes" || user == s.User) out.push_back(home);
    }
    return out;
  }
  for (const std::string& p : s.Paths) {
    std::string t(base::TrimSpace(p));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

base::Result<std::string> Schedules::startSchedScan(std::string_view id) const {
  auto s = TRY(state::Load<model::AVScanSchedule>(deps.store, kScheduleKind, id));
  std::vector<std::string> paths = avSchedPaths(s);
  // Returns before anything is saved, so LastRun and LastStatus still describe the previous
  // attempt.
  if (paths.empty()) return base::Err("schedule {} has nothing to scan", s.Name);
  auto scan = deps.av.StartScanMulti(paths, "schedule: " + s.Name, "");
  s.LastRun = now();
  if (!scan) {
    s.LastStatus = "error";
    base::Ignore(state::Save(deps.store, kScheduleKind, s.ID, s));
    return base::Err(scan.error());
  }
  s.LastScanID = scan->ID;
  s.LastStatus = "running";
  s.LastFound = 0;
  base::Ignore(state::Save(deps.store, kScheduleKind, s.ID, s));
  return scan->ID;
}

std::string Schedules::avSchedTargetLabel(const model::AVScanSchedule& s) {
  if (s.Target == "user") return "Home of " + s.User;
  if (s.Target == "homes") return "All home directories";
  if (s.Paths.size() == 1) return s.Paths[0];
  return fmt::format("{} paths", s.Paths.size());
}

base::Result<void> Schedules::runAVScanSched(std::string_view id, base::Writer& log) const {
  // A schedule that does not load only costs this log line: startSchedScan loads it again and
  // returns the error.
  if (auto s = state::Load<model::AVScanSchedule>(deps.store, kScheduleKind, id)) {
    TRY(log.Write("==> Scanning " + avSchedTargetLabel(*s) + "\n"));
  }
  std::string scan = TRY(startSchedScan(id));
  TRY(log.Write("==> Scan " + scan + " started\n"));
  return {};
}

void Schedules::tick() const {
  if (!deps.av.EngineInstalled()) return;
  base::Time t = now();
  for (model::AVScanSchedule& s : avScanScheds()) {
    // A zero NextRun means not planned yet; without its own check it would count as long overdue.
    if (!s.Enabled || s.Schedule.Freq == "off" || s.NextRun.IsZero() || s.NextRun > t) continue;
    // Saved before the job starts, so a scan that fails is not started again on the next tick.
    // Counting from t, not from the old NextRun, turns several missed runs into one.
    s.NextRun = model::nextBackupRun(s.Schedule, t);
    base::Ignore(state::Save(deps.store, kScheduleKind, s.ID, s));
    // The ID in the title keeps two schedules of one name from being taken for one job.
    if (deps.startJob) {
      // The closure copies the ID because s ends with this loop, while the job may run later; it
      // also holds this, so the Schedules object must outlive its jobs.
      deps.startJob(fmt::format("Scheduled scan: {} ({})", s.Name, s.ID), "avscan-sched",
                    [this, id = s.ID](base::Writer& log) { return runAVScanSched(id, log); });
    }
  }
}

void Schedules::avScanSchedLoop(std::chrono::seconds period, std::stop_token stop) const {
  for (model::AVScanSchedule& s : avScanScheds()) {
    if (!s.Enabled || s.Schedule.Freq == "off" || !s.NextRun.IsZero()) continue;
    s.NextRun = model::nextBackupRun(s.Schedule, now());
    base::Ignore(state::Save(deps.store, kScheduleKind, s.ID, s));
  }
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    std::unique_lock lock(mu);
    // The predicate is always false, so a spurious wakeup does not cut the period short. The call
    // returns false both on timeout and on stop, which is why stop is checked again below.
    if (cv.wait_for(lock, stop, period, [] { return false; })) break;
    if (stop.stop_requested()) break;
    lock.unlock();
    tick();
  }
}

void Schedules::updateSchedSnapshot(std::string_view scanID, std::string_view status,
                                    int64_t infected) const {
  // A schedule that has not run yet has an empty LastScanID, which an empty scanID would match.
  if (scanID.empty()) return;
  for (model::AVScanSchedule& s : avScanScheds()) {
    if (s.LastScanID != scanID) continue;
    s.LastStatus = std::string(status);
    s.LastFound = infected;
    base::Ignore(state::Save(deps.store, kScheduleKind, s.ID, s));
    return;
  }
}

void Schedules::migrateAVSchedule() const {
  auto av = deps.cfg.Get()->Antivirus;
  if (av.Schedule.empty()) return;
  model::AVScanSchedule s;
  s.Name = "All home directories";
  s.Enabled = true;
  s.Target = "homes";
  s.Schedule = {.Freq = av.Schedule, .Hour = av.ScheduleHour, .Minute = 0, .Weekday = 1, .Dom = 0};
  // The configuration is cleared only once the record is saved; after a failed save the old
  // setting stays for the next call to migrate.
  if (!saveAVScanSched(s)) return;
  base::Ignore(deps.cfg.Update([](config::Config& c) {
    c.Antivirus.Schedule.clear();
    c.Antivirus.ScheduleHour = 0;
  }));
  deps.av.RemoveScheduleTimer();
}

}  // namespace panel::antivirus
