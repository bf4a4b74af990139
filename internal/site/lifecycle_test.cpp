/*
 * Exercises the site jobs against a real state store and site manager in a temporary directory,
 * with DNS, name lookups, the web apply, provisioning and the application service replaced by
 * fakes. The fakes count or record their calls, and failApplies makes the next applies fail, which
 * is how the undo and revert paths are reached. A test sets plan, dns.foreign or failApplies, runs
 * a job through life, then compares the stored record, the counters, the log and the files on
 * disk. The one exception calls the domain checks directly.
 */
#include "internal/site/lifecycle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/temp_dir_testing.h"
#include "internal/state/state.h"
#include "internal/sysinfo/deep_tree_testing.h"

namespace panel::site {
namespace {

namespace fs = std::filesystem;

// No zone of the sites' owner anywhere (only, where a test puts them, other accounts' zones):
// account users' sites need external DNS, and nothing is synced.
class NoZones : public SiteDNS {
 public:
  std::vector<ZoneInfo> foreign;

  bool Installed() override { return false; }
  std::optional<ZoneInfo> Covering(std::string_view name) override {
    for (const auto& z : foreign) {
      if (name == z.Name || name.ends_with("." + z.Name)) return z;
    }
    return std::nullopt;
  }
  std::vector<ZoneInfo> ZonesOf(std::string_view) override { return {}; }
  std::vector<ZoneInfo> AllZones() override { return foreign; }
  // Each name counts as its own registrable domain, so no public suffix data is needed.
  std::string Registrable(std::string_view n) override { return std::string(n); }
  base::Result<bool> DelegatedHere(std::string_view) override { return false; }
  std::vector<std::string> SystemNSHosts() override { return {}; }
  base::Result<void> ZoneNameRules(std::string_view) override { return {}; }
  base::Result<void> CreateMasterZone(std::string_view, std::string_view) override { return {}; }
  std::pair<std::string, std::string> HostConflict(std::string_view,
                                                   const std::vector<std::string>&,
                                                   std::string_view) override {
    return {};
  }
  Sync SyncHosts(std::string_view, const std::vector<std::string>&, std::string_view,
                 bool) override {
    return {};
  }
};

// The owner is root (a system user on every host) with its home in the test directory; the web
// apply and the directories are recorded, never done.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = *state::Store::Open(dir.path() + "/state");
    home = dir.path() + "/home";
    fs::create_directories(home);
    sites = std::make_unique<Manager>(*store);
    // The same home is given for any user, so a site owned by somebody other than root also lands
    // in the test directory.
    sites->SetHomeFunc([this](const std::string&) -> base::Result<std::string> { return home; });
    Resolver r;
    // Lookups and the host's own addresses give the same answer, so names appear to point at this
    // server without any network.
    r.Lookup = [](const std::string&,
                  std::chrono::milliseconds) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"203.0.113.5"};
    };
    r.HostIPs = [] { return std::vector<std::string>{"203.0.113.5"}; };
    checks = std::make_unique<DomainChecks>(
        dns, [this](const std::string&) { return plan; },
        [](const model::Site&) { return std::string("203.0.113.5"); }, r);
    LifecycleDeps d;
    d.Sites = sites.get();
    d.DNS = checks.get();
    // Reads the member at call time, as the checks above do, so a test can change plan after SetUp
    // and both see it.
    d.Plan = [this](const std::string&) { return plan; };
    d.ApplyWeb = [this](base::Writer& log) -> base::Result<void> {
      // Counted before the outcome is decided, so failed applies are included.
      ++applies;
      // What the apply sees of the record is what it would render.
      if (auto s = sites->Get("shop.example.test")) appliedEnabled.push_back(s->Enabled);
      // Counts down, so a value of 1 fails the job's own apply and lets the one after it, such as
      // the revert's, succeed.
      if (failApplies > 0) {
        --failApplies;
        return base::Err("nginx -t failed");
      }
      base::Ignore(log.Write("applied\n"));
      return {};
    };
    // Stands in for ProvisionSiteDir and creates nothing; tests that need directories make them
    // themselves.
    d.Provision = [this](const model::Site&, base::Writer&,
                         const model::PHPSettings&) -> base::Result<void> {
      ++provisions;
      return {};
    };
    d.ProvisionApp = [this](const model::Site& s, bool isNew, base::Writer&) -> base::Result<void> {
      // The suffix makes the isNew flag visible in the recorded text.
      appApplies.push_back(s.App.Entry + (isNew ? " (new)" : ""));
      return {};
    };
    life = std::make_unique<Lifecycle>(std::move(d));
  }

  model::Site newSite(const std::string& domain = "shop.example.test") {
    model::Site s;
    s.Owner = "root";
    s.Domain = domain;
    s.Enabled = true;
    return s;
  }

  // Members are destroyed in reverse order, so the declarations matter: life goes before the
  // checks and the manager it points to, and the directory outlives the store opened inside it.
  base::TempDir dir{"site-life-test"};
  std::string home;
  std::unique_ptr<state::Store> store;
  std::unique_ptr<Manager> sites;
  NoZones dns;
  model::Plan plan;
  std::unique_ptr<DomainChecks> checks;
  std::unique_ptr<Lifecycle> life;
  int applies = 0, provisions = 0, failApplies = 0;
  std::vector<bool> appliedEnabled;
  std::vector<std::string> appApplies;
};

