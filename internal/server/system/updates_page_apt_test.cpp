// The Updates page over real apt: a signed repository of the panel's own packages and a
// distribution's (with its security suite), in a sandbox whose package state is a throw-away copy.

#include <gtest/gtest.h>

#include <string>

#include "internal/server/server_test_fixture.h"
#include "internal/server/system/updates_page.h"
#include "internal/system/apt_sandbox_test.h"
#include "internal/testkit/regex.h"

namespace panel::server {
namespace {

using testkit::Regex;

using system::testing::AptRepo;
using system::testing::InAptSandbox;
using system::testing::ReadPipe;
using system::testing::RunOrFail;
using system::testing::WriteFile;

TEST(UpdatesPageApt, SortsARealRepositorysPackagesAndStaleListsStartOneRealCheck) {
  AptRepo own, distro, security;
  for (const char* v : {"1.0", "2.0"}) {
    for (const char* p : {"brelvane-panel", "brelvane-lang-de", "brelvane-nginx", "panel-php83"}) {
      own.add(p, v, "", {{std::string("/usr/share/doc/") + p + "/v", v}});
    }
    distro.add("tpkg-tool", v, "", {{"/usr/share/doc/tpkg-tool/v", v}});
    security.add("tpkg-sec", v, "", {{"/usr/share/doc/tpkg-sec/v", v}});
  }
  own.publish("panel");
  distro.publish("bookworm");
  security.publish("bookworm-security");

  InAptSandbox([&] {
    std::string sources;
    for (auto [repo, suite] :
         {std::pair{&own, "panel"}, {&distro, "bookworm"}, {&security, "bookworm-security"}}) {
      std::string keyring = std::string("/etc/apt/keyrings/") + suite + ".gpg";
      repo->exportKeyring(keyring);
      sources += "deb [signed-by=" + keyring + "] copy:" + repo->root + " " + suite + " main\n";
    }
    WriteFile("/etc/apt/sources.list.d/t.list", sources);
    RunOrFail("apt-get -qq update >/dev/null 2>&1");
    std::string debs;
    for (const char* p : {"brelvane-panel", "brelvane-lang-de", "brelvane-nginx", "panel-php83"}) {
      debs += " " + own.debPath(p, "1.0");
    }
    debs += " " + distro.debPath("tpkg-tool", "1.0") + " " + security.debPath("tpkg-sec", "1.0");
    RunOrFail("dpkg -i" + debs + " >/dev/null");

    servertest::Panel panel;
    UpdatesView v = panel.srv->updatesPage->buildUpdatesView();
    // The system tab holds the distribution's packages, the security fix first; the panel row,
    // the language pack and the stack package have their own places; the PHP build none here.
    ASSERT_EQ(v.Packages.size(), 2u);
    EXPECT_EQ(v.Packages[0].Name, "tpkg-sec");
    EXPECT_TRUE(v.Packages[0].Security);
    EXPECT_EQ(v.Packages[1].Name, "tpkg-tool");
    EXPECT_EQ(v.SecurityCount, 1);
    EXPECT_TRUE(v.PanelUpgradable);
    EXPECT_EQ(v.PanelInstalled, "1.0");
    EXPECT_EQ(v.PanelCandidate, "2.0");
    ASSERT_EQ(v.LangUpdates.size(), 1u);
    EXPECT_EQ(v.LangUpdates[0].Candidate, "2.0");
    ASSERT_EQ(v.BrelvaneStack.size(), 1u);
    EXPECT_EQ(v.BrelvaneStack[0].Name, "brelvane-nginx");
    EXPECT_EQ(v.CompUpdates, 3);

    // Lists two days old: the page starts one real check, and the next view finds them fresh.
    RunOrFail("touch -d '2 days ago' /var/cache/apt/pkgcache.bin");
    RunOrFail("rm -f /var/lib/apt/periodic/update-success-stamp");
    std::string admin = panel.Cookie("root", "admin");
    servertest::Reply page = panel.Do("GET", "/app/updates", {"-H", "Cookie: " + admin});
    ASSERT_EQ(page.status, 200);
    testkit::Groups m = Regex("data-checking=\"(j[0-9]+)\"").Search(page.body);
    ASSERT_FALSE(m.empty());
    (void)panel.srv->jobs->Wait(m[1]);
    EXPECT_EQ(panel.srv->jobs->JobInfo(m[1])->State, "success");
    servertest::Reply again = panel.Do("GET", "/app/updates", {"-H", "Cookie: " + admin});
    EXPECT_FALSE(Regex("data-checking=\"j[0-9]+\"").Finds(again.body));
    EXPECT_EQ(ReadPipe("dpkg-query -W -f='${Version}' tpkg-sec"),
              "1.0");  // a view upgrades nothing
  });
}

}  // namespace
}  // namespace panel::server
