#pragma once
// What the PostgreSQL cluster snapshots take from the backup subsystem: the host part of names,
// the names' time stamps, scratch files, the archive cipher and retention.
//
//   pg::Snapshots snaps(backup::withSnapshotOps({.pg = &pg, .keyPath = key, ...}));

#include "internal/pg/snapshot.h"

namespace panel::backup {

// d with sanitizeHost, stamp, stage, encrypt, decrypt and prune set to this subsystem's own.
pg::SnapshotDeps withSnapshotOps(pg::SnapshotDeps d);

}  // namespace panel::backup