// Takes the administrator's path, which skips the plan and the alias checks, and then repeats the
// same creation to see the duplicate refused.
TEST_F(LifecycleTest, CreateStoresProvisionsAndApplies) {
  base::StringWriter log;
  ASSERT_TRUE(life->ApplySite(newSite(), /*create=*/true, /*isAdmin=*/true, log));
  auto s = sites->Get("shop.example.test");
  ASSERT_TRUE(s);
  // newSite sets no root; the stored record has one below the owner's home.
  EXPECT_EQ(s->Root, home + "/www/shop.example.test");
  EXPECT_EQ(provisions, 1);
  EXPECT_EQ(applies, 1);
  EXPECT_NE(log.str().find("Creating site directory"), std::string::npos);

  base::StringWriter again;
  // This error leaves ApplySite from CreateSiteRecord, ahead of the steps that undoCreate covers.
  // Otherwise the refused duplicate would delete the site that already exists.
  auto dup = life->ApplySite(newSite(), true, true, again);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "a site for \"shop.example.test\" already exists");
}

// The job holds an account user's aliases to the zone rule as the request does, on creation
// and on a save, before anything is stored, provisioned or applied.
TEST_F(LifecycleTest, AnAliasInAnotherAccountsZoneFailsTheJobFirst) {
  dns.foreign = {{"bob-site.test", "bob", "master"}};
  // External DNS is allowed, so the site's own domain passes and only the alias can fail.
  plan.AllowExtDNSSites = true;
  model::Site s = newSite();
  s.Aliases = {"www.bob-site.test"};
  base::StringWriter log;
  auto created = life->ApplySite(s, /*create=*/true, /*isAdmin=*/false, log);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            "www.bob-site.test is in DNS zone bob-site.test, which belongs to another account");
  EXPECT_FALSE(store->Exists(kKind, "shop.example.test"));
  EXPECT_EQ(provisions, 0);
  EXPECT_EQ(applies, 0);

  // The same domain without the alias is accepted, which also shows that the refused creation left
  // nothing in the way.
  ASSERT_TRUE(life->ApplySite(newSite(), true, false, log)) << log.str();
  model::Site edit = *sites->Get("shop.example.test");
  // The wildcard lies in the same zone as the name refused above, and is refused before Save, so
  // the stored aliases stay empty.
  edit.Aliases = {"*.bob-site.test"};
  auto saved = life->ApplySite(edit, /*create=*/false, /*isAdmin=*/false, log);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "*.bob-site.test is in DNS zone bob-site.test, which belongs to another account");
  EXPECT_TRUE(sites->Get("shop.example.test")->Aliases.empty());
  // The one apply belongs to the successful creation between the two refusals.
  EXPECT_EQ(applies, 1);
}

