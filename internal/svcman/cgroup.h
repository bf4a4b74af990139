#pragma once
// The control groups the stand-in runs units in, so that a unit's and a slice's memory and I/O
// read as systemd reports them. A unit's group sits where systemd would put it, under its slice
// ("hosting.slice/hosting-bob.slice/php8.2-fpm@bob.service"), below the stand-in's parent group
// in every hierarchy it can write: the unified hierarchy when it has the memory controller
// (memory.current, io.stat), else the legacy memory and blkio hierarchies (memory.usage_in_bytes,
// blkio.throttle.io_service_bytes_recursive). The supervisor puts only the unit's commands in
// the group and itself stays outside, so it can remove the group once they are gone.
//
//   Cgroups cg = Cgroups::Detect("/sys/fs/cgroup", "/");
//   std::string rel = CgroupOf(name, "hosting-bob.slice");
//   TRY(cg.Make(rel));
//   std::optional<uint64_t> mem = cg.Memory(rel);

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/svcman/unit.h"

namespace panel::svcman {

// Bytes a group's processes have read from and written to block devices.
struct IOCounters {
  uint64_t read = 0;
  uint64_t written = 0;
};

class Cgroups {
 public:
  // The hierarchies under mountBase the stand-in can use, with the units' groups under parent
  // (a path inside each hierarchy, "/" for its top). None when parent is empty or nothing there
  // is writable. Nothing is created until a group is made.
  static Cgroups Detect(const std::string& mountBase, const std::string& parent);

  // Whether units get groups at all.
  bool Enabled() const { return !memoryDir.empty() || !ioDir.empty(); }
  // The group's directories, one per hierarchy used.
  std::vector<std::string> Dirs(const std::string& rel) const;
  // Creates the group (and the slices above it) in every hierarchy; on the unified one the
  // memory and io controllers are enabled down to it.
  base::Result<void> Make(const std::string& rel) const;
  // The cgroup.procs files a process writes itself into to join the group.
  std::vector<std::string> ProcsFiles(const std::string& rel) const;
  // Removes the group where it is empty.
  void Remove(const std::string& rel) const;
  // The group's memory, nothing when it does not exist or the figure cannot be read.
  std::optional<uint64_t> Memory(const std::string& rel) const;
  // The group's block I/O, nothing when it does not exist or the figure cannot be read.
  std::optional<IOCounters> IO(const std::string& rel) const;

 private:
  std::string path(const std::string& hierarchy, const std::string& rel) const;

  bool unified = false;
  std::string memoryDir;  // the hierarchy with the memory controller, or empty
  std::string ioDir;      // the one with the io (unified) or blkio controller, or empty
  std::string parent;
};

// The group of a unit relative to the parent: a slice's is its ancestry ("a-b.slice" lies in
// "a.slice"), another unit's its slice's followed by its own name; slice empty means
// system.slice.
std::string CgroupOf(const UnitName& unit, const std::string& slice);

// The sum of rbytes= and wbytes= over the devices of an io.stat text.
IOCounters ParseIOStat(const std::string& text);
// The sum of the "Read" and "Write" lines over the devices of a blkio
// io_service_bytes text ("8:0 Read 4096"); its "Total" lines are left out.
IOCounters ParseBlkioBytes(const std::string& text);

}  // namespace panel::svcman
