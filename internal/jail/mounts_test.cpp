// The SSH login hook (its PAM line and what the hook does for each PAM user) and the PHP
// command-line wrappers of a cage, run for real in a sandbox.

#include "internal/jail/mounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/jail/cage.h"
#include "internal/jail/shell_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::jail {
namespace {

using system::testing::FakeTools;
using system::testing::InSandbox;
using system::testing::MountTmpfs;
using system::testing::ReadText;
using system::testing::WriteFile;
using testing::modeOf;
using testing::sh;

constexpr std::string_view kPamLine =
    "session optional pam_exec.so quiet /opt/panel/libexec/panel-jail-cgroup  # panel-jail-slice\n";

TEST(LoginHook, InstallsTheHookAndItsPamLineOnce) {
  InSandbox([] {
    MountTmpfs("/opt");
    std::string pam(kSSHPam), hook(kLoginHook);
    WriteFile(pam, "@include common-session");  // no final newline
    base::StringWriter log;
    EnsureLoginSlice(log);
    EnsureLoginSlice(log);
    EXPECT_EQ(log.str(), "");
    EXPECT_EQ(ReadText(pam), "@include common-session\n" + std::string(kPamLine));
    EXPECT_EQ(ReadText(hook), loginHookScript());
    EXPECT_EQ(modeOf(hook), 0755);

    // A hook changed on disk is put back; the PAM file keeps its one line.
    WriteFile(hook, "#!/bin/sh\nexit 1\n", 0700);
    EnsureLoginSlice(log);
    EXPECT_EQ(ReadText(hook), loginHookScript());
    EXPECT_EQ(modeOf(hook), 0755);
    EXPECT_EQ(ReadText(pam), "@include common-session\n" + std::string(kPamLine));

    // Without sshd's PAM file there is nothing to patch, and none is made.
    ASSERT_EQ(::unlink(pam.c_str()), 0);
    EnsureLoginSlice(log);
    EXPECT_FALSE(base::Exists(pam));
  });
}

// The hook run as pam_exec runs it, with the user and group look-ups and the service manager
// faked and the control-group tree on a tmpfs: only a jailed user of the panel's name rule,
// opening a session, reaches its slice; every way out succeeds.
TEST(LoginHook, MovesOnlyAJailedLoginIntoItsSlice) {
  InSandbox([] {
    MountTmpfs("/sys/fs/cgroup");
    WriteFile("/tmp/hook", loginHookScript(), 0755);
    struct Case {
      const char* name;
      std::string type, user, cgroup;
      bool asksGroups;  // the user name reaches the group look-up
      bool moved;
    } cases[] = {
        {"jailed user", "open_session", "alice", "/hosting.slice/hosting-alice.slice", true, true},
        {"closing session", "close_session", "alice", "/hosting.slice/hosting-alice.slice", false,
         false},
        {"not in the jail group", "open_session", "bob", "/hosting.slice/hosting-bob.slice", true,
         false},
        {"no slice", "open_session", "alice", "", true, false},
        {"relative control group", "open_session", "alice", "hosting.slice", true, false},
        {"control group climbing out", "open_session", "alice", "/../../etc", true, false},
        {"no user", "open_session", "", "/x", false, false},
        {"shell syntax", "open_session", "a$(touch /tmp/owned)", "/x", false, false},
        {"command separator", "open_session", "alice;id", "/x", false, false},
        {"blank", "open_session", "alice x", "/x", false, false},
        {"path", "open_session", "../alice", "/x", false, false},
        {"option", "open_session", "-alice", "/x", false, false},
        {"upper case", "open_session", "Alice", "/x", false, false},
        {"too long", "open_session", std::string(33, 'a'), "/x", false, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      FakeTools tools;
      // Every user is in its own group; alice is also in jail.
      tools.Add("id", "[ \"$3\" = alice ] && echo 'alice jail' || echo \"$3\"");
      tools.Add("systemctl", "printf '%s\\n' '" + c.cgroup + "'");
      ASSERT_EQ(std::system("rm -rf /sys/fs/cgroup/*"), 0);
      // exec: the hook's parent is this process, as pam_exec's is the session process.
      std::string env = "PAM_TYPE='" + c.type + "' PAM_USER='" + c.user + "'";
      auto r = sh("exec env " + env + " /tmp/hook");
      EXPECT_EQ(r.status, 0) << r.out;
      bool asked = tools.calls().find("id -nG -- " + c.user + "\n") != std::string::npos;
      EXPECT_EQ(asked, c.asksGroups) << tools.calls();
      std::string procs = "/sys/fs/cgroup" + c.cgroup + "/login/cgroup.procs";
      EXPECT_EQ(base::Exists(procs), c.moved);
      if (c.moved) {
        EXPECT_NE(tools.calls().find("systemctl show -p ControlGroup --value hosting-alice.slice"),
                  std::string::npos);
        EXPECT_EQ(ReadText(procs), std::to_string(::getpid()) + "\n");
      } else {
        EXPECT_EQ(sh("find /sys/fs/cgroup -name cgroup.procs").out, "");
      }
      EXPECT_FALSE(base::Exists("/tmp/owned"));
    }
  });
}

// Inside the sandbox: the cage base and the PHP builds on tmpfs, and neither database sockets
// nor a service manager, so that the stand-in mounts the cage units for real.
void cageHost() {
  MountTmpfs("/opt");
  MountTmpfs("/var/lib");
  MountTmpfs("/run");
  std::filesystem::create_directories("/var/lib/svcman-state");
  ::setenv("SVCMAN_STATE", "/var/lib/svcman-state", 1);
}

TEST(PHPWrappers, NamesFollowTheSeriesAndTheAccountsVersion) {
  struct Case {
    const char* build;
    const char* accountPHP;
    std::string series;
    std::vector<std::string> names;
  } cases[] = {
      {"8.3.12", "8.3", "8.3", {"php83", "php8.3", "php"}},
      {"8.3.12", "", "8.3", {"php83", "php8.3", "php"}},
      {"8.2.20", "8.3", "8.2", {"php82", "php8.2"}},
      {"8.3.12-zts", "8.3", "8.3", {"php83", "php8.3", "php"}},
      {"10.1.0", "8.3", "10.1", {"php101", "php10.1"}},
      {"8", "8", "8", {"php8", "php8", "php"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.build) + " for " + c.accountPHP);
    EXPECT_EQ(seriesOf(c.build), c.series);
    EXPECT_EQ(wrapperNames(c.build, c.accountPHP), c.names);
  }
}

// Two PHP builds bound into a cage by the service-manager stand-in: the wrappers of both series
// are written, the plain php runs the account's series, and each wrapper runs its own build with
// the calling account's conf.d when it has one. The account's ini tree is the panel's (readable
// by the account, never writable) and is bound read-only into the cage at the same path.
TEST(PHPWrappers, SetupPHPWritesEachSeriesAndRunsItsBuild) {
  InSandbox([] {
    cageHost();
    for (const char* build : {"8.2.20", "8.3.12"}) {
      WriteFile(std::string(kPHPBuilds) + "/" + build + "/bin/php",
                std::string("#!/bin/sh\necho ") + build +
                    " \"${PHP_INI_SCAN_DIR-unset}\"\nprintf '[%s]' \"$@\"\n",
                0755);
    }
    ASSERT_EQ(std::system("useradd -M -u 3170 phpcage >/dev/null 2>&1"), 0);
    std::string root = Root("phpcage");
    auto run = [&](const std::string& wrapper) {
      return sh("runuser -u phpcage -- env -u PHP_INI_SCAN_DIR " + root + "/usr/bin/" + wrapper +
                " -r 'a b'")
          .out;
    };

    base::StringWriter log;
    ASSERT_TRUE(SetupPHP("phpcage", "8.3", log));
    EXPECT_NE(log.str().find("==> JailPHP ready for phpcage"), std::string::npos) << log.str();
    EXPECT_EQ(log.str().find("!! bind PHP"), std::string::npos) << log.str();
    EXPECT_EQ(log.str().find("PHP ini files"), std::string::npos) << log.str();
    EXPECT_EQ(ReadText(root + "/opt/panel/php/8.3.12/bin/php"),
              ReadText("/opt/panel/php/8.3.12/bin/php"))
        << "the build is bound into the cage";
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root + "/usr/bin")) {
      names.push_back(e.path().filename());
      EXPECT_EQ(modeOf(e.path()), 0755) << e.path();
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"php", "php8.2", "php8.3", "php82", "php83"}));

