// The self-update's source check against real apt: the panel's package must come from a source
// whose signed-by keyring holds the pinned key.

#include <gtest/gtest.h>

#include "internal/selfupdate/selfupdate.h"
#include "internal/system/apt_sandbox_test.h"

namespace panel::selfupdate {
namespace {

using system::testing::AptRepo;
using system::testing::InAptSandbox;
using system::testing::RunOrFail;
using system::testing::WriteFile;

// What the update would install, worked out and checked by real apt: every package of the
// panel's it installs comes from a source signed by the pinned key, on lists refreshed first.
TEST(SelfUpdateApt, EveryPackageItInstallsComesFromTheCheckedSource) {
  // The registry; another registry with a webmail of its own; an unsigned one with a language
  // pack.
  AptRepo repo, other, loose;
  for (const char* v : {"1.0", "2.0"}) {
    repo.add("brelvane-panel", v, "", {{"/usr/share/doc/brelvane-panel/v", v}});
    repo.add("brelvane-fernwick", v, "", {{"/usr/share/doc/brelvane-fernwick/v", v}});
  }
  repo.add("brelvane-lang-de", "2.0", "", {{"/usr/share/doc/brelvane-lang-de/v", "2.0"}});
  repo.publish("panel");
  other.add("brelvane-fernwick", "3.0", "", {{"/usr/share/doc/brelvane-fernwick/v", "3.0"}});
  other.publish("panel");
  loose.add("brelvane-lang-de", "3.0", "", {{"/usr/share/doc/brelvane-lang-de/v", "3.0"}});
  loose.publish("panel", false);
  InAptSandbox([&] {
    repo.exportKeyring("/etc/apt/keyrings/brelvane.gpg");
    other.exportKeyring("/etc/apt/keyrings/other.gpg");
    RunOrFail("dpkg -i " + repo.debPath("brelvane-panel", "1.0") + " " +
              repo.debPath("brelvane-fernwick", "1.0") + " >/dev/null");
    WriteFile("/opt/panel/lang/de.json", "{}");
    const std::string registry =
        "deb [signed-by=/etc/apt/keyrings/brelvane.gpg] copy:" + repo.root + " panel main\n";
    struct Case {
      const char* name;
      std::string sources;
      std::string fingerprint;
      bool listsFresh;    // the lists were refreshed after the sources changed
      std::string error;  // a prefix; empty: accepted
    };
    const Case cases[] = {
        {"all from the registry", registry, repo.fingerprint, true, ""},
        {"the webmail from another key",
         registry + "deb [signed-by=/etc/apt/keyrings/other.gpg] copy:" + other.root +
             " panel main\n",
         repo.fingerprint, true, "the keyring /etc/apt/keyrings/other.gpg of copy:" + other.root},
        {"a language pack from a source trusted without a check",
         registry + "deb [trusted=yes] copy:" + loose.root + " panel main\n", repo.fingerprint,
         true, "brelvane-lang-de would come from copy:" + loose.root},
        // The source was added after the last refresh: the check sees it all the same.
        {"a source the lists do not know yet",
         registry + "deb [trusted=yes] copy:" + loose.root + " panel main\n", repo.fingerprint,
         false, "brelvane-lang-de would come from copy:" + loose.root},
        {"no fingerprint pinned", registry, "", true,
         "the registry's signing key fingerprint is not set"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      WriteFile("/etc/apt/sources.list.d/brelvane.list", registry);
      RunOrFail("apt-get -qq update >/dev/null 2>&1");
      WriteFile("/etc/apt/sources.list.d/brelvane.list", c.sources);
      if (c.listsFresh) RunOrFail("apt-get -qq update >/dev/null 2>&1");
      Updater u({.keyFingerprint = [&] { return c.fingerprint; }});
      auto p = u.plan();
      if (c.error.empty()) {
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_EQ(p->target, "2.0");
        EXPECT_EQ(p->install,
                  (std::vector<std::string>{"brelvane-fernwick=2.0", "brelvane-lang-de=2.0",
                                            "brelvane-panel=2.0"}));
      } else {
        ASSERT_FALSE(p);
        EXPECT_TRUE(p.error().message().starts_with(c.error)) << p.error().message();
      }
    }

    // The registry's newest build needs a package nowhere to be had.
    repo.add("brelvane-panel", "2.1", "Depends: sa-missing-dependency\n",
             {{"/usr/share/doc/brelvane-panel/v", "2.1"}});
    repo.publish("panel");
    WriteFile("/etc/apt/sources.list.d/brelvane.list", registry);
    Updater u({.keyFingerprint = [&] { return repo.fingerprint; }});
    auto p = u.plan();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(),
              "apt cannot install the update — not updating: Unable to correct problems, you have "
              "held broken packages.");
  });
}

}  // namespace
}  // namespace panel::selfupdate