// An account user's alias passes the checks its site's domain passed, on creation and when an
// edit adds it: a name the plan could not create a site for (external DNS) is refused, one in
// the owner's zone passes, and an alias the record held already is not judged again.
TEST_F(LifecycleTest, AnAliasObeysTheRulesOfTheSitesDomain) {
  // Despite the field's name, this zone belongs to root, the owner newSite gives its sites, so the
  // domain and its www alias are in the owner's own zone. The plan is left without external DNS.
  dns.foreign = {{"shop.example.test", "root", "master"}};
  const std::string external =
      "www.example.com isn't on this server's DNS, and your plan doesn't allow adding sites "
      "with external DNS — create the site as a host under one of your own domains, or ask the "
      "administrator to host its DNS here";
  model::Site s = newSite();
  // The first alias is acceptable and the second is not, so the error has to name the second.
  s.Aliases = {"www.shop.example.test", "www.example.com"};
  base::StringWriter log;
  auto created = life->ApplySite(s, /*create=*/true, /*isAdmin=*/false, log);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), external);
  EXPECT_FALSE(store->Exists(kKind, "shop.example.test"));

  s.Aliases = {"www.shop.example.test"};
  ASSERT_TRUE(life->ApplySite(s, true, false, log)) << log.str();
  model::Site edit = *sites->Get("shop.example.test");
  edit.Aliases = {"www.shop.example.test", "*.example.com"};
  auto saved = life->ApplySite(edit, /*create=*/false, /*isAdmin=*/false, log);
  ASSERT_FALSE(saved);
  // A wildcard is judged by the name under it: the message speaks of example.com, without the
  // leading "*.".
  EXPECT_EQ(saved.error().message(),
            "example.com isn't on this server's DNS, and your plan doesn't allow adding sites "
            "with external DNS — create the site as a host under one of your own domains, or ask "
            "the administrator to host its DNS here");
  EXPECT_EQ(sites->Get("shop.example.test")->Aliases,
            std::vector<std::string>{"www.shop.example.test"});

  // An administrator may add it; the account's later saves keep it without a new check.
  edit.Aliases = {"www.shop.example.test", "www.example.com"};
  // For an administrator ApplySite calls neither CheckNameZones nor EnsureAliasDomains, so the
  // external alias is stored.
  ASSERT_TRUE(life->ApplySite(edit, false, /*isAdmin=*/true, log)) << log.str();
  model::Site again = *sites->Get("shop.example.test");
  // Only Enabled changes. The external alias is now among the stored ones that ApplySite hands to
  // EnsureAliasDomains, so it passes although the plan would refuse it as a new one.
  again.Enabled = false;
  EXPECT_TRUE(life->ApplySite(again, false, false, log)) << log.str();
}

// Before any job: an account user's name below another account's site domain is that
// account's, with or without a zone here.
TEST_F(LifecycleTest, ANameBelowAnotherAccountsSiteIsRefused) {
  plan.AllowExtDNSSites = true;
  // Created as an administrator, so the account checks do not apply to it. No zone is set up in
  // this test, so the refusals below rest on the stored site alone.
  model::Site bob = newSite("bob-site.test");
  bob.Owner = "nobody";
  base::StringWriter log;
  ASSERT_TRUE(life->ApplySite(bob, true, /*isAdmin=*/true, log)) << log.str();
  // An empty want means the names are accepted. The last case has bob-site.test only at the front
  // of a name that ends in example.test, so it does not lie below the other account's domain.
  struct Case {
    std::string domain;
    std::vector<std::string> aliases;
    bool create;
    std::string want;
  } cases[] = {
      {"x.bob-site.test",
       {},
       true,
       "x.bob-site.test lies in bob-site.test, the domain of a site of another account"},
      {"shop.example.test",
       {"www.bob-site.test"},
       true,
       "www.bob-site.test lies in bob-site.test, the domain of a site of another account"},
      {"shop.example.test",
       {"*.a.bob-site.test"},
       false,
       "*.a.bob-site.test lies in bob-site.test, the domain of a site of another account"},
      {"shop.example.test", {"bob-site.test.example.test"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    model::Site s = newSite(c.domain);
    s.Aliases = c.aliases;
    auto r = checks->CheckSiteNames(s, *sites, c.create, /*isAdmin=*/false);
    EXPECT_EQ(r ? "" : r.error().message(), c.want);
    // The same names pass for an administrator, whichever account holds the domain above them.
    EXPECT_TRUE(checks->CheckSiteNames(s, *sites, c.create, /*isAdmin=*/true));
  }
}

TEST_F(LifecycleTest, AFailedCreateRemovesWhatItStoredSoItCanBeRetried) {
  // Stands for generated configuration, which the fakes never write. It lies in the older layout
  // in the home, the second place removeGeneratedConfig looks.
  fs::create_directories(home + "/configs/web/shop.example.test");
  // Only the first apply fails. As applied then stays false, undoCreate makes no apply of its own,
  // and the retry below finds the counter at 0.
  failApplies = 1;
  base::StringWriter log;
  auto first = life->ApplySite(newSite(), true, true, log);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "nginx -t failed");
  EXPECT_FALSE(store->Exists(kKind, "shop.example.test"));
  EXPECT_FALSE(fs::exists(home + "/configs/web/shop.example.test"));

  base::StringWriter retry;
  EXPECT_TRUE(life->ApplySite(newSite(), true, true, retry));
  EXPECT_TRUE(store->Exists(kKind, "shop.example.test"));
}

TEST_F(LifecycleTest, SiteLimitBindsAccountUsersOnly) {
  // The first creation finds 0 sites owned and passes; the second finds 1, and 1 >= 1 refuses it.
  plan.MaxSites = 1;
  plan.AllowExtDNSSites = true;
  base::StringWriter log;
  ASSERT_TRUE(life->ApplySite(newSite("one.example.test"), true, false, log));
  auto second = life->ApplySite(newSite("two.example.test"), true, false, log);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "you've reached your site limit (1) — contact the administrator");
  // The refused domain is free to use, since the limit is checked before anything is stored, and
  // the administrator's branch does not consult the plan.
  EXPECT_TRUE(life->ApplySite(newSite("two.example.test"), true, /*isAdmin=*/true, log));
}

