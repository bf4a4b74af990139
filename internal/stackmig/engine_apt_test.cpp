// The migration engine against real apt and dpkg: a signed repository on disk holding the
// distribution's test package and the panel's own builds of it, in a sandbox whose package
// state is a throw-away copy, with the stack's unit run by the service-manager stand-in.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/ledger/ledger.h"
#include "internal/stackmig/engine.h"
#include "internal/system/apt_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::stackmig {
namespace {

using system::testing::AptRepo;
using system::testing::InAptSandbox;
using system::testing::ReadPipe;
using system::testing::ReadText;
using system::testing::RunOrFail;
using system::testing::WriteFile;

constexpr const char* kUnit =
    "[Unit]\nDescription=test stack\n[Service]\nExecStart=/usr/sbin/tstackd\n";

// A daemon that says which build it is and stays up; a broken one ends at once.
std::map<std::string, std::string> build(const std::string& who, bool broken = false) {
  std::string daemon = "#!/bin/sh\necho " + who + " > /run/tstack.who\n" +
                       (broken ? "exit 1\n" : "exec sleep 100000\n");
  return {{"/usr/sbin/tstackd", daemon}, {"/lib/systemd/system/tstack.service", kUnit}};
}

std::string sh(const std::string& line) { return ReadPipe(line + " 2>&1"); }

// The unit's state as the service manager (or its stand-in) tells it.
std::string unitState() {
  return system::RunOutputFull("systemctl", {"is-active", "tstack.service"}).text;
}

TEST(StackmigApt, MigratesRollsBackAndUpdatesWithRealApt) {
  AptRepo repo;
  repo.add("tstack-server", "1.0", "", build("distro"));
  const std::string own = "Conflicts: tstack-server\nReplaces: tstack-server\n";
  repo.add("brelvane-tstack", "1.0", own, build("brelvane-1.0"));
  repo.publish("panel-test");
  AptRepo unsigned_;
  unsigned_.add("brelvane-tstack", "1.0", own, build("insecure"));
  unsigned_.publish("panel-test", false);

  InAptSandbox([&] {
    system::SetServiceManagerStandIn(SVCMAN_BIN_DIR);
    base::TempDir root("stackmig-test");
    auto store = std::move(*state::Store::Open(root / "state"));
    ledger::Init(*store);
    repo.exportKeyring("/etc/apt/keyrings/tstack.gpg");
    const std::string source =
        "deb [signed-by=/etc/apt/keyrings/tstack.gpg] copy:" + repo.root + " panel-test main\n";
    WriteFile("/etc/apt/sources.list.d/tstack.list", source);
    RunOrFail("apt-get -qq update >/dev/null 2>&1");
    RunOrFail("apt-get -qq install -y tstack-server >/dev/null 2>&1");
    ASSERT_TRUE(system::Systemctl({"start", "tstack.service"}));
    // Bound until the daemon wrote its name: a started unit runs its program at once.
    for (int i = 0; i < 300 && ReadText("/run/tstack.who").empty(); ++i) ::usleep(100000);
    ASSERT_EQ(ReadText("/run/tstack.who"), "distro\n");

    std::string verifyFails;
    Stack st;
    st.Key = "tstack";
    st.Title = "Test stack";
    st.DistroPkgs = {"tstack-server"};
    st.BrelvanePkgs = {"brelvane-tstack"};
    st.Units = {"tstack.service"};
    st.Restart = [](base::Writer& log) {
      return system::RunStream(log, "systemctl", {"restart", "tstack.service"});
    };
    st.Verify = [&](base::Writer&) -> base::Result<void> {
      if (!verifyFails.empty()) return base::Err("{}", verifyFails);
      return {};
    };
    Engine eng(*store, sysOper());
    auto installed = [](const std::string& pkg) {
      return sh("dpkg-query -W -f='${db:Status-Abbrev}${Version}' " + pkg);
    };

    {
      SCOPED_TRACE("own packages only from an unsigned source");
      WriteFile("/etc/apt/apt.conf.d/99insecure", "Acquire::AllowInsecureRepositories \"true\";\n");
      WriteFile("/etc/apt/sources.list.d/tstack.list",
                "deb copy:" + unsigned_.root + " panel-test main\n");
      RunOrFail("apt-get -qq update >/dev/null 2>&1");
      base::StringWriter log;
      auto r = eng.Migrate(log, st);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "aborting — apt reports packages that cannot be authenticated; the brelvane "
                "registry must be a signed source")
          << log.str();
      EXPECT_EQ(installed("tstack-server"), "ii 1.0");
      ::unlink("/etc/apt/apt.conf.d/99insecure");
      WriteFile("/etc/apt/sources.list.d/tstack.list", source);
      RunOrFail("apt-get -qq update >/dev/null 2>&1");
    }
    {
      SCOPED_TRACE("no package file to return to");
      std::string cached = "/var/cache/apt/archives/tstack-server_1.0_amd64.deb";
      std::string pool = repo.debPath("tstack-server", "1.0");
      std::filesystem::rename(pool, pool + ".away");
      ::unlink(cached.c_str());
      base::StringWriter log;
      auto r = eng.Migrate(log, st);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "cannot guarantee rollback: no cached .deb for tstack-server (rollback could not "
                "reinstall it)");
      EXPECT_EQ(unitState(), "active\n") << "a unit was stopped";
      std::filesystem::rename(pool + ".away", pool);
    }
    {
      SCOPED_TRACE("a failing health check rolls back");
      WriteFile("/usr/sbin/policy-rc.d", "#!/bin/sh\n# the administrator's\nexit 0\n", 0700);
      verifyFails = "not today";
      base::StringWriter log;
      auto r = eng.Migrate(log, st);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "migration of Test stack failed (health check failed: not today) — rolled back to "
                "distro packages")
          << log.str();
      EXPECT_EQ(installed("tstack-server"), "ii 1.0");
      EXPECT_NE(installed("brelvane-tstack").substr(0, 2), "ii");
      EXPECT_FALSE(base::Exists("/etc/apt/preferences.d/98-panel-frozen-tstack.pref"));
      EXPECT_FALSE(store->Exists("stackmig", "tstack"));
      EXPECT_FALSE(base::Exists("/etc/systemd/system/tstack.service")) << "captured copy left";
      EXPECT_EQ(ReadText("/usr/sbin/policy-rc.d"), "#!/bin/sh\n# the administrator's\nexit 0\n");
      EXPECT_EQ(unitState(), "active\n") << log.str();
      verifyFails.clear();
    }
    {
      SCOPED_TRACE("migrate");
      base::StringWriter log;
      auto r = eng.Migrate(log, st);
      ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
      EXPECT_NE(log.str().find("==> Test stack is now served by brelvane-* (distro packages "
                               "removed + pinned out)\n"),
                std::string::npos);
      EXPECT_NE(sh("apt-cache policy tstack-server").find("Candidate: (none)"), std::string::npos)
          << sh("apt-cache policy tstack-server");
      EXPECT_EQ(installed("brelvane-tstack"), "ii 1.0");
      EXPECT_NE(installed("tstack-server").substr(0, 2), "ii");
      EXPECT_TRUE(store->Exists("stackmig", "tstack"));
      EXPECT_EQ(ReadText("/run/tstack.who"), "brelvane-1.0\n");
      EXPECT_EQ(eng.State(st).Provider, "brelvane");
    }
    {
      SCOPED_TRACE("an update that does not come up goes back to 1.0");
      repo.add("brelvane-tstack", "2.0", own, build("brelvane-2.0", true));
      repo.publish("panel-test");
      base::StringWriter log;
      auto r = eng.UpdateStacks({st}, {"brelvane-tstack"}, log);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(
          "Test stack did not come up after the update: service did not come up cleanly: "))
          << r.error().message();
      EXPECT_TRUE(r.error().message().ends_with(" — rolled back to the previous version"));
      EXPECT_NE(log.str().find("==> rolling back: brelvane-tstack=1.0\n"), std::string::npos)
          << log.str();
      EXPECT_EQ(installed("brelvane-tstack"), "ii 1.0");
      EXPECT_EQ(unitState(), "active\n");
    }
    {
      SCOPED_TRACE("unfreeze");
      base::StringWriter log;
      ASSERT_TRUE(eng.Unfreeze(log, st));
      EXPECT_NE(sh("apt-cache policy tstack-server").find("Candidate: 1.0"), std::string::npos);
      EXPECT_EQ(installed("brelvane-tstack"), "ii 1.0");
    }
    base::Ignore(system::Systemctl({"stop", "tstack.service"}));
  });
}

}  // namespace
}  // namespace panel::stackmig
