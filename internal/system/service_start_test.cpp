#include "internal/system/service_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::system {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ServiceStartGuard, NestedHoldsShareOneGuardAndTheOwnFileComesBackByteForByte) {
  base::TempDir dir("guard-test");
  const std::string path = dir / "policy-rc.d";
  const std::string own = "#!/bin/sh\n# site policy\r\nexit 0";  // no final newline
  dir.write("policy-rc.d", own);
  ASSERT_TRUE(base::Chmod(path, 0750));

  base::StringWriter log;
  {
    ServiceStartGuard outer(log, path);
    ASSERT_TRUE(outer.active());
    std::string up = base::ReadFile(path).value();
    EXPECT_TRUE(up.ends_with("\nexit 101\n")) << up;
    EXPECT_EQ(base::ReadFile(path + ".panel-bak").value(), own);
    {
      // A second installer (another subsystem) inside the first one's install.
      ServiceStartGuard inner(log, path);
      EXPECT_TRUE(inner.active());
    }
    EXPECT_EQ(base::ReadFile(path).value(), up) << "the inner release took the guard down";
  }
  EXPECT_EQ(base::ReadFile(path).value(), own);
  EXPECT_EQ(modeOf(path), 0750u);
  EXPECT_FALSE(base::Exists(path + ".panel-bak"));
  EXPECT_EQ(log.str(), "");

  // Without a file before, none after.
  ::unlink(path.c_str());
  { ServiceStartGuard g(log, path); }
  EXPECT_FALSE(base::Exists(path));
}

TEST(ServiceStartGuard, RecoveryRemovesOnlyALeftOverGuard) {
  base::TempDir dir("guard-test");
  const std::string path = dir / "policy-rc.d";
  base::StringWriter log;

  // The administrator's own file is never taken for a left-over guard.
  dir.write("policy-rc.d", "#!/bin/sh\nexit 101\n");
  RecoverServiceStartGuard(log, path);
  EXPECT_EQ(base::ReadFile(path).value(), "#!/bin/sh\nexit 101\n");

  // A program stopped while its guard stood: the guard is up and the own file aside.
  std::optional<ServiceStartGuard> g;
  g.emplace(log, path);
  std::string guard = base::ReadFile(path).value();
  g.reset();
  dir.write("policy-rc.d.panel-bak", "#!/bin/sh\nexit 0\n");
  dir.write("policy-rc.d", guard);
  RecoverServiceStartGuard(log, path);
  EXPECT_EQ(base::ReadFile(path).value(), "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(base::Exists(path + ".panel-bak"));
  EXPECT_NE(log.str().find("==> restored " + path), std::string::npos) << log.str();
}

}  // namespace
}  // namespace panel::system
