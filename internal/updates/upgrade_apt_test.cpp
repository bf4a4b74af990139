// The upgrade job against real apt: its holds go on and off the host's dpkg selections, in a
// sandbox whose package state is a throw-away copy.

#include <gtest/gtest.h>

#include "internal/system/apt_sandbox_test.h"
#include "internal/updates/upgrade.h"

namespace panel::updates {
namespace {

using system::testing::AptRepo;
using system::testing::InAptSandbox;
using system::testing::ReadPipe;
using system::testing::RunOrFail;
using system::testing::WriteFile;

// Gives the Manager no commands, so it runs the real apt, apt-mark and dpkg-query. The steps build
// on each other: a refused selection, a whole-system upgrade, then a job that never releases.
TEST(UpdatesApt, OwnPackagesAreHeldAndAnAdministratorsHoldSurvives) {
  // The panel's registry (suite "panel") and a distribution's.
  AptRepo repo, distro;
  // Both versions are published, so that a host with 1.0 installed has 2.0 as its candidate.
  for (const char* v : {"1.0", "2.0"}) {
    repo.add("brelvane-nginx", v, "", {{"/usr/share/doc/brelvane-nginx/v", v}});
    distro.add("tpkg-tool", v, "", {{"/usr/share/doc/tpkg-tool/v", v}});
    distro.add("tpkg-kept", v, "", {{"/usr/share/doc/tpkg-kept/v", v}});
  }
  // The suite name becomes the word after the slash in apt's listing, and parseUpgradableLine
  // reads Ours from it.
  repo.publish("panel");
  distro.publish("bookworm");

  InAptSandbox([&] {
    base::TempDir root("updates-test");
    repo.exportKeyring("/etc/apt/keyrings/t.gpg");
    distro.exportKeyring("/etc/apt/keyrings/d.gpg");
    WriteFile("/etc/apt/sources.list.d/t.list",
              "deb [signed-by=/etc/apt/keyrings/t.gpg] copy:" + repo.root +
                  " panel main\n"
                  "deb [signed-by=/etc/apt/keyrings/d.gpg] copy:" +
                  distro.root + " bookworm main\n");
    RunOrFail("apt-get -qq update >/dev/null 2>&1");
    // dpkg installs the old file directly; apt-get install would have picked 2.0 and left nothing
    // to upgrade.
    RunOrFail("dpkg -i " + repo.debPath("brelvane-nginx", "1.0") + " >/dev/null");
    for (const char* p : {"tpkg-tool", "tpkg-kept"}) {
      RunOrFail("dpkg -i " + distro.debPath(p, "1.0") + " >/dev/null");
    }
    // Placed before any job runs, so holdPackages finds the name already held and neither notes
    // nor releases it.
    RunOrFail("apt-mark hold tpkg-kept >/dev/null");
    Manager mgr({.root = root.path()});
    // Asks the host afresh at each call, so the checks see apt's own state and not what the
    // manager believes.
    auto held = [] { return ReadPipe("apt-mark showhold"); };
    auto version = [](const std::string& p) {
      return ReadPipe("dpkg-query -W -f='${Version}' " + p);
    };

    std::vector<UpdatePkg> list = mgr.listUpgradable();
    // The three are brelvane-nginx, tpkg-kept and tpkg-tool: a hold does not take a package out of
    // apt's listing.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].Name, "brelvane-nginx");
    EXPECT_TRUE(list[0].Ours);
    EXPECT_EQ(list[0].Current, "1.0");
    EXPECT_EQ(list[0].Candidate, "2.0");

    base::StringWriter log;
    // "panel-php83" is in neither repository. It is refused by its prefix before apt could
    // complain about an unknown package, so the job still succeeds.
    ASSERT_TRUE(mgr.runSystemUpgrade({"brelvane-nginx", "panel-php83"}, log)) << log.str();
    EXPECT_NE(log.str().find("!! skipping brelvane-nginx — update panel/PHP packages from their "
                             "own tab\n"),
              std::string::npos);
    EXPECT_NE(log.str().find("==> nothing to do\n"), std::string::npos);
    // The job held brelvane-nginx while it ran, although it had nothing to upgrade, and released
    // it on the early return.
    EXPECT_EQ(held(), "tpkg-kept\n");

    // The whole system: the own package and the administrator's hold stay where they are.
    base::StringWriter all;
    ASSERT_TRUE(mgr.runSystemUpgrade({}, all)) << all.str();
    EXPECT_NE(all.str().find("==> held (update panel/PHP from their own tab): brelvane-nginx\n"),
              std::string::npos)
        << all.str();
    // tpkg-tool moves because nothing held it. The next two stay at 1.0 for different reasons: one
    // is held by the job, the other by the administrator.
    EXPECT_EQ(version("tpkg-tool"), "2.0");
    EXPECT_EQ(version("brelvane-nginx"), "1.0");
    EXPECT_EQ(version("tpkg-kept"), "1.0");
    EXPECT_EQ(held(), "tpkg-kept\n");

    // A job stopped while it held: the next start releases its holds and no other.
    Release never = mgr.holdOurPackages(log);
    // brelvane-nginx is still at 1.0 and so is upgradable and held again. The Release is kept but
    // not called, and destroying a std::function does not run it.
    EXPECT_EQ(held(), "brelvane-nginx\ntpkg-kept\n");
    // A second manager on the same root starts with an empty set in memory, so what it knows of
    // the hold comes from the note file.
    Manager next({.root = root.path()});
    next.ReleaseStaleHolds(log);
    EXPECT_EQ(held(), "tpkg-kept\n");
  });
}

// A package the administrator held is listed as held and left out of a chosen or a security
// upgrade, and the other packages of that upgrade go on.
TEST(UpdatesApt, AHeldPackageIsShownHeldAndLeftOutOfTheUpgrade) {
  AptRepo distro, security;
  // Version 1.0 goes to the distribution's repository and 2.0 to the security one, so the update
  // of both packages comes from a security suite.
  for (const char* v : {"1.0", "2.0"}) {
    for (const char* p : {"sa-tool", "sa-held"}) {
      (std::string(v) == "1.0" ? distro : security)
          .add(p, v, "", {{"/usr/share/doc/" + std::string(p) + "/v", v}});
    }
  }
  distro.publish("bookworm");
  // The name contains "-security", which is what sets Security on the parsed packages and lets the
  // second case pick them.
  security.publish("bookworm-security");

  InAptSandbox([&] {
    base::TempDir root("updates-test");
    distro.exportKeyring("/etc/apt/keyrings/d.gpg");
    security.exportKeyring("/etc/apt/keyrings/s.gpg");
    WriteFile("/etc/apt/sources.list.d/d.list",
              "deb [signed-by=/etc/apt/keyrings/d.gpg] copy:" + distro.root +
                  " bookworm main\n"
                  "deb [signed-by=/etc/apt/keyrings/s.gpg] copy:" +
                  security.root + " bookworm-security main\n");
    auto version = [](const std::string& p) {
      return ReadPipe("dpkg-query -W -f='${Version}' " + p);
    };
    // The two cases reach the held package by the two paths that build an install command: names
    // chosen by the caller, and names found by the security-only setting.
    struct Case {
      const char* name;
      std::vector<std::string> packages;
      bool securityOnly;
    };
    const Case cases[] = {
        {"chosen", {"sa-tool", "sa-held"}, false},
        {"security only", {}, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Both cases share one sandbox. On the second round dpkg puts sa-tool back from 2.0 to 1.0,
      // so there is an update to install again.
      RunOrFail("apt-get -qq update >/dev/null 2>&1");
      RunOrFail("dpkg -i " + distro.debPath("sa-tool", "1.0") + " " +
                distro.debPath("sa-held", "1.0") + " >/dev/null");
      RunOrFail("apt-mark hold sa-held >/dev/null");
      // No PostgreSQL callback is given, so that step is skipped. The lambda refers to c, which
      // lives as long as this round's manager.
      Manager mgr({.root = root.path(), .securityOnly = [&] { return c.securityOnly; }});

      std::vector<UpdatePkg> list = mgr.listUpgradable();
      ASSERT_EQ(list.size(), 2u);
      // "sa-held" sorts before "sa-tool" in apt's listing, hence the fixed positions.
      EXPECT_EQ(list[0].Name, "sa-held");
      EXPECT_TRUE(list[0].Held);
      EXPECT_EQ(list[1].Name, "sa-tool");
      EXPECT_FALSE(list[1].Held);

      base::StringWriter log;
      auto r = mgr.runSystemUpgrade(c.packages, log);
      ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
      EXPECT_NE(log.str().find("!! skipping sa-held — it is held (apt-mark unhold sa-held to "
                               "upgrade it)\n"),
                std::string::npos)
          << log.str();
      // Shows that the held name was left out of the command and did not make apt refuse it as a
      // whole.
      EXPECT_EQ(version("sa-tool"), "2.0") << log.str();
      EXPECT_EQ(version("sa-held"), "1.0");
      // The job placed no hold of its own here, so the administrator's is the one left.
      EXPECT_EQ(ReadPipe("apt-mark showhold"), "sa-held\n");
    }
  });
}

}  // namespace
}  // namespace panel::updates