TEST_F(LifecycleTest, EditRevertsWhenTheApplyFails) {
  base::StringWriter log;
  ASSERT_TRUE(life->ApplySite(newSite(), true, true, log));
  model::Site before = *sites->Get("shop.example.test");
  // Lets the clock move on, so that the strict comparison of Updated at the end cannot meet two
  // equal times.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  failApplies = 1;
  // The creation already recorded one value; clearing it leaves just the two applies of the edit.
  appliedEnabled.clear();
  base::StringWriter edit;
  auto got = life->RunEdit(
      "shop.example.test",
      [](model::Site& s) -> base::Result<void> {
        s.Enabled = false;
        return {};
      },
      edit);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "nginx -t failed");
  EXPECT_NE(edit.str().find("!! apply failed — reverting the change so the server stays healthy"),
            std::string::npos);
  // A successful apply writes "applied", so its absence shows that the revert's apply went to the
  // null writer.
  EXPECT_EQ(edit.str().find("applied"), std::string::npos) << "the revert's apply is silent";
  // The failed apply saw the change, the second apply the restored record.
  EXPECT_EQ(appliedEnabled, (std::vector<bool>{false, true}));
  model::Site after = *sites->Get("shop.example.test");
  EXPECT_TRUE(after.Enabled);
  // The revert is a save of its own, so the record gets a new time rather than its old one back.
  EXPECT_GT(after.Updated.UnixNano(), before.Updated.UnixNano());
}

