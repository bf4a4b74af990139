#include "internal/model/backup.h"

#include <time.h>

#include <algorithm>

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

base::Time nextBackupRun(const BackupSchedule& s, base::Time now) {
  time_t t = now.Unix();
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  tm.tm_sec = 0;
  tm.tm_min = static_cast<int>(s.Minute);
  if (s.Freq != "hourly") tm.tm_hour = static_cast<int>(s.Hour);
  auto at = [](struct tm x) { return base::Time::FromUnix(::timegm(&x)); };
  if (s.Freq == "hourly" || s.Freq == "daily") {
    base::Time when = at(tm);
    if (when.Unix() <= now.Unix()) {
      when = base::Time::FromUnix(when.Unix() + (s.Freq == "hourly" ? 3600 : 86400));
    }
    return when;
  }
  if (s.Freq == "weekly") {
    int ahead = static_cast<int>(((s.Weekday % 7) + 7) % 7) - tm.tm_wday;
    if (ahead < 0) ahead += 7;
    tm.tm_mday += ahead;
    base::Time when = at(tm);
    if (when.Unix() <= now.Unix()) when = base::Time::FromUnix(when.Unix() + 7 * 86400);
    return when;
  }
  if (s.Freq == "monthly") {
    tm.tm_mday = static_cast<int>(std::clamp<int64_t>(s.Dom, 1, 28));
    base::Time when = at(tm);
    if (when.Unix() <= now.Unix()) {
      tm.tm_mon += 1;
      when = at(tm);
    }
    return when;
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