    // The ini directory the PHP pages make later, as they make it, shows in the cage too.
    std::string confd = "/etc/panel/accounts/phpcage/php/8.3/conf.d";
    std::filesystem::create_directories(confd);
    ASSERT_EQ(sh("chown root:phpcage " + confd + " && chmod 0750 " + confd).status, 0);
    EXPECT_TRUE(base::IsDir(root + confd));
    EXPECT_NE(sh("runuser -u phpcage -- touch " + confd + "/x.ini").status, 0);
    EXPECT_NE(sh("runuser -u phpcage -- touch " + root + confd + "/x.ini").status, 0);

    EXPECT_EQ(run("php"), "8.3.12 :" + confd + "\n[-r][a b]");
    EXPECT_EQ(run("php8.3"), "8.3.12 :" + confd + "\n[-r][a b]");
    EXPECT_EQ(run("php82"), "8.2.20 unset\n[-r][a b]");

    // The plain php follows the account's series; with none, the last build owns it.
    ASSERT_TRUE(SetupPHP("phpcage", "8.2", log));
    EXPECT_EQ(run("php"), "8.2.20 unset\n[-r][a b]");
    ASSERT_TRUE(SetupPHP("phpcage", "", log));
    EXPECT_EQ(run("php"), "8.3.12 :" + confd + "\n[-r][a b]");
  });
}

