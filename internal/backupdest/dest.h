#pragma once
// What every backup destination shares: the operations of a transport (backupTransport), whose
// destination it is and how it may be used (DestScope), the NFS mounter a scope may put in
// place of the host's, and the file copies of the transports that write files themselves (a
// local directory, an NFS mount). transport.h builds the transports, nfs.h is the NFS one; both
// stand on this file alone.
//
//   backupdest::DestScope scope{.root = root, .owner = "bob", .restricted = true};
//   TRY(backupdest::copyIntoFd(scratch, outFd));

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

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

// Whose destination it is and how it may be used.
struct DestScope {
  // The panel root: SFTP host keys are kept per owner under var/known_hosts.
  std::string root{};
  // The owner of the destination; empty for the administrators' tasks.
  std::string owner{};
  // An account user's destination: see the file comment of transport.h.
  bool restricted = false;
  // The owner's uid, for the key-file check of a restricted destination.
  uid_t ownerUID = 0;
  // The server's own addresses, which count as internal for a restricted destination.
  std::vector<std::string> ownAddrs{};
  // nullptr: the host's mount (nfs.h).
  Mounter* mounter = nullptr;
};

// Copies source to target (created or truncated, 0600) as a stream.
base::Result<void> copyFileTo(const std::string& source, const std::string& target);

// Shared by the transports that write files themselves (local directory, NFS): the names in the
// open directory that begin with prefix and are no directories, sorted; and the local file
// source copied into the open file out.
base::Result<std::vector<std::string>> listDir(int dirfd, std::string_view prefix);
base::Result<void> copyIntoFd(const std::string& source, int out);

}  // namespace panel::backupdest
