/*
 * Points six hooks of the snapshot dependencies at this subsystem's functions, through lambdas
 * where a call needs adapting, and returns the other fields as they came.
 */
#include "internal/backup/pgsnap_ops.h"

#include <unistd.h>

#include "internal/backup/crypt.h"
#include "internal/backup/staging.h"
#include "internal/backup/stamp.h"
#include "internal/backup/system.h"
#include "internal/backup/task.h"

namespace panel::backup {

pg::SnapshotDeps withSnapshotOps(pg::SnapshotDeps d) {
  d.sanitizeHost = sanitizeHost;
  d.stamp = restoreStamp;
  d.stage = [](std::string_view pattern) -> base::Result<std::string> {
    // The hook returns a path alone, so the descriptor is closed before returning.
    StagedFile f = TRY(stageFile(pattern));
    ::close(f.Fd);
    return f.Path;
  };
  d.encrypt = encryptFileInPlace;
  d.decrypt = [](system::Reader& in, base::Writer& out, std::string_view passphrase) {
    return opensslEnc(in, out, passphrase, true);
  };
  d.prune = pruneRetention;
  return d;
}

}  // namespace panel::backup
