/*
 * Checks how groups are named, how both figure formats are summed and how a Cgroups object finds
 * its files. Two tests run tables of cases through the free functions; the third builds an
 * ordinary directory tree that looks like a unified hierarchy, so no real control group is
 * touched.
 */
#include "internal/svcman/cgroup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/temp_dir_testing.h"

namespace panel::svcman {
namespace {

// The expected paths are relative to the parent group. The cases cover nesting by dashes, the
// system.slice default and the root slice, which adds no directory.
TEST(Cgroup, UnitsLieUnderTheirSlicesAncestry) {
  struct Case {
    const char* name;
    const char* unit;
    const char* slice;
    const char* group;
  };
  const Case cases[] = {
      {"service in an account's slice", "php8.2-fpm@bob.service", "hosting-bob.slice",
       "hosting.slice/hosting-bob.slice/php8.2-fpm@bob.service"},
      {"service without a slice", "nginx.service", "", "system.slice/nginx.service"},
      {"slice three deep", "a-b-c.slice", "", "a.slice/a-b.slice/a-b-c.slice"},
      {"top-level slice", "system.slice", "", "system.slice"},
      {"service in the root slice", "x.service", "-.slice", "x.service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = ParseUnitName(c.unit);
    ASSERT_TRUE(name);
    EXPECT_EQ(CgroupOf(*name, c.slice), c.group);
  }
}

// Both formats carry the same numbers, so the sums agree: 4096 + 1 = 4097 read and 8192 + 2 = 8194
// written. The Sync and Total lines would raise them if they were counted.
TEST(Cgroup, ReadsTheFiguresOfEitherHierarchy) {
  struct Case {
    const char* name;
    const char* text;
    bool unified;
    uint64_t read, written;
  };
  const Case cases[] = {
      {"io.stat of two devices",
       "8:0 rbytes=4096 wbytes=8192 rios=1 wios=2 dbytes=0 dios=0\n"
       "254:0 rbytes=1 wbytes=2 rios=1 wios=1 dbytes=0 dios=0\n",
       true, 4097, 8194},
      {"blkio of two devices, totals left out",
       "8:0 Read 4096\n8:0 Write 8192\n8:0 Sync 12288\n8:0 Total 12288\n254:0 Read 1\n"
       "254:0 Write 2\nTotal 12291\n",
       false, 4097, 8194},
      {"nothing counted yet", "Total 0\n", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IOCounters io = c.unified ? ParseIOStat(c.text) : ParseBlkioBytes(c.text);
    EXPECT_EQ(io.read, c.read);
    EXPECT_EQ(io.written, c.written);
  }
}

// A unified hierarchy with the memory and io controllers (laid out as files: only the reading is
// looked at): a group's figures come from memory.current and io.stat, a group that is not there
// has none, and without a parent no group is used at all.
TEST(Cgroup, UnifiedHierarchyFigures) {
  base::TempDir dir("cgroup-test");
  namespace fs = std::filesystem;
  dir.write("cgroup.controllers", "cpuset cpu io memory pids\n");
  // Empty is enough: Detect asks whether the file exists, not what it holds.
  dir.write("cgroup.procs", "");
  dir.write("panel/a.slice/x.service/memory.current", "73400320\n");
  dir.write("panel/a.slice/x.service/io.stat", "8:0 rbytes=10 wbytes=20 rios=1 wios=1\n");
  Cgroups cg = Cgroups::Detect(dir.path(), "/panel");
  ASSERT_TRUE(cg.Enabled());
  EXPECT_EQ(cg.Memory("a.slice/x.service"), 73400320u);
  auto io = cg.IO("a.slice/x.service");
  ASSERT_TRUE(io);
  EXPECT_EQ(io->read, 10u);
  EXPECT_EQ(io->written, 20u);
  EXPECT_EQ(cg.Memory("a.slice/y.service"), std::nullopt);
  EXPECT_FALSE(cg.IO("a.slice/y.service"));
  // One file is expected, because memory and io share the unified directory.
  EXPECT_EQ(cg.ProcsFiles("a.slice/x.service"),
            std::vector<std::string>{dir.path() + "/panel/a.slice/x.service/cgroup.procs"});
  EXPECT_FALSE(Cgroups::Detect(dir.path(), "").Enabled());
}

}  // namespace
}  // namespace panel::svcman