// The units of a build or a cage are told apart by their whole mount point: 8.3.12 is not
// 8.3.12-zts, and alice's cage is not alice2's.
TEST(CageUnits, RemovalsTakeOnlyTheirOwnBuildAndCage) {
  InSandbox([] {
    cageHost();
    for (const char* build : {"8.3.12", "8.3.12-zts"}) {
      WriteFile(std::string(kPHPBuilds) + "/" + build + "/bin/php", "#!/bin/sh\n", 0755);
    }
    base::StringWriter log;
    for (const char* user : {"alice", "alice2"}) ASSERT_TRUE(SetupPHP(user, "", log));
    auto unitOf = [](const std::string& user, const std::string& build) {
      std::string where = Root(user) + std::string(kPHPBuilds) + "/" + build;
      return base::Exists(std::string(kUnitDir) + "/" + *mountUnitName(where)) &&
             detail::isMountPoint(where);
    };
    ASSERT_TRUE(unitOf("alice", "8.3.12")) << log.str();

    UnmountPHPVersion("8.3.12", log);
    for (const char* user : {"alice", "alice2"}) {
      SCOPED_TRACE(user);
      EXPECT_FALSE(unitOf(user, "8.3.12"));
      EXPECT_FALSE(detail::isMountPoint(Root(user) + std::string(kPHPBuilds) + "/8.3.12"));
      EXPECT_TRUE(unitOf(user, "8.3.12-zts"));
    }

    RemoveCage("alice", log);
    EXPECT_FALSE(base::Exists(Root("alice")));
    EXPECT_FALSE(unitOf("alice", "8.3.12-zts"));
    EXPECT_TRUE(unitOf("alice2", "8.3.12-zts"));
    EXPECT_EQ(ReadText(Root("alice2") + "/usr/bin/php"),
              phpWrapperScript("/opt/panel/php/8.3.12-zts", "8.3"));
  });
}

}  // namespace
}  // namespace panel::jail
