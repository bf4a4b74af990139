#pragma once
// Test support: an NFS server's stand-in for the NFS transport, browsing and downloads.

#include <sys/mount.h>

#include <string>
#include <vector>

#include "internal/backupdest/transport.h"
#include "internal/base/error.h"

namespace panel::backupdest::testing {

// Stands in for an NFS server: the "export" is a directory bind-mounted at the mount point.
class BindMounter : public Mounter {
 public:
  explicit BindMounter(std::string exportDir) : exportDir(std::move(exportDir)) {}
  base::Result<void> mount(const std::string& source, const std::string& opts,
                           const std::string& dir) override {
    calls.push_back("mount " + opts + " " + source);
    if (failMount) return base::Err("mount.nfs: access denied by server");
    if (::mount(exportDir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return base::Err(base::ErrnoError("bind"));
    }
    return {};
  }
  base::Result<void> unmount(const std::string& dir) override {
    calls.push_back("umount");
    if (failUnmount) return base::Err("umount: target is busy");
    if (::umount(dir.c_str()) != 0) return base::Err(base::ErrnoError("umount"));
    return {};
  }
  std::string exportDir;
  std::vector<std::string> calls;
  bool failMount = false;
  bool failUnmount = false;
};

}  // namespace panel::backupdest::testing
