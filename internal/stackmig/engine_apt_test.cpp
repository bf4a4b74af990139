// The migration engine against real apt and dpkg: a signed repository on disk holding the
// distribution's test package and the panel's own builds of it, in a sandbox whose package
// state is a throw-away copy, with the stack's unit run by the service-manager stand-in.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/ledger/ledger.h"
#include "internal/stackmig/catalogue.h"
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

// Inside the sandbox: the service-manager stand-in, a state store with its ledger, and the
// repository as apt's one source, signed by its key.
struct StackHost {
  explicit StackHost(const AptRepo& repo) {
    system::SetServiceManagerStandIn(SVCMAN_BIN_DIR);
    store = std::move(*state::Store::Open(root / "state"));
    ledger::Init(*store);
    repo.exportKeyring("/etc/apt/keyrings/tstack.gpg");
    source =
        "deb [signed-by=/etc/apt/keyrings/tstack.gpg] copy:" + repo.root + " panel-test main\n";
    WriteFile("/etc/apt/sources.list.d/tstack.list", source);
  }
  base::TempDir root{"stackmig-test"};
  std::unique_ptr<state::Store> store;
  std::string source;
};

// The test stack: tstack-server and its unit, replaced by brelvane-tstack from the repository.
Stack testStack(const AptRepo& repo) {
  Stack st;
  st.Key = "tstack";
  st.Title = "Test stack";
  st.DistroPkgs = {"tstack-server"};
  st.BrelvanePkgs = {"brelvane-tstack"};
  st.Units = {"tstack.service"};
  st.RegistryKey = repo.fingerprint;
  return st;
}

