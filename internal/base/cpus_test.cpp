#include "internal/base/cpus.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::base {
namespace {

// The pools are sized for what the process may use: its affinity mask, and the tightest CPU
// bandwidth limit of its control group or any group above it, rounded up.
TEST(UsableCPUs, AffinityAndTheTightestGroupLimit) {
  TempDir root{"cpus"};
  auto put = [&](const std::string& rel, const std::string& text) {
    std::string path = root.path() + "/" + rel;
    ASSERT_TRUE(MkdirAll(path.substr(0, path.rfind('/')), 0755));
    ASSERT_TRUE(WriteFileAtomic(path, text, 0644));
  };
  put("svc.slice/cpu.max", "max 100000\n");
  put("svc.slice/panel.service/cpu.max", "150000 100000\n");  // 1.5 processors: 2
  put("tight.slice/cpu.max", "50000 100000\n");               // half a processor: 1
  put("tight.slice/inner/cpu.max", "max 100000\n");
  put("cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "300000\n");
  put("cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  put("cpu,cpuacct/free/cpu.cfs_quota_us", "-1\n");
  put("cpu,cpuacct/free/cpu.cfs_period_us", "100000\n");
  struct Case {
    const char* name;
    int affinity;
    std::string cgroup;
    int want;
  } cases[] = {
      {"no groups", 8, "", 8},
      {"v2 limit", 8, "0::/svc.slice/panel.service\n", 2},
      {"v2 limit above", 8, "0::/tight.slice/inner\n", 1},
      {"affinity is lower", 1, "0::/svc.slice/panel.service\n", 1},
      {"v2 root, no file", 4, "0::/\n", 4},
      {"v1 quota", 8, "4:memory:/x\n2:cpu,cpuacct:/docker/abc\n0::/\n", 3},
      {"v1 unlimited", 8, "2:cpu,cpuacct:/free\n", 8},
      {"unknown group", 6, "0::/nowhere\n", 6},
      {"no affinity read", 0, "", 1},
      {"escape refused", 8, "0::/../tight.slice\n", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UsableCPUsFrom(c.affinity, c.cgroup, root.path()), c.want);
  }
  EXPECT_GE(UsableCPUs(), 1);
}

}  // namespace
}  // namespace panel::base
