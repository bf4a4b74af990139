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
                            const std::function<void()>& body, bool net = false) {
  system::testing::TempDir scratch("webstack-overlay");
  InPrivateNamespaces(
      [&] {
        OverlayDirs(scratch.path(), dirs);
        body();
      },
      net);
}

}  // namespace panel::webstack::testing

namespace panel::webstack::testing {

// Runs body over a private copy of the host's Apache and nginx configuration (overlays over
// /etc, /var, /run and the rule set in /usr/share/modsecurity-crs) with fake "systemctl" and
// "apt-get" on the PATH, recorded in tools. The Apache tree starts from a known state: no PHP
// module, the event MPM. With net, the sandbox has a network namespace of its own with only the
// loopback link, so that a real Apache may listen on port 80.
inline void InApacheSandbox(const std::function<void(system::testing::FakeTools& tools)>& body,
                            bool net = false) {
  WithPrivateDirs(
      {"/etc", "/var", "/run", "/usr/share/modsecurity-crs"},
      [&] {
        ASSERT_EQ(
            std::system("a2dismod -q -f php8.2 mpm_itk security2 evasive unique_id mpm_prefork "
                        ">/dev/null 2>&1; a2enmod -q mpm_event >/dev/null"),
            0);
        system::testing::FakeTools tools;
        tools.Add("systemctl");
        tools.Add("apt-get", "exit 100");
        body(tools);
      },
      net);
}

// A real Apache over the sandbox's configuration (port 80 of the private loopback), stopped and
// waited for when the object goes.
class ApacheDaemon {
 public:
  ApacheDaemon() {
    started = std::system("apache2ctl start >/dev/null 2>&1") == 0;
    for (int i = 0; started && i < 1500; ++i) {
      if (std::system("curl -s -o /dev/null http://127.0.0.1/ 2>/dev/null") == 0) return;
      ::usleep(20000);
    }
    started = false;
  }
  ~ApacheDaemon() {
    const std::string pidFile = "/var/run/apache2/apache2.pid";
    std::string pid = ReadText(pidFile);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    if (pid.empty()) return;
    (void)std::system(("kill -TERM " + pid + " 2>/dev/null").c_str());
    // The parent stops its workers before it exits.
    if (!system::testing::ProcessEnds(pidFile)) {
      (void)std::system(("kill -KILL " + pid + " 2>/dev/null").c_str());
    }
  }
  bool ok() const { return started; }

 private:
  bool started = false;
};

}  // namespace panel::webstack::testing
