#include "internal/model/backup.h"

#include <time.h>

#include <algorithm>
#include <iterator>

namespace panel::model {

std::string BackupDest::Label() const {
  if (Type == "s3") {
    if (!Provider.empty() && Provider != "AWS") return "Cloud " + Provider + " " + Bucket;
    return "Cloud " + Bucket;
  }
  if (Type == "ftp") return "FTP " + User + "@" + Host;
  if (Type == "sftp") return "SFTP " + User + "@" + Host;
  if (Type == "nfs") return "NFS " + Host + ":" + Export;
  if (Type == "smb") return "SMB \\\\" + Host + "\\" + Share;
  if (Type == "webdav") return "WebDAV " + URL;
  if (Type == "cloud") return Provider.empty() ? "Cloud" : "Cloud (" + Provider + ")";
  if (Type == "rclone") return Path.empty() ? "Cloud (rclone)" : "Cloud " + Path;
  if (Type == "saved") return "Saved connection";
  return "Local " + (Path.empty() ? std::string("~/backups") : Path);
}

namespace {

// The instant at which the server's zone shows the wall-clock time w (seconds 0). A time that
// occurs twice (the hour a daylight-saving change repeats) is its first occurrence; a time that
// a change skips is read with the offset in force before the change, so it lands as much later
// on the clock as the change skipped. mktime cannot say which of two readings it took.
time_t wallToInstant(struct tm w) {
  w.tm_sec = 0;
  w.tm_isdst = 0;
  time_t asUTC = ::timegm(&w);  // also normalises w: day 32 is the 1st of the next month
  auto offsetAt = [](time_t t) {
    struct tm x {};
    ::localtime_r(&t, &x);
    return static_cast<time_t>(x.tm_gmtoff);
  };
  time_t offsets[] = {offsetAt(asUTC - 86400), offsetAt(asUTC), offsetAt(asUTC + 86400)};
  bool found = false;
  time_t best = 0;
  for (time_t off : offsets) {
    time_t t = asUTC - off;
    struct tm x {};
    ::localtime_r(&t, &x);
    bool same = x.tm_year == w.tm_year && x.tm_mon == w.tm_mon && x.tm_mday == w.tm_mday &&
                x.tm_hour == w.tm_hour && x.tm_min == w.tm_min;
    if (same && (!found || t < best)) {
      best = t;
      found = true;
    }
  }
  if (found) return best;
  // Skipped: read before the largest offset around it, the instant lies before the change.
  time_t largest = *std::max_element(std::begin(offsets), std::end(offsets));
  return asUTC - offsetAt(asUTC - largest);
}

}  // namespace

base::Time nextBackupRun(const BackupSchedule& s, base::Time now) {
  time_t t = now.Unix();
  struct tm tm {};
  ::localtime_r(&t, &tm);
  auto after = [&](time_t when) { return when > t; };
  if (s.Freq == "hourly") {
    // Elapsed time from the start of this hour as the clock shows it, so a repeated hour is
    // not skipped or run twice.
    time_t when = t - tm.tm_min * 60 - tm.tm_sec + s.Minute * 60;
    if (!after(when)) when += 3600;
    return base::Time::FromUnix(when).Local();
  }
  tm.tm_sec = 0;
  tm.tm_min = static_cast<int>(s.Minute);
  tm.tm_hour = static_cast<int>(s.Hour);
  if (s.Freq == "daily") {
    time_t when = wallToInstant(tm);
    if (!after(when)) {
      tm.tm_mday += 1;
      when = wallToInstant(tm);
    }
    return base::Time::FromUnix(when).Local();
  }
  if (s.Freq == "weekly") {
    int ahead = static_cast<int>(((s.Weekday - tm.tm_wday) % 7 + 7) % 7);
    tm.tm_mday += ahead;
    time_t when = wallToInstant(tm);
    if (!after(when)) {
      tm.tm_mday += 7;
      when = wallToInstant(tm);
    }
    return base::Time::FromUnix(when).Local();
  }
  if (s.Freq == "monthly") {
    tm.tm_mday = static_cast<int>(std::clamp<int64_t>(s.Dom, 1, 28));
    time_t when = wallToInstant(tm);
    if (!after(when)) {
      tm.tm_mon += 1;
      when = wallToInstant(tm);
    }
    return base::Time::FromUnix(when).Local();
  }
  return base::Time();
}

bool MigrationRun::Done() const { return Status == "done"; }

bool MigrationRun::Resumable() const {
  return Status == "interrupted" || Status == "failed" || Status == "done";
}

int64_t MigrationRun::Pct() const {
  if (FilesTotal <= 0) return 0;
  return std::min<int64_t>(FilesDone * 100 / FilesTotal, 100);
}

std::string BatchReadiness::Verdict() const {
  if (!Done) return "unassessed";
  if (Blocks > 0) return "blocked";
  if (Warns <= 0) return "ready";
  return "decide";
}

}  // namespace panel::model

PANEL_CODEC_INSTANTIATE(panel::model::BackupDest);
PANEL_CODEC_INSTANTIATE(panel::model::BackupTask);
