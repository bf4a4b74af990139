#include "internal/webrender/ownerlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/io.h"

namespace panel::webrender {
namespace {

model::Site site(const std::string& owner, const std::string& domain,
                 std::vector<std::string> aliases = {}) {
  model::Site s;
  s.Owner = owner;
  s.Domain = domain;
  s.Aliases = std::move(aliases);
  return s;
}

const std::vector<model::Site> kSites = {
    site("alice", "shop.example.co.uk", {"www.alice.test"}),
    site("bob", "example.co", {"*.bob.test", "Blog.Bob.Test."}),
    site("test", "t.test"),
};

TEST(OwnerLog, HidesTheLinesThatNameAnotherAccount) {
  LogAudience alice = LogAudience::Of("alice", kSites);
  struct Case {
    const char* line;
    bool hidden;
    bool usersAnywhere = false;
  } cases[] = {
      {"==> rendered shop.example.co.uk -> /etc/panel/accounts/alice/web/shop.example.co.uk/"
       "nginx.conf\n",
       false},
      {"==> rendered example.co -> /etc/panel/accounts/bob/web/example.co/nginx.conf\n", true},
      {"!! skip EXAMPLE.CO: header X-Evil\n", true},
      {"==> removed /etc/traefik/dynamic/example.co-custom.yml\n", true},
      {"==> removed /etc/traefik/dynamic/example.co.yml\n", true},
      {"==> keeping ssl on: used by blog.bob.test\n", true},
      {"==> keeping ssl on: used by bob.test\n", true},  // the wildcard alias's domain
      {"==> keeping ssl on: used by www.alice.test\n", false},
      // A path of another account's trees, whatever file it names.
      {"nginx: [emerg] unknown directive in /var/log/panel/accounts/bob/x.log:3\n", true},
      {"==> restored /home/bob/configs\n", true},
      // An account named like a word hides only where it is a path component...
      {"!! web apply failed: apache config test failed — not (re)starting\n", false},
      {"==> wrote /etc/panel/accounts/test/web/t.test/apache.conf\n", true},
      // ... or anywhere in lines that name accounts, such as those of the PHP-FPM masters.
      {"==> php-fpm 8.2 for bob: 1 pool(s)\n", true, true},
      {"==> php-fpm 8.2 for alice: 1 pool(s)\n", false, true},
      {"==> web config applied\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(alice.Hides(c.line, c.usersAnywhere), c.hidden);
  }
}

TEST(OwnerLog, PassesWholeLinesOnAsTheyComplete) {
  LogAudience alice = LogAudience::Of("alice", kSites);
  base::StringWriter out;
  {
    OwnerLog shown(out, alice);
    ASSERT_TRUE(shown.Write("==> rendered example"));
    ASSERT_TRUE(shown.Write(".co -> x\n==> rendered shop.example.co.uk -> y\n==> wr"));
    EXPECT_EQ(out.str(), "==> rendered shop.example.co.uk -> y\n");
    ASSERT_TRUE(shown.Write("ote z"));
  }
  // The unfinished last line goes when the writer does.
  EXPECT_EQ(out.str(), "==> rendered shop.example.co.uk -> y\n==> wrote z");

  // The administrators' view: nobody's sites are hidden from it.
  LogAudience admins = LogAudience::Of("", kSites);
  EXPECT_FALSE(admins.Hides("==> rendered example.co -> /etc/panel/accounts/bob/web/\n"));
  EXPECT_FALSE(admins.Hides("==> rendered shop.example.co.uk -> y\n"));
}

}  // namespace
}  // namespace panel::webrender
