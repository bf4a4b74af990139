#include "internal/site/names.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/site/manager.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::site {
namespace {

model::Site siteOf(const std::string& owner, const std::string& domain,
                   std::vector<std::string> aliases = {}, int64_t created = 1000) {
  model::Site s;
  s.ID = Slug(domain);
  s.Owner = owner;
  s.Domain = domain;
  s.Aliases = std::move(aliases);
  s.Created = base::Time::FromUnix(created);
  return s;
}

// The record as the site form hands it in: not stored yet.
model::Site fresh(const std::string& owner, const std::string& domain,
                  std::vector<std::string> aliases = {}) {
  model::Site s = siteOf(owner, domain, std::move(aliases));
  s.ID.clear();
  s.Created = {};
  return s;
}

TEST(WildcardCoversTest, BelowTheZoneOnly) {
  struct Case {
    const char* wildcard;
    const char* name;
    bool want;
  } cases[] = {
      {"*.bob.test", "www.bob.test", true},     {"*.bob.test", "a.b.bob.test", true},
      {"*.bob.test", "bob.test", false},        {"*.bob.test", "xbob.test", false},
      {"*.bob.test", "*.shop.bob.test", true},  {"*.bob.test", "*.bob.test", true},
      {"*.shop.bob.test", "*.bob.test", false}, {"*.test", "bob.test", true},
      {"bob.test", "www.bob.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.wildcard) + " " + c.name);
    EXPECT_EQ(WildcardCovers(c.wildcard, c.name), c.want);
  }
}

// alice trying bob's names, and the stored records each case starts from.
TEST(CheckNameClaimsTest, AnotherAccountsNamesAreRefused) {
  std::vector<model::Site> stored = {
      siteOf("bob", "bob-site.test", {"www.bob-site.test"}),
      siteOf("alice", "alice-site.test", {}, 500),
      siteOf("carol", "carol.test", {"*.carol.test"}),
  };
  std::map<std::string, std::string> zones = {{"bobzone.test", "bob"}};
  ZoneOwnerFunc zoneOwner = [&zones](std::string_view name) -> std::string {
    for (const auto& [zone, owner] : zones) {
      if (name == zone || NameBelow(name, zone)) return owner;
    }
    return "";
  };
  struct Case {
    const char* name;
    model::Site s;
    std::string want;  // "" when accepted
  } cases[] = {
      {"another site's domain as an alias",
       siteOf("alice", "alice-site.test", {"bob-site.test"}, 500),
       "bob-site.test belongs to another site"},
      {"another site's alias", siteOf("alice", "alice-site.test", {"www.bob-site.test"}, 500),
       "www.bob-site.test belongs to another site"},
      {"the issue's three aliases",
       siteOf("alice", "alice-site.test", {"bob-site.test", "www.bob-site.test", "*.bob-site.test"},
              500),
       "bob-site.test belongs to another site"},
      {"letter case", siteOf("alice", "alice-site.test", {"BOB-Site.Test"}, 500),
       "BOB-Site.Test belongs to another site"},
      {"a trailing dot", siteOf("alice", "alice-site.test", {"bob-site.test."}, 500),
       "bob-site.test. belongs to another site"},
      {"blanks around", siteOf("alice", "alice-site.test", {" www.bob-site.test "}, 500),
       "www.bob-site.test belongs to another site"},
      {"a wildcard on another account's domain",
       siteOf("alice", "alice-site.test", {"*.bob-site.test"}, 500),
       "*.bob-site.test covers a name that belongs to another site"},
      {"a wildcard over another account's names",
       siteOf("alice", "alice-site.test", {"*.test"}, 500),
       "*.test covers a name that belongs to another site"},
      {"a new site at another site's name", fresh("alice", "www.bob-site.test"),
       "www.bob-site.test belongs to another site"},
      {"a new site below another account's own wildcard", fresh("alice", "shop.carol.test"),
       "shop.carol.test belongs to another site"},
      {"a name in another account's zone is not another site's", fresh("alice", "x.bobzone.test"),
       ""},
      {"alice's own names",
       siteOf("alice", "alice-site.test", {"www.alice-site.test", "*.alice-site.test"}, 500), ""},
      {"bob saving his own site", stored[0], ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CheckNameClaims(c.s, stored, zoneOwner);
    EXPECT_EQ(r ? "" : r.error().message(), c.want);
  }

  // The same account may put a wildcard over its own other site's names (the exact name wins in
  // the web servers), but never name the same host twice.
  model::Site own = fresh("bob", "blog.test", {"*.blog.test"});
  std::vector<model::Site> mine = {siteOf("bob", "shop.blog.test")};
  EXPECT_TRUE(CheckNameClaims(own, mine, zoneOwner));
}

// Records stored before the rule: the rightful owner keeps saving, the other gives the name up.
TEST(CheckNameClaimsTest, StoredConflictsGoToTheRightfulSite) {
  // alice's site is the older record and already carries bob's names.
  model::Site alice = siteOf("alice", "alice-site.test",
                             {"bob-site.test", "www.bob-site.test", "*.bob-site.test"}, 100);
  model::Site bob = siteOf("bob", "bob-site.test", {"www.bob-site.test", "*.bob-site.test"}, 900);
  std::vector<model::Site> both = {alice, bob};
  EXPECT_TRUE(CheckNameClaims(bob, both, nullptr)) << "bob's domain and the names below it";
  auto r = CheckNameClaims(alice, both, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bob-site.test belongs to another site");

  // Two plain aliases in nobody's space: the record stored first keeps the name.
  model::Site first = siteOf("alice", "a.test", {"shared.example"}, 100);
  model::Site second = siteOf("bob", "b.test", {"shared.example"}, 200);
  EXPECT_TRUE(CheckNameClaims(first, {first, second}, nullptr));
  EXPECT_FALSE(CheckNameClaims(second, {first, second}, nullptr));

  // A DNS zone gives its owner the name over an older record without one.
  ZoneOwnerFunc bobsZone = [](std::string_view name) -> std::string {
    return name == "shared.example" ? "bob" : "";
  };
  EXPECT_TRUE(CheckNameClaims(second, {first, second}, bobsZone));
  EXPECT_FALSE(CheckNameClaims(first, {first, second}, bobsZone));

  // A wildcard someone put on another account's space does not shut that account out of it.
  model::Site squat = siteOf("alice", "alice-site.test", {"*.carol.test"}, 100);
  EXPECT_TRUE(CheckNameClaims(fresh("carol", "carol.test", {"www.carol.test"}), {squat}, nullptr));
}

// The rule where the records live: Create and Save refuse, store nothing, and the site keeps
// what it had.
TEST(ManagerNamesTest, CreateAndSaveRefuseAnotherAccountsNames) {
  system::testing::InSandbox([] {
    for (std::string u : {"alice", "bob"})
      ASSERT_TRUE(system::CreateUser(u, "/bin/sh", "/home/" + u));
    system::testing::TempDir dir("site-test");
    auto store = *state::Store::Open(dir.path());
    Manager sites(*store);
    sites.SetSeriesFunc([] { return std::vector<std::string>{}; });
    model::Site bob = fresh("bob", "bob-site.test", {"www.bob-site.test"});
    ASSERT_TRUE(sites.Create(bob));
    model::Site alice = fresh("alice", "alice-site.test");
    ASSERT_TRUE(sites.Create(alice));

    struct Case {
      std::vector<std::string> aliases;
      std::string want;
    } cases[] = {
        {{"bob-site.test", "www.bob-site.test", "*.bob-site.test"},
         "bob-site.test belongs to another site"},
        {{"WWW.BOB-SITE.TEST"}, "WWW.BOB-SITE.TEST belongs to another site"},
        {{"*.bob-site.test"}, "*.bob-site.test covers a name that belongs to another site"},
        {{"*.test"}, "invalid alias \"*.test\""},  // and CheckNameClaims would refuse it too
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.want);
      model::Site edit = *sites.Get("alice-site.test");
      edit.Aliases = c.aliases;
      auto r = sites.Save(edit);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_TRUE(sites.Get("alice-site.test")->Aliases.empty()) << "nothing stored";
      // The update path of the jobs is held to the same rule.
      auto u = sites.Update("alice-site.test", [&](model::Site& s) -> base::Result<void> {
        s.Aliases = c.aliases;
        return {};
      });
      EXPECT_FALSE(u);
    }
    model::Site taken = fresh("alice", "shop.alice-site.test", {"www.bob-site.test"});
    auto created = sites.Create(taken);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "www.bob-site.test belongs to another site");
    EXPECT_FALSE(sites.Get("shop.alice-site.test"));

    // bob's own edits go on.
    model::Site again = *sites.Get("bob-site.test");
    again.Aliases = {"www.bob-site.test", "*.bob-site.test"};
    EXPECT_TRUE(sites.Save(again));
  });
}

// The panel's, the mail server's and the webmail's host names are the server's own: no site takes
// one as its domain or alias, nor covers one with a wildcard, whoever stores it.
TEST(ManagerNamesTest, TheServersOwnHostNamesAreReserved) {
  system::testing::InSandbox([] {
    ASSERT_TRUE(system::CreateUser("alice", "/bin/sh", "/home/alice"));
    system::testing::TempDir dir("site-test");
    auto store = *state::Store::Open(dir.path());
    Manager sites(*store);
    sites.SetSeriesFunc([] { return std::vector<std::string>{}; });
    config::Config cfg;
    cfg.Panel.Hostname = "panel.example.test";
    cfg.Mail.Hostname = "Mail.Example.Test.";
    cfg.Webmail.Host = "webmail.example.test";
    EXPECT_EQ(ServerHostNames(cfg),
              (std::vector<std::string>{"panel.example.test", "mail.example.test",
                                        "webmail.example.test"}));
    sites.SetReservedFunc([cfg] { return ServerHostNames(cfg); });
    model::Site alice = fresh("alice", "alice-site.test");
    ASSERT_TRUE(sites.Create(alice));
    struct Case {
      std::vector<std::string> aliases;
      std::string want;
    } cases[] = {
        {{"panel.example.test", "mail.example.test"},
         "panel.example.test is a host name of this server"},
        {{"www.alice-site.test", "MAIL.example.test"},
         "MAIL.example.test is a host name of this server"},
        {{"webmail.example.test"}, "webmail.example.test is a host name of this server"},
        {{"*.example.test"},
         "*.example.test covers panel.example.test, a host name of this server"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.want);
      model::Site edit = *sites.Get("alice-site.test");
      edit.Aliases = c.aliases;
      auto r = sites.Save(edit);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_TRUE(sites.Get("alice-site.test")->Aliases.empty()) << "nothing stored";
    }
    model::Site panel = fresh("alice", "panel.example.test");
    auto created = sites.Create(panel);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "panel.example.test is a host name of this server");
    model::Site other = *sites.Get("alice-site.test");
    other.Aliases = {"www.alice-site.test", "shop.example.test"};
    EXPECT_TRUE(sites.Save(other));
  });
}

}  // namespace
}  // namespace panel::site