TEST(StackmigApt, MigratesRollsBackAndUpdatesWithRealApt) {
  AptRepo repo;
  repo.add("tstack-server", "1.0", "", build("distro"));
  const std::string own = "Conflicts: tstack-server\nReplaces: tstack-server\n";
  repo.add("brelvane-tstack", "1.0", own, build("brelvane-1.0"));
  repo.publish("panel-test");
  AptRepo unsigned_, other;
  for (AptRepo* r : {&unsigned_, &other}) r->add("brelvane-tstack", "1.0", own, build("insecure"));
  unsigned_.publish("panel-test", false);
  other.publish("panel-test");

  InAptSandbox([&] {
    StackHost host(repo);
    const std::string& source = host.source;
    auto& store = host.store;
    RunOrFail("apt-get -qq update >/dev/null 2>&1");
    RunOrFail("apt-get -qq install -y tstack-server >/dev/null 2>&1");
    ASSERT_TRUE(system::Systemctl({"start", "tstack.service"}));
    // Bound until the daemon wrote its name: a started unit runs its program at once.
    for (int i = 0; i < 300 && ReadText("/run/tstack.who").empty(); ++i) ::usleep(100000);
    ASSERT_EQ(ReadText("/run/tstack.who"), "distro\n");

    std::string verifyFails;
    Stack st = testStack(repo);
    st.Restart = [](base::Writer& log) {
      return system::RunStream(log, "systemctl", {"restart", "tstack.service"});
    };
    // The own build fails its health check while verifyFails is set; the distribution's passes.
    st.Verify = [&](base::Writer&) -> base::Result<void> {
      if (!verifyFails.empty() && ReadText("/run/tstack.who") != "distro\n") {
        return base::Err("{}", verifyFails);
      }
      return {};
    };
    Engine eng(*store, sysOper());
    auto installed = [](const std::string& pkg) {
      return sh("dpkg-query -W -f='${db:Status-Abbrev}${Version}' " + pkg);
    };

    {
      SCOPED_TRACE("own packages only from the registry's signed source");
      other.exportKeyring("/etc/apt/keyrings/other.gpg");
      WriteFile("/etc/apt/apt.conf.d/99insecure", "Acquire::AllowInsecureRepositories \"true\";\n");
      struct Case {
        const char* name;
        std::string source;
        std::string error;  // a prefix
      };
      const Case cases[] = {
          {"unsigned", "deb copy:" + unsigned_.root + " panel-test main\n",
           "aborting — brelvane-tstack would come from copy:" + unsigned_.root},
          // apt prints no warning for such a source: its packages install as root unchecked.
          {"trusted without a check",
           "deb [trusted=yes] copy:" + unsigned_.root + " panel-test main\n",
           "aborting — brelvane-tstack would come from copy:" + unsigned_.root},
          {"another key",
           "deb [signed-by=/etc/apt/keyrings/other.gpg] copy:" + other.root + " panel-test main\n",
           "aborting — the keyring /etc/apt/keyrings/other.gpg of copy:" + other.root},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile("/etc/apt/sources.list.d/tstack.list", c.source);
        RunOrFail("apt-get -qq update >/dev/null 2>&1");
        base::StringWriter log;
        auto r = eng.Migrate(log, st);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
        EXPECT_EQ(installed("tstack-server"), "ii 1.0");
        EXPECT_NE(installed("brelvane-tstack").substr(0, 2), "ii");
        EXPECT_EQ(unitState(), "active\n");
      }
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

// The distribution's server with its configuration test: every enabled module's link leads
// to a module, and no file there is one only the own build reads.
constexpr const char* kModServer = R"SH(#!/bin/sh
if [ "$1" = -t ]; then
  for l in /etc/tstack/modules-enabled/*; do
    [ -e "$l" ] || [ ! -L "$l" ] || { echo "tstackd: $l leads nowhere"; exit 1; }
    if grep -qs own-only "$l"; then echo "tstackd: unknown directive in $l"; exit 1; fi
  done
  exit 0
fi
echo distro > /run/tstack.who
exec sleep 100000
)SH";

// Adds a module package of the distribution's server: its file and the link that enables it.
void addModule(AptRepo& repo, const std::string& name) {
  std::string conf = "/usr/share/tstack/modules-available/" + name + ".conf";
  repo.add("tstack-mod-" + name, "1.0", "Depends: tstack-server\n",
           {{conf, "load " + name + "\n"}});
  std::string pkg = repo.dir / ("build-tstack-mod-" + name + "-1.0");
  std::filesystem::create_directories(pkg + "/etc/tstack/modules-enabled");
  std::filesystem::create_symlink(conf,
                                  pkg + "/etc/tstack/modules-enabled/50-mod-" + name + ".conf");
  RunOrFail("dpkg-deb --root-owner-group --build " + pkg + " " +
            repo.debPath("tstack-mod-" + name, "1.0") + " >/dev/null");
}

// A migration to an own build that does not start (it has no program), on a server with two
// module packages that the install removes with it: the rollback puts all three back, and the
// server passes its configuration test and runs. When the own build left configuration the old
// server rejects, the rollback says it is incomplete and what to repair.
TEST(StackmigApt, TheRollbackPutsBackEveryPackageTheMigrationRemoved) {
  AptRepo repo;
  repo.add("tstack-server", "1.0", "",
           {{"/usr/sbin/tstackd", kModServer}, {"/lib/systemd/system/tstack.service", kUnit}});
  addModule(repo, "a");
  addModule(repo, "b");
  const std::string own = "Conflicts: tstack-server\nReplaces: tstack-server\n";
  repo.add("brelvane-tstack", "1.0", own, {{"/usr/share/doc/brelvane-tstack/v", "1.0"}});
  repo.publish("panel-test");

  InAptSandbox([&] {
    StackHost host(repo);
    auto& store = host.store;
    auto installed = [](const std::string& pkg) {
      return sh("dpkg-query -W -f='${db:Status-Abbrev}${Version}' " + pkg);
    };
    auto op = std::shared_ptr<oper>(sysOper());
    const std::string mods = "/etc/tstack/modules-enabled";
    struct Case {
      const char* name;
      std::string ownVersion;  // published before the run
      std::string error;
    };
    const std::string failed =
        "migration of Test stack failed (service restart failed: tstackd -t failed: ";
    const Case cases[] = {
        {"everything put back", "1.0", " — rolled back to distro packages"},
        {"the own build's configuration stays", "1.1",
         " — rollback incomplete — the host needs manual repair: restart: tstackd -t failed: "},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.ownVersion != "1.0") {
        // This build writes a file of its own among the enabled modules.
        repo.add("brelvane-tstack", c.ownVersion, own,
                 {{"/usr/share/doc/brelvane-tstack/v", c.ownVersion}});
        std::string pkg = repo.dir / ("build-brelvane-tstack-" + c.ownVersion);
        WriteFile(pkg + "/DEBIAN/postinst",
                  "#!/bin/sh\nmkdir -p " + mods + "\necho own-only > " + mods + "/90-own.conf\n",
                  0755);
        RunOrFail("dpkg-deb --root-owner-group --build " + pkg + " " +
                  repo.debPath("brelvane-tstack", c.ownVersion) + " >/dev/null");
        repo.publish("panel-test");
      }
      RunOrFail("apt-get -qq update >/dev/null 2>&1");
      RunOrFail("apt-get -qq install -y tstack-mod-a tstack-mod-b >/dev/null 2>&1");
      ASSERT_EQ(sh("/usr/sbin/tstackd -t"), "");
      ASSERT_TRUE(system::Systemctl({"restart", "tstack.service"}));

      // The stack as the catalogue builds nginx's, over this server's directory and test.
      Stack st = testStack(repo);
      st.ExpectRemovePrefixes = {"tstack-mod-"};
      st.DropIn = true;
      std::vector<migNginxLink> links = migNginxEnabledMods(mods);
      ASSERT_EQ(links.size(), 2u);
      st.PostWire = migReenableNginxMods(links);
      st.Unwire = migUnwireNginxMods(links);
      st.Restart = migCfgtestRestart(op, {{"tstackd", "-t"}}, {"tstack.service"});
      Engine eng(*store, sysOper());
      base::StringWriter log;
      auto r = eng.Migrate(log, st);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(failed)) << r.error().message();
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message() << "\n"
                                                                      << log.str();
      for (const char* p : {"tstack-server", "tstack-mod-a", "tstack-mod-b"}) {
        EXPECT_EQ(installed(p), "ii 1.0") << p << "\n" << log.str();
      }
      EXPECT_NE(installed("brelvane-tstack").substr(0, 2), "ii");
      if (c.ownVersion == "1.0") {
        EXPECT_EQ(sh("/usr/sbin/tstackd -t"), "");
        EXPECT_EQ(unitState(), "active\n") << log.str();
      }
      ::unlink((mods + "/90-own.conf").c_str());
    }
    base::Ignore(system::Systemctl({"stop", "tstack.service"}));
  });
}

}  // namespace
}  // namespace panel::stackmig
