/*
 * Runs the readers against a temporary directory laid out like /proc, so the parsed figures are
 * fixed. Disk sizes still come from the machine running the tests, so those checks only ask for
 * more than zero or for which mounts are listed.
 */
#include "internal/sysinfo/sysinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/temp_dir_testing.h"

namespace panel::sysinfo {
namespace {

TEST(Collect, ReadsTheKernelFiles) {
  base::TempDir proc("sysinfo");  // a fake /proc
  proc.write("cpuinfo", "processor\t: 0\nmodel\t: x\n\nprocessor\t: 1\n");
  proc.write("sys/kernel/osrelease", "  6.1.0-28-amd64\n");
  proc.write("uptime", "12345.99 20000.00\n");
  proc.write("loadavg", "0.50 1.25 2.00 1/200 999\n");
  proc.write("meminfo", "MemTotal:       1000 kB\nMemFree: 10 kB\nMemAvailable:    250 kB\n");
  proc.write("mounts", "/dev/vda1 / ext4 rw 0 0\n");
  Info info = Collect("", proc.path());
  EXPECT_EQ(info.CPUs, 2);
  EXPECT_EQ(info.Kernel, "6.1.0-28-amd64");
  EXPECT_EQ(info.Uptime, std::chrono::seconds(12345));
  EXPECT_DOUBLE_EQ(info.Load5, 1.25);
  EXPECT_EQ(info.MemTotalKB, 1000u);
  // 1000 total less 250 available; the MemFree line plays no part.
  EXPECT_EQ(info.MemUsedKB, 750u);
  EXPECT_EQ(info.MemPercent(), 75u);
  EXPECT_EQ(info.DiskPath, "/");
  EXPECT_EQ(info.DiskDev, "/dev/vda1");
  EXPECT_GT(info.DiskTotalKB, 0u);
}

TEST(Collect, DegradesToZeroValues) {
  base::TempDir proc("sysinfo");
  // Two fields where three are needed: neither of the values present may be used.
  proc.write("loadavg", "0.50 1.25\n");
  proc.write("meminfo", "MemTotal: 800 kB\n");
  Info info = Collect("/", proc.path());
  EXPECT_EQ(info.CPUs, 1);
  EXPECT_EQ(info.Uptime, std::chrono::seconds(0));
  EXPECT_EQ(info.Load1 + info.Load5 + info.Load15, 0);
  EXPECT_EQ(info.MemUsedKB, 800u) << "without MemAvailable all memory counts as used";
  EXPECT_EQ(info.DiskDev, "");
  // The reverse case: 800 available with a total of 0 must clamp to 0 used instead of wrapping.
  proc.write("meminfo", "MemAvailable: 800 kB\n");
  info = Collect("/", proc.path());
  EXPECT_EQ(info.MemTotalKB, 0u);
  EXPECT_EQ(info.MemUsedKB, 0u);
  EXPECT_EQ(info.MemPercent(), 0u);
}

TEST(Collect, TheLongestMountHoldingThePathWins) {
  base::TempDir proc("sysinfo");
  proc.write("mounts",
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
    EXPECT_EQ(Collect(c.path, proc.path()).DiskDev, c.dev);
  }
}

TEST(Filesystems, ListsBlockDevicesOnceSortedByMount) {
  base::TempDir proc("sysinfo");
  proc.write("mounts",
             "/dev/b /tmp ext4 rw 0 0\n/dev/a / ext4 rw 0 0\ntmpfs /dev/shm tmpfs rw 0 0\n"
             "/dev/b /var/tmp ext4 rw 0 0\n/dev/c /nonexistent ext4 rw 0 0\n");
  auto list = Filesystems(proc.path());
  // Of five lines, the tmpfs is no /dev/ device, the second /dev/b is a repeat, and /nonexistent
  // fails statvfs. The two left need / and /tmp to exist on the test machine.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Mount, "/");
  EXPECT_EQ(list[1].Mount, "/tmp");
  EXPECT_EQ(list[1].Dev, "/dev/b");
  // More used than total must give 0 free instead of an unsigned wrap.
  EXPECT_EQ((FS{"d", "/", 10, 20}).FreeKB(), 0u);
  EXPECT_EQ((FS{"d", "/", 0, 20}).Pct(), 0u);
}

TEST(Connections, CountsOnlyEstablishedSockets) {
  base::TempDir proc("sysinfo");
  std::string header = "  sl  local_address rem_address   st tx_queue\n";
  proc.write("net/tcp",
             header +
                 "0: 0100007F:1F90 00000000:0000 0A 0\n1: 0100007F:1F90 0100007F:C000 01 0\n"
                 "2: 0100007F:1F90 0100007F:C001 06 0\n");
  proc.write("net/tcp6", header + "0: x y 01 0\n");
  // One from each file: the rows in states 0A (listening) and 06 (TIME_WAIT) are not counted.
  EXPECT_EQ(Connections(proc.path()), 2);
  // Reads the real /proc, where the number cannot be known beforehand.
  EXPECT_GE(Connections(), 0);
}

}  // namespace
}  // namespace panel::sysinfo
