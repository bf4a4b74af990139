/*
 * Checks the package name mapping against a fake apt-cache, whose printed policy text or exit
 * status decides whether the host seems to offer the own packages. Both tests feed in kStock and
 * compare the whole result, order included.
 */
#include "internal/system/brelvane.h"

#include <gtest/gtest.h>

#include "internal/system/host_sandbox_test.h"

namespace panel::system {
namespace {

// Mixes a replaced name, a built-in one, two that merge, one passed through, a versioned module,
// an empty name and a repeat.
const std::vector<std::string> kStock = {"nginx",
                                         "libnginx-mod-http-brotli-filter",
                                         "dovecot-core",
                                         "dovecot-imapd",
                                         "php8.3-fpm",
                                         "libapache2-mod-php8.3",
                                         "",
                                         "nginx"};

TEST(BrelvaneStackPkgs, UsesOwnPackagesWhereTheRegistryOffersThem) {
  testing::FakeTools tools;
  // The "Installed:" line also says "(none)", so this passes only if the candidate's line alone is
  // judged.
  tools.Add("apt-cache",
            "printf 'brelvane-nginx:\\n  Installed: (none)\\n  Candidate: 1.26.2-1\\n'");
  EXPECT_TRUE(OwnStackAvailable());
  EXPECT_EQ(BrelvaneStackPkgs(kStock),
            (std::vector<std::string>{"brelvane-nginx", "brelvane-dovecot", "php8.3-fpm",
                                      "brelvane-mod-php83"}));
  EXPECT_EQ(BrelvaneStackPkgs({"bind9", "bind9-utils", "pdns-server", "pdns-backend-mysql",
                               "postfix", "postfix-pcre", "libapache2-mod-security2"}),
            (std::vector<std::string>{"brelvane-bind", "brelvane-powerdns", "brelvane-postfix",
                                      "brelvane-modsecurity"}));
}

TEST(BrelvaneStackPkgs, KeepsDistributionNamesOnAStockHost) {
  struct Case {
    const char* name;
    const char* aptCache;
  } cases[] = {
      {"unknown package", "exit 0"},
      {"no candidate", "printf 'brelvane-nginx:\\n  Installed: (none)\\n  Candidate: (none)\\n'"},
      {"apt-cache fails", "exit 100"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round, so that its destructor restores PATH before the next fake is added.
    testing::FakeTools tools;
    tools.Add("apt-cache", c.aptCache);
    EXPECT_FALSE(OwnStackAvailable());
    // Even with stock names the empty entry and the second "nginx" go, which leaves six of eight.
    EXPECT_EQ(BrelvaneStackPkgs(kStock),
              (std::vector<std::string>{"nginx", "libnginx-mod-http-brotli-filter", "dovecot-core",
                                        "dovecot-imapd", "php8.3-fpm", "libapache2-mod-php8.3"}));
  }
}

}  // namespace
}  // namespace panel::system
