#pragma once
// The NFS destination: every operation mounts the export afresh on a temporary directory,
// works below the mount point and unmounts. Nothing the export holds can lead a step outside
// the mount point: the target folder is opened with openat2(RESOLVE_BENEATH) from the mount
// point, archives are opened relative to it without following a link, and when the unmount
// fails the mount point is left in place rather than removed with what is under it.

#include <cstdint>
#include <functional>
#include <string>

#include "internal/backupdest/dest.h"
#include "internal/base/error.h"
#include "internal/model/backup.h"

namespace panel::backupdest {

// mount -t nfs (45 seconds at most) and umount.
Mounter& hostMounter();

// "nfs" of newBackupTransport: host and export are required.
base::Result<Transport> newNFSDest(const model::BackupDest& d, const DestScope& scope);

// The mount options of d: mount_opts or "vers=4,soft,timeo=150,retrans=2"; for an account
// user's destination only vers, soft, hard, timeo, retrans, port and proto are kept and
// nosuid,nodev,noexec are added.
std::string nfsMountOptions(const model::BackupDest& d, bool restricted);

// Mounts the export of d on a new "panelnfs-*" directory of the scratch area for the one
// operation op, given the mount point; unmounts and removes the (then empty) directory after.
base::Result<void> withMount(const model::BackupDest& d, const DestScope& scope,
                             const std::function<base::Result<void>(const std::string&)>& op);

// openat2 of rel beneath dirfd (RESOLVE_BENEATH, no magic links), with O_CLOEXEC added: the
// descriptor, or -1 with errno set.
int openBeneath(int dirfd, const std::string& rel, uint64_t flags);

// The folder of d below the open mount point, opened (and with create, made with mode 0750)
// beneath it.
base::Result<int> targetDir(const model::BackupDest& d, int mountFd, bool create);

}  // namespace panel::backupdest
