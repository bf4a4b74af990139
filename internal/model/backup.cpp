#include "internal/model/backup.h"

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
