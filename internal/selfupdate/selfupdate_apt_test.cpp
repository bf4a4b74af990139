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

TEST(SelfUpdateApt, PanelOnlyFromASourceSignedByThePinnedKey) {
  AptRepo repo, other;
  for (AptRepo* r : {&repo, &other}) {
    r->add("brelvane-panel", "1.0", "", {{"/usr/share/doc/brelvane-panel/v", "1.0"}});
    r->add("brelvane-panel", "2.0", "", {{"/usr/share/doc/brelvane-panel/v", "2.0"}});
    r->publish("panel");
  }
  InAptSandbox([&] {
    repo.exportKeyring("/etc/apt/keyrings/brelvane.gpg");
    other.exportKeyring("/etc/apt/keyrings/other.gpg");
    RunOrFail("dpkg -i " + repo.debPath("brelvane-panel", "1.0") + " >/dev/null");
    struct Case {
      const char* name;
      std::string source;
      std::string fingerprint;
      std::string error;  // a prefix; empty: accepted
    };
    const Case cases[] = {
        {"signed by the pinned key",
         "deb [signed-by=/etc/apt/keyrings/brelvane.gpg] copy:" + repo.root + " panel main\n",
         repo.fingerprint, ""},
        {"another key",
         "deb [signed-by=/etc/apt/keyrings/other.gpg] copy:" + other.root + " panel main\n",
         repo.fingerprint, "the keyring /etc/apt/keyrings/other.gpg of copy:"},
        {"trusted without a check", "deb [trusted=yes] copy:" + other.root + " panel main\n",
         repo.fingerprint, "brelvane-panel would come from copy:"},
        {"no fingerprint pinned",
         "deb [signed-by=/etc/apt/keyrings/brelvane.gpg] copy:" + repo.root + " panel main\n", "",
         "the registry's signing key fingerprint is not set"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      WriteFile("/etc/apt/sources.list.d/brelvane.list", c.source);
      RunOrFail("apt-get -qq update >/dev/null 2>&1");
      Updater u({.keyFingerprint = [&] { return c.fingerprint; }});
      auto r = u.checkPanelSource();
      if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error().message();
      } else {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      }
    }
  });
}

}  // namespace
}  // namespace panel::selfupdate
