/*
 * Pins down which sidebar each kind of user gets, and that the cache never changes that answer.
 * The BuildNav tests pass role, shell flag, current page and the two flag maps, then look nodes up
 * by ID or by position: the dashboard first, then the account block, then the administration block
 * for administrators. The cache tests share one table of cases and use a fresh BuildNav result, or
 * a direct template rendering, as the expected value. They go over the table twice with one
 * NavCache, so the first round fills it and the second reads it back.
 */
#include "internal/web/nav.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/web/render.h"

namespace panel::web {
namespace {

const Flags kAllServers = {{"apache", true},  {"nginx", true},     {"traefik", true},
                           {"haproxy", true}, {"defvhosts", true}, {"waf", true}};
// A missing name counts as false, so the empty map means nothing is installed. The cache cases
// also pass it as permissions, where it means none are held.
const Flags kNoServers = {};
const Flags kAllPerms = {{"mysql", true}, {"postgres", true}};

// Searches depth-first, testing a node before its children. The result points into the given
// vector, so it holds only while that vector lives unchanged; null means the entry was hidden or
// does not exist.
const NavNode* findNode(const std::vector<NavNode>& nodes, std::string_view id) {
  for (const NavNode& n : nodes) {
    if (n.ID == id) return &n;
    if (const NavNode* hit = findNode(n.Items, id)) return hit;
  }
  return nullptr;
}

// Looks at direct children only and keeps their order, so a comparison also fixes the order of the
// pages.
std::vector<std::string> keysOf(const NavNode& n) {
  std::vector<std::string> keys;
  for (const NavNode& c : n.Items) keys.push_back(c.Key);
  return keys;
}

// Counts blocks and groups as well as pages: a group with three pages adds 4.
int countEntries(const std::vector<NavSection>& list) {
  int n = 0;
  for (const NavSection& s : list) n += 1 + countEntries(s.Children);
  return n;
}

TEST(NavTree, HoldsEveryEntryOnce) {
  EXPECT_EQ(navTree().size(), 3u);
  // The total covers the whole tree before any filtering, so adding or removing an entry means
  // changing this number.
  EXPECT_EQ(countEntries(navTree()), 68);
}

TEST(SectionByKey, FindsPagesOnly) {
  auto mailboxes = SectionByKey("mailboxes");
  ASSERT_TRUE(mailboxes);
  EXPECT_EQ(mailboxes->Title, "Mailboxes");
  EXPECT_TRUE(mailboxes->PerUser);
  auto firewall = SectionByKey("firewall");
  ASSERT_TRUE(firewall);
  EXPECT_TRUE(firewall->AdminOnly);
  // None of these is a page's exact key. "www" is a group's ID, "Mailboxes" differs from a real
  // key only in case, and the empty string equals the Key of every block and group, so a bare
  // comparison would wrongly return one of them.
  for (const char* key : {"www", "administration", "Mailboxes", "dnssys/extra", "", "ui-kit"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(SectionByKey(key));
  }
}

TEST(BuildNav, AdministratorOnTheDashboard) {
  auto nav = BuildNav(nullptr, true, false, "dashboard", kAllServers, kAllPerms);
  ASSERT_EQ(nav.size(), 3u);
  EXPECT_TRUE(nav[0].Link);
  EXPECT_TRUE(nav[0].Active);
  EXPECT_FALSE(nav[1].Open);
  EXPECT_TRUE(nav[2].Open) << "the last block opens when none holds the page";
  EXPECT_TRUE(nav[2].Accordion);
  // Count takes in page links at any depth, so it depends on the flags: this number holds with
  // every server installed and both permissions granted.
  EXPECT_EQ(nav[1].Count, 22);
  ASSERT_TRUE(findNode(nav, "shell")) << "administrators always see the shell";
  EXPECT_EQ(findNode(nav, "www")->Count, 3);
}

TEST(BuildNav, HidesWebServerPagesThatAreNotInstalled) {
  auto nav = BuildNav(nullptr, true, false, "dashboard", kNoServers, kAllPerms);
  EXPECT_EQ(keysOf(*findNode(nav, "webstack")),
            (std::vector<std::string>{"stack", "php", "applications"}));
  EXPECT_EQ(keysOf(*findNode(nav, "security")),
            (std::vector<std::string>{"firewall", "loginprotect", "mailav"}));
}

TEST(BuildNav, AccountUserSeesOnlyWhatTheyMayUse) {
  // One permission is refused outright and the other is just missing. Both count as false, which
  // leaves the "db" group with no pages.
  auto nav = BuildNav(nullptr, false, false, "dashboard", kAllServers, {{"mysql", false}});
  ASSERT_EQ(nav.size(), 2u) << "no administration block";
  EXPECT_TRUE(nav[1].Open) << "the account block is the last block";
  EXPECT_FALSE(findNode(nav, "shell"));
  EXPECT_FALSE(findNode(nav, "db")) << "an empty group is dropped";
  EXPECT_FALSE(findNode(nav, "users"));

  auto withShell = BuildNav(nullptr, false, true, "dashboard", kAllServers, {});
  EXPECT_TRUE(findNode(withShell, "shell"));
}

TEST(BuildNav, OpensWhatHoldsTheActivePage) {
  // The page sits in the "mail" group inside the account block, so both open. The last block stays
  // closed because its opening is only the fallback for a page that no block holds.
  auto nav = BuildNav(nullptr, true, false, "mailboxes", kAllServers, kAllPerms);
  EXPECT_TRUE(findNode(nav, "mail")->Open);
  EXPECT_TRUE(nav[1].Open);
  EXPECT_FALSE(nav[2].Open);
  EXPECT_TRUE(findNode(nav, "mailboxes")->Active);
  EXPECT_FALSE(findNode(nav, "www")->Open);
}

TEST(BuildNav, TranslatesByKind) {
  std::vector<std::string> asked;
  Translate translate = [&](std::string_view key) {
    asked.emplace_back(key);
    return "T:" + std::string(key);
  };
  // The empty current page matches no entry; only titles matter here.
  auto nav = BuildNav(translate, true, true, "", kAllServers, kAllPerms);
  EXPECT_EQ(nav[0].Title, "T:nav.dashboard");
  EXPECT_EQ(nav[1].Title, "T:nav.b.account");
  EXPECT_EQ(findNode(nav, "www")->Title, "T:nav.g.www");
  EXPECT_EQ(findNode(nav, "mail-auth")->Title, "T:nav.mail-auth");
  // Pages have no ID in the static tree, yet their nodes carry the key as ID, which is what lets
  // findNode reach pages too.
  EXPECT_EQ(findNode(nav, "mail-auth")->ID, "mail-auth");

  auto english = BuildNav(nullptr, true, true, "", kAllServers, kAllPerms);
  EXPECT_EQ(findNode(english, "php")->Title, "PHP versions & defaults");
}

TEST(SetBlockSubtitle, NamesTheUserUnderTheAccountBlock) {
  auto nav = BuildNav(nullptr, false, false, "", kAllServers, {});
  SetBlockSubtitle(nav, "alice");
  EXPECT_EQ(nav[1].Subtitle, "alice");
}

// The flag maps are held by pointer, so they must outlive the case; the catalog is shared and
// stays alive with it.
struct CacheCase {
  const char* name;
  std::shared_ptr<const void> catalog;
  Translate translate;
  bool admin, shell;
  const char* active;
  const Flags* installed;
  const Flags* perms;
  const char* user;
};

std::vector<CacheCase> cacheCases() {
  // Only the identity of these pointers matters, not the numbers. Each catalog is always paired
  // with the same translation function, as the cache relies on the catalog to tell what translate
  // returns.
  auto catalogA = std::make_shared<int>(1), catalogB = std::make_shared<int>(2);
  Translate upper = [](std::string_view k) { return "A:" + std::string(k); };
  Translate other = [](std::string_view k) { return "B:" + std::string(k); };
  // Static because the returned cases keep its address after this function ends.
  static const Flags kMySQL = {{"mysql", true}};
  return {
      {"admin on the dashboard", catalogA, upper, true, true, "dashboard", &kAllServers, &kAllPerms,
       "root"},
      {"same page, another administrator", catalogA, upper, true, true, "dashboard", &kAllServers,
       &kAllPerms, "admin2"},
      {"another page", catalogA, upper, true, true, "sites", &kAllServers, &kAllPerms, "root"},
      {"no web servers", catalogA, upper, true, true, "sites", &kNoServers, &kAllPerms, "root"},
      {"account user", catalogA, upper, false, false, "sites", &kAllServers, &kMySQL, "alice"},
      {"account user with a shell", catalogA, upper, false, true, "sites", &kAllServers, &kMySQL,
       "alice"},
      {"account user without databases", catalogA, upper, false, false, "sites", &kAllServers,
       &kNoServers, "bob"},
      {"a name that needs escaping", catalogA, upper, false, false, "sites", &kAllServers,
       &kNoServers, "<b>&amp;\"x\""},
      {"no user name", catalogA, upper, false, false, "sites", &kAllServers, &kNoServers, ""},
      {"another catalog", catalogB, other, false, false, "sites", &kAllServers, &kNoServers, "bob"},
  };
}

// A cached sidebar is the one BuildNav gives for the same arguments, never one built for
// another user, page, role, section set or catalog.
TEST(NavCache, AnswersWhatBuildNavGivesForTheSameArguments) {
  // One cache serves all cases, so a sidebar stored under too coarse a key would come back for the
  // wrong case. The last case, for example, differs from the earlier "bob" case only in its
  // catalog and translation.
  NavCache cache;
  std::vector<CacheCase> cases = cacheCases();
  // Twice round, so that the second answers come from the cache.
  for (int round = 0; round < 2; ++round) {
    for (const CacheCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (round ? " (cached)" : ""));
      auto want = BuildNav(c.translate, c.admin, c.shell, c.active, *c.installed, *c.perms);
      SetBlockSubtitle(want, c.user);
      tmpl::Value got = cache.Get(c.catalog, c.translate, c.admin, c.shell, c.active, *c.installed,
                                  *c.perms, c.user);
      EXPECT_EQ(got.Text(), ToValue(want).Text());
    }
  }
}

// The kept markup is what the templates draw from the sidebar's data.
TEST(NavCache, MarkupIsWhatTheTemplatesDrawFromTheSidebar) {
  auto renderer = NewRenderer(EmbeddedSources());
  ASSERT_TRUE(renderer) << renderer.error().message();
  NavCache cache;
  int renders = 0;
  // Counts each call Markup makes. The expected markup is rendered without going through this
  // function, so it leaves the count alone.
  NavCache::RenderNodes draw = [&](const tmpl::Value& nodes) {
    ++renders;
    return (*renderer)->ExecuteText("en", "navnodes", nodes);
  };
  std::vector<CacheCase> cases = cacheCases();
  for (int round = 0; round < 2; ++round) {
    for (const CacheCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (round ? " (cached)" : ""));
      auto want = (*renderer)->ExecuteText("en", "navnodes",
                                           cache.Get(c.catalog, c.translate, c.admin, c.shell,
                                                     c.active, *c.installed, *c.perms, c.user));
      ASSERT_TRUE(want) << want.error().message();
      int before = renders;
      auto got = cache.Markup(c.catalog, c.translate, c.admin, c.shell, c.active, *c.installed,
                              *c.perms, c.user, draw);
      ASSERT_TRUE(got) << got.error().message();
      // Equal text is not enough: the value must also be marked as HTML rather than be a plain
      // string.
      EXPECT_EQ(got->kind(), tmpl::Value::Kind::kHTML);
      EXPECT_EQ(got->AsString(), *want);
      // Once drawn for a user, a sidebar is drawn again for nobody: each page of these has
      // fewer users than it keeps.
      if (round == 1) {
        // The fullest sidebar in the table has three users ("bob", the name with markup in it and
        // the empty name), below the four that kUsersKept allows, so none has been dropped by now.
        EXPECT_EQ(renders, before);
      }
    }
  }
  // A page opened by more users than it keeps still gives each their own, round after round.
  const CacheCase& page = cases[0];
  for (int round = 0; round < 2; ++round) {
    // Nine users against four kept places make the list start again within a round. The number of
    // renders is not compared here, since a dropped user's markup has to be put together again.
    for (int i = 0; i < 9; ++i) {
      std::string user = "user" + std::to_string(i);
      SCOPED_TRACE(user);
      auto want = (*renderer)->ExecuteText("en", "navnodes",
                                           cache.Get(page.catalog, page.translate, page.admin,
                                                     page.shell, page.active, *page.installed,
                                                     *page.perms, user));
      auto got = cache.Markup(page.catalog, page.translate, page.admin, page.shell, page.active,
                              *page.installed, *page.perms, user, draw);
      ASSERT_TRUE(want && got);
      EXPECT_EQ(got->AsString(), *want);
    }
  }
  NavCache::RenderNodes broken = [](const tmpl::Value&) -> base::Result<std::string> {
    return base::Err("no set");
  };
  const CacheCase& c = cases[0];
  // Uses a new cache because the one above already holds markup for this page and could answer
  // without calling the failing function.
  EXPECT_FALSE(NavCache().Markup(c.catalog, c.translate, c.admin, c.shell, c.active, *c.installed,
                                 *c.perms, c.user, broken));
}

}  // namespace
}  // namespace panel::web
