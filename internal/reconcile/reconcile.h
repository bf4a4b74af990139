#pragma once
// Generated files on the host: systemd units and drop-ins, service configuration, cron files and
// the like. A generated file is an Artifact (path, mode, content); applying it writes the file
// only when its content differs from what is on disk, atomically, and reports whether it
// changed, so that callers reload or restart a service only after a real change. Re-applying
// unchanged artifacts costs a read and a status query and writes nothing.
//
//   reconcile::Artifact unit{"/etc/systemd/system/x.service", 0644, text};
//   if (TRY(unit.Apply())) TRY(system::Systemctl({"daemon-reload"}));

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace panel::reconcile {

struct Artifact {
  std::string Path;     // absolute path of the file
  mode_t Mode = 0;      // permission bits; 0 means 0644
  std::string Content;  // the whole desired content

  // Writes Content to Path unless the file already holds exactly these bytes, and returns
  // whether it wrote. The write goes through a temporary ".panel-*.tmp" file in the target's
  // directory that is synced and renamed over Path, so a reader sees the old or the new file;
  // missing parent directories are created with mode 0755. An unchanged file whose permission
  // bits differ only has its mode corrected and counts as not changed. On failure the old file
  // stays and no temporary file is left.
  base::Result<bool> Apply() const;
};

// What applying a Plan did: the paths that changed, in order, and how it ended. When Status
// holds an error, Changed lists the artifacts written before the failing one.
struct Applied {
  std::vector<std::string> Changed;
  base::Result<void> Status;
};

// The generated files of one account.
struct Plan {
  std::vector<Artifact> Files;  // applied in order
  // The caller reloads the service manager's configuration after applying when a file changed.
  bool DaemonReload = false;

  // Applies the artifacts in order and stops at the first failure; earlier changes stay.
  Applied Apply() const;
};

}  // namespace panel::reconcile