// Covers the two ways an edit is refused before the web configuration is touched: the change
// itself returns an error, or Save rejects the changed record. Both cases set Enabled to false
// first, so finding it still true shows that the change worked on a copy.
TEST_F(LifecycleTest, EditErrorsStoreNothing) {
  base::StringWriter log;
  ASSERT_TRUE(life->ApplySite(newSite(), true, true, log));
  int appliesBefore = applies;
  struct Case {
    std::string name;
    Lifecycle::Change change;
    std::string want;
  } cases[] = {
      {"change refused",
       [](model::Site& s) -> base::Result<void> {
         s.Enabled = false;
         // The doubled braces are format escapes; the message carries single ones, as the expected
         // text shows.
         return base::Err("the Nginx directives have unbalanced {{ }} braces");
       },
       "the Nginx directives have unbalanced { } braces"},
      {"record refused",
       [](model::Site& s) -> base::Result<void> {
         s.Enabled = false;
         s.Backend.Type = "ftp";
         return {};
       },
       "invalid backend type \"ftp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::StringWriter edit;
    auto got = life->RunEdit("shop.example.test", c.change, edit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(sites->Get("shop.example.test")->Enabled);
  }
  EXPECT_EQ(applies, appliesBefore);
  base::StringWriter missing;
  // The lookup fails before the change is called, so any change will do here.
  EXPECT_FALSE(life->RunEdit("gone.example.test", cases[0].change, missing));
}

// Saved application settings are applied once they name an entry point; without one the save
// says what is missing and starts nothing.
TEST_F(LifecycleTest, AppEditAppliesAReadyApplication) {
  model::Site s = newSite();
  s.Backend.Type = "proxy";
  s.App.Runtime = "node";
  s.App.Series = "20";
  base::StringWriter log;
  ASSERT_TRUE(life->ApplySite(s, true, true, log)) << log.str();
  // The runtime is set but the entry point is not, so ApplyBuildStep stops early with success and
  // the creation stands.
  ASSERT_TRUE(appApplies.empty());
  struct Case {
    const char* entry;
    std::vector<std::string> applied;
    const char* logged;
  } cases[] = {
      {"", {}, "==> saved. Set an entry point to start the application.\n"},
      {"node server.js", {"node server.js"}, "applied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // Each case starts from an empty list, so only its own edit is compared.
    appApplies.clear();
    base::StringWriter edit;
    auto got = life->RunAppEdit(
        s.Domain,
        [&](model::Site& rec) -> base::Result<void> {
          rec.App.Entry = c.entry;
          return {};
        },
        edit);
    ASSERT_TRUE(got) << got.error().message();
    // RunAppEdit passes isNew as false, so the entry is recorded without the " (new)" suffix.
    EXPECT_EQ(appApplies, c.applied);
    // Compares the end of the log, since RunEdit's apply writes "applied" in both cases. The hint
    // follows it when the entry is empty; the fake application service writes nothing, so
    // "applied" stays last otherwise.
    EXPECT_TRUE(edit.str().ends_with(c.logged)) << edit.str();
    EXPECT_EQ(sites->Get(s.Domain)->App.Entry, c.entry);
  }
}

TEST_F(LifecycleTest, DeleteKeepsFilesAndFollowsNoLink) {
  base::StringWriter log;
  ASSERT_TRUE(life->ApplySite(newSite(), true, true, log));
  fs::create_directories(home + "/www/shop.example.test");
  std::ofstream(home + "/www/shop.example.test/index.php") << "<?php echo 1;";
  fs::create_directories(home + "/configs/web/shop.example.test");
  std::ofstream(home + "/configs/web/shop.example.test/nginx.conf") << "server {}";
  // A link planted inside the generated directory must go, not what it points to.
  fs::create_directories(dir.path() + "/outside");
  std::ofstream(dir.path() + "/outside/keep") << "x";
  fs::create_directory_symlink(dir.path() + "/outside",
                               home + "/configs/web/shop.example.test/link");

  // As deep as the owner likes: it goes with a few descriptors, under a limit far below its
  // depth.
  ASSERT_TRUE(sysinfo::testing::MakeDeepTree(home + "/configs/web/shop.example.test", 1000, "x"));
  base::StringWriter del;
  // With 1000 levels and a limit of 32 descriptors, a removal that kept one open for each level
  // would run out.
  auto deleted = sysinfo::testing::WithFewDescriptors(
      32, [&] { return life->DeleteSite("shop.example.test", del); });
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(store->Exists(kKind, "shop.example.test"));
  EXPECT_FALSE(fs::exists(home + "/configs/web/shop.example.test"));
  // The document root outlives the site, while its generated configuration is gone.
  EXPECT_TRUE(fs::exists(home + "/www/shop.example.test/index.php"));
  EXPECT_TRUE(fs::exists(dir.path() + "/outside/keep"));

  // With "configs/web" itself a link, nothing is removed through it.
  fs::remove_all(home + "/configs");
  fs::create_directories(home + "/configs");
  fs::create_directories(dir.path() + "/elsewhere/shop.example.test");
  fs::create_directory_symlink(dir.path() + "/elsewhere", home + "/configs/web");
  ASSERT_TRUE(life->ApplySite(newSite(), true, true, log));
  // Opening "web" with O_NOFOLLOW fails on the link, so the removal is skipped and the deletion
  // still succeeds. Following it would have removed the directory of the same name in elsewhere.
  ASSERT_TRUE(life->DeleteSite("shop.example.test", del));
  EXPECT_TRUE(fs::exists(dir.path() + "/elsewhere/shop.example.test"));
}

}  // namespace
}  // namespace panel::site
