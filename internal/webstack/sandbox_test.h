#pragma once
// Test support for the web-server tests: private copies of host directories inside a private
// mount namespace, so that tests may write /usr/sbin/policy-rc.d, /etc/apache2, the package
// database and the like without reaching the machine's own.

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>
#include <initializer_list>
#include <string>

#include "internal/system/host_sandbox_test.h"

namespace panel::webstack::testing {

// The tests' fake systemctl must win over the build tree's service-manager stand-in, which
// would really start the servers.
inline const bool kNoServiceManagerStandIn = (::setenv("PANEL_SVCMAN_DIR", "", 1), true);

using system::testing::FailChild;
using system::testing::InPrivateNamespaces;
using system::testing::MountTmpfs;
using system::testing::ReadText;
using system::testing::WriteFile;

// Inside InPrivateNamespaces: lays a writable overlay over each directory, so that the tests see
// the host's content and whatever they change stays in the namespace. scratch must be a
// directory that is not itself overlaid.
inline void OverlayDirs(const std::string& scratch, std::initializer_list<const char*> dirs) {
  MountTmpfs(scratch);
  int n = 0;
  for (const char* dir : dirs) {
    std::string upper = scratch + "/u" + std::to_string(n),
                work = scratch + "/w" + std::to_string(n);
    ++n;
    ::mkdir(upper.c_str(), 0755);
    ::mkdir(work.c_str(), 0755);
    std::string opts = "lowerdir=" + std::string(dir) + ",upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", dir, "overlay", 0, opts.c_str()) != 0) FailChild(dir);
  }
}

// Runs body in a private mount namespace with overlays over the directories.
inline void WithPrivateDirs(std::initializer_list<const char*> dirs,
                            const std::function<void()>& body) {
  system::testing::TempDir scratch("webstack-overlay");
  InPrivateNamespaces([&] {
    OverlayDirs(scratch.path(), dirs);
    body();
  });
}

}  // namespace panel::webstack::testing

namespace panel::webstack::testing {

// Runs body over a private copy of the host's Apache and nginx configuration (overlays over
// /etc, /var and /run) with fake "systemctl" and "apt-get" on the PATH, recorded in tools. The
// Apache tree starts from a known state: no PHP module, the event MPM.
inline void InApacheSandbox(const std::function<void(system::testing::FakeTools& tools)>& body) {
  WithPrivateDirs({"/etc", "/var", "/run"}, [&] {
    ASSERT_EQ(std::system("a2dismod -q -f php8.2 mpm_itk security2 evasive unique_id mpm_prefork "
                          ">/dev/null 2>&1; a2enmod -q mpm_event >/dev/null"),
              0);
    system::testing::FakeTools tools;
    tools.Add("systemctl");
    tools.Add("apt-get", "exit 100");
    body(tools);
  });
}

}  // namespace panel::webstack::testing
