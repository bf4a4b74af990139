#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

#include "internal/config/config.h"
#include "internal/httpd/test_server.h"
#include "internal/server/server.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server {
namespace {

using system::testing::ReadText;
using system::testing::WriteFile;

// Runs body in a private mount namespace with a writable overlay over /usr/sbin.
void WithPrivateSbin(const std::function<void()>& body) {
  system::testing::TempDir scratch("server-sbin");
  system::testing::InPrivateNamespaces([&] {
    system::testing::MountTmpfs(scratch.path());
    std::string upper = scratch.path() + "/u", work = scratch.path() + "/w";
    ::mkdir(upper.c_str(), 0755);
    ::mkdir(work.c_str(), 0755);
    std::string opts = "lowerdir=/usr/sbin,upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", "/usr/sbin", "overlay", 0, opts.c_str()) != 0) {
      system::testing::FailChild("overlay /usr/sbin");
    }
    body();
  });
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// An install that crashed left its service-start denial in place: the next start of the panel
// removes it and puts back the administrator's own policy it had moved aside. A policy without
// the panel's marker is the administrator's and stays.
TEST(New, LiftsAServiceStartDenialThatACrashedInstallLeft) {
  const std::string policy = "/usr/sbin/policy-rc.d", aside = "/usr/sbin/policy-rc.d.panel-bak";
  const std::string own = "#!/bin/sh\n# site policy\nexit 0\n";
  struct Case {
    const char* name;
    std::string policy;
    bool movedAside;
    std::string want;  // empty: no policy file afterwards
  } cases[] = {
      {"panel's denial alone",
       "#!/bin/sh\n# panel: service start denied during a package install\nexit 101\n", false, ""},
      {"panel's denial over the administrator's",
       "#!/bin/sh\n# panel: service start denied during a package install\nexit 101\n", true, own},
      {"the administrator's own", own, false, own},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithPrivateSbin([&] {
      ::unlink(policy.c_str());
      ::unlink(aside.c_str());
      WriteFile(policy, c.policy, 0755);
      if (c.movedAside) WriteFile(aside, own, 0755);
      httpd::httptest::TempDir root;
      auto cfg = config::Load(root.path.string());
      ASSERT_TRUE(cfg);
      cfg->Panel.IPs = {"192.0.2.10"};
      auto srv = New(std::move(*cfg));
      ASSERT_TRUE(srv) << srv.error().message();
      if (c.want.empty()) {
        EXPECT_FALSE(exists(policy));
      } else {
        EXPECT_EQ(ReadText(policy), c.want);
      }
      EXPECT_FALSE(exists(aside));
    });
  }
}

}  // namespace
}  // namespace panel::server
