#pragma once
// The running kernel's view of the host: kernel release, processors, uptime, load, memory, the
// disk that holds a path, the mounted block-device filesystems and the number of established TCP
// connections. Nothing is cached and nothing fails: every call reads /proc anew, and a source that
// cannot be read gives zero or empty values.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace panel::sysinfo {

// One snapshot of the host.
struct Info {
  std::string Kernel;
  int64_t CPUs = 1;
  std::chrono::seconds Uptime{0};
  double Load1 = 0, Load5 = 0, Load15 = 0;
  uint64_t MemTotalKB = 0, MemUsedKB = 0;
  std::string DiskPath;
  std::string DiskDev;
  uint64_t DiskTotalKB = 0, DiskUsedKB = 0;

  uint64_t MemPercent() const { return MemTotalKB == 0 ? 0 : MemUsedKB * 100 / MemTotalKB; }
  uint64_t DiskPercent() const { return DiskTotalKB == 0 ? 0 : DiskUsedKB * 100 / DiskTotalKB; }
  uint64_t MemFreeKB() const { return MemUsedKB > MemTotalKB ? 0 : MemTotalKB - MemUsedKB; }
  uint64_t DiskFreeKB() const { return DiskUsedKB > DiskTotalKB ? 0 : DiskTotalKB - DiskUsedKB; }
};

// One mounted filesystem.
struct FS {
  std::string Dev;
  std::string Mount;
  uint64_t TotalKB = 0;
  uint64_t UsedKB = 0;

  uint64_t FreeKB() const { return UsedKB > TotalKB ? 0 : TotalKB - UsedKB; }
  uint64_t Pct() const { return TotalKB == 0 ? 0 : UsedKB * 100 / TotalKB; }
};

// procDir is where the kernel's files are read from; tests point it at a fixture.

// A snapshot with the disk of path ("" means "/").
Info Collect(std::string_view path, const std::string& procDir = "/proc");
// The block-device filesystems, each device once, sorted by mount point.
std::vector<FS> Filesystems(const std::string& procDir = "/proc");
// Established TCP connections over IPv4 and IPv6.
int64_t Connections(const std::string& procDir = "/proc");

}  // namespace panel::sysinfo
