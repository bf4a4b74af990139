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

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/files/ftp_client.h"
#include "internal/model/backup.h"

namespace panel::backupdest {

// The operations of every destination.
class backupTransport {
 public:
  virtual ~backupTransport() = default;
  // The bare names of the files in the destination folder that begin with prefix.
  virtual base::Result<std::vector<std::string>> list(std::string_view prefix) = 0;
  // Deletes one file of the destination folder, named as list gives it.
  virtual base::Result<void> remove(std::string_view name) = 0;
  // Copies the finished local file into the destination folder under remoteName. log takes
  // progress lines.
  virtual base::Result<void> upload(const std::string& localPath, std::string_view remoteName,
                                    base::Writer& log) = 0;
};
using Transport = std::unique_ptr<backupTransport>;

// Mounts and unmounts NFS exports for the NFS transport; tests put a directory in their place.
class Mounter {
 public:
  virtual ~Mounter() = default;
  // Mounts source ("host:export") with the options at dir; the error carries the tool's words.
  virtual base::Result<void> mount(const std::string& source, const std::string& opts,
                                   const std::string& dir) = 0;
  virtual base::Result<void> unmount(const std::string& dir) = 0;
};
// mount -t nfs (45 seconds at most) and umount.
Mounter& hostMounter();

// Whose destination it is and how it may be used.
struct DestScope {
  // The panel root: SFTP host keys are kept per owner under var/known_hosts.
  std::string root{};
  // The owner of the destination; empty for the administrators' tasks.
  std::string owner{};
  // An account user's destination: see the file comment.
  bool restricted = false;
  // The owner's uid, for the key-file check of a restricted destination.
  uid_t ownerUID = 0;
  // The server's own addresses, which count as internal for a restricted destination.
  std::vector<std::string> ownAddrs{};
  // nullptr: hostMounter().
  Mounter* mounter = nullptr;
};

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

// Copies source to target (created or truncated, 0600) as a stream.
base::Result<void> copyFileTo(const std::string& source, const std::string& target);

// A destination field that holds a control character, or the empty view when none does.
std::string_view controlField(const model::BackupDest& d);

// Shared by the transports that write files themselves (local directory, NFS): the names in the
// open directory that begin with prefix and are no directories, sorted; and the local file
// source copied into the open file out.
base::Result<std::vector<std::string>> listDir(int dirfd, std::string_view prefix);
base::Result<void> copyIntoFd(const std::string& source, int out);

}  // namespace panel::backupdest
