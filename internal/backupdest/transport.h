#pragma once
// Backup destinations: every archive that leaves the panel, and every listing or deletion of
// archives at a destination, goes through backupTransport. newBackupTransport builds the
// transport of a destination record: a local directory, FTP, SFTP (OpenSSH's sftp client), NFS
// (a mount for each operation), and through rclone S3, SMB, WebDAV and the administrator's own
// rclone remotes. A transport is a plain value built for one use; it keeps no connection,
// process or mount between operations.
//
// A destination an account user gave is used as that account may use it (DestScope::restricted):
// no local directory and no rclone remote (they act on the server's own files and the
// administrator's rclone configuration), every host must resolve to public addresses only and
// is then dialled at those addresses, an SFTP key file must be the account's own file, and NFS
// mounts take nosuid, nodev and noexec.
//
//   auto t = TRY(backupdest::newBackupTransport(task.Dest, {.root = root}));
//   TRY(t->upload(scratch, "bob-20260301-020000.tar.gz", log));

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/backupdest/dest.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/files/ftp_client.h"
#include "internal/model/backup.h"

namespace panel::backupdest {

// The transport of d (type "" or "local", "ftp", "sftp", "nfs", "s3", "smb", "webdav",
// "rclone"), after its constructor's checks; any other type: "unknown destination type %q".
base::Result<Transport> newBackupTransport(const model::BackupDest& d, const DestScope& scope = {});

// Whether scope may use a destination of d's type: a known type (as newBackupTransport names
// them), no control character in a field, and for an account user no local directory and no
// rclone remote. The first check of newBackupTransport, for records that are stored without
// being built (a task restored without its secrets).
base::Result<void> destTypeAllowed(const model::BackupDest& d, const DestScope& scope);

// The known-hosts file of an owner's SFTP destinations: <root>/var/known_hosts/<owner>
// ("_admin" for the administrators' tasks).
std::string knownHostsFile(const DestScope& scope);

// For an account user's destination, the host of url (a URL or an S3 endpoint, with or without
// a scheme) must resolve to public addresses only.
base::Result<void> publicURLAllowed(std::string_view url, const DestScope& scope);

// The logged-in FTP connection of destination d; for an account user dialled at the checked
// addresses of its host only.
base::Result<files::FTPClient> ftpConnect(const model::BackupDest& d, const DestScope& scope);

// An account's private key file: a regular file with one link, owned by uid, opened without
// following a link, at most 64 KiB. Root's tools get a copy, never the account's path.
base::Result<std::string> readAccountKey(const std::string& path, uid_t uid);

// A destination field that holds a control character, or the empty view when none does.
std::string_view controlField(const model::BackupDest& d);

}  // namespace panel::backupdest
