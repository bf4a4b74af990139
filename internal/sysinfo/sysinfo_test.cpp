#include "internal/sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace panel::sysinfo {
namespace {

// A fake /proc: files written on demand, removed with the fixture.
struct FakeProc {
  std::string dir;
  FakeProc() {
    char tmpl[] = "/tmp/sysinfo-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~FakeProc() { std::filesystem::remove_all(dir); }
  void put(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
    std::ofstream(dir + "/" + name) << text;
  }
};

TEST(Collect, ReadsTheKernelFiles) {
  FakeProc proc;
  proc.put("cpuinfo", "processor\t: 0\nmodel\t: x\n\nprocessor\t: 1\n");
  proc.put("sys/kernel/osrelease", "  6.1.0-28-amd64\n");
  proc.put("uptime", "12345.99 20000.00\n");
  proc.put("loadavg", "0.50 1.25 2.00 1/200 999\n");
  proc.put("meminfo", "MemTotal:       1000 kB\nMemFree: 10 kB\nMemAvailable:    250 kB\n");
  proc.put("mounts", "/dev/vda1 / ext4 rw 0 0\n");
  Info info = Collect("", proc.dir);
  EXPECT_EQ(info.CPUs, 2);
  EXPECT_EQ(info.Kernel, "6.1.0-28-amd64");
  EXPECT_EQ(info.Uptime, std::chrono::seconds(12345));
  EXPECT_DOUBLE_EQ(info.Load5, 1.25);
  EXPECT_EQ(info.MemTotalKB, 1000u);
  EXPECT_EQ(info.MemUsedKB, 750u);
  EXPECT_EQ(info.MemPercent(), 75u);
  EXPECT_EQ(info.DiskPath, "/");
  EXPECT_EQ(info.DiskDev, "/dev/vda1");
  EXPECT_GT(info.DiskTotalKB, 0u);
}

TEST(Collect, DegradesToZeroValues) {
  FakeProc proc;
  proc.put("loadavg", "0.50 1.25\n");
  proc.put("meminfo", "MemTotal: 800 kB\n");
  Info info = Collect("/", proc.dir);
  EXPECT_EQ(info.CPUs, 1);
  EXPECT_EQ(info.Uptime, std::chrono::seconds(0));
  EXPECT_EQ(info.Load1 + info.Load5 + info.Load15, 0);
  EXPECT_EQ(info.MemUsedKB, 800u) << "without MemAvailable all memory counts as used";
  EXPECT_EQ(info.DiskDev, "");
  proc.put("meminfo", "MemAvailable: 800 kB\n");
  info = Collect("/", proc.dir);
  EXPECT_EQ(info.MemTotalKB, 0u);
  EXPECT_EQ(info.MemUsedKB, 0u);
  EXPECT_EQ(info.MemPercent(), 0u);
}

TEST(Collect, TheLongestMountHoldingThePathWins) {
  FakeProc proc;
  proc.put("mounts",
           "rootfs / rootfs rw 0 0\n/dev/root / ext4 rw 0 0\n/dev/home /home ext4 rw 0 0\n"
           "tmpfs /run tmpfs rw 0 0\n");
  struct Case {
    const char* path;
    const char* dev;
  } cases[] = {{"/", "/dev/root"},
               {"/home", "/dev/home"},
               {"/home/alice", "/dev/home"},
               {"/homework", "rootfs"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Collect(c.path, proc.dir).DiskDev, c.dev);
  }
}

TEST(Filesystems, ListsBlockDevicesOnceSortedByMount) {
  FakeProc proc;
  proc.put("mounts",
           "/dev/b /tmp ext4 rw 0 0\n/dev/a / ext4 rw 0 0\ntmpfs /dev/shm tmpfs rw 0 0\n"
           "/dev/b /var/tmp ext4 rw 0 0\n/dev/c /nonexistent ext4 rw 0 0\n");
  auto list = Filesystems(proc.dir);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Mount, "/");
  EXPECT_EQ(list[1].Mount, "/tmp");
  EXPECT_EQ(list[1].Dev, "/dev/b");
  EXPECT_EQ((FS{"d", "/", 10, 20}).FreeKB(), 0u);
  EXPECT_EQ((FS{"d", "/", 0, 20}).Pct(), 0u);
}

TEST(Connections, CountsOnlyEstablishedSockets) {
  FakeProc proc;
  std::string header = "  sl  local_address rem_address   st tx_queue\n";
  proc.put("net/tcp",
           header +
               "0: 0100007F:1F90 00000000:0000 0A 0\n1: 0100007F:1F90 0100007F:C000 01 0\n"
               "2: 0100007F:1F90 0100007F:C001 06 0\n");
  proc.put("net/tcp6", header + "0: x y 01 0\n");
  EXPECT_EQ(Connections(proc.dir), 2);
  EXPECT_GE(Connections(), 0);
}

}  // namespace
}  // namespace panel::sysinfo
