/*
 * Exercises the site record rules against a state store opened in a temporary directory. The first
 * tests feed tables of inputs to the slug, host name and path functions directly. The rest share a
 * fixture that puts a Manager on the store and replaces its home and PHP series lookups, so that
 * paths and accepted series are fixed by the test. Refusals are mostly compared by their exact
 * message, and the store is then read back to see what was kept. The host still matters in places:
 * the account "nobody" comes from its user database, and the bind addresses are its own.
 */
#include "internal/site/manager.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir_testing.h"
#include "internal/system/system.h"

namespace panel::site {
namespace {

// A whole run of foreign characters becomes a single hyphen, so "a__b  c.example" gives
// "a-b-c.example" and not a hyphen for each character. The "*" of a wildcard is replaced like any
// other, which leaves "-.example.com"; RefusalsStoreNothing relies on that identifier being
// refused.
TEST(SlugTest, Rule) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Example.COM ", "example.com"},        {"my_site.example.org", "my-site.example.org"},
      {"a__b  c.example", "a-b-c.example"},     {"*.example.com", "-.example.com"},
      {"xn--p1ai.example", "xn--p1ai.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Slug(c.in), c.want);
  }
}

// The last label takes letters only, so "example.xn--p1ai" and "example.c0m" fail although digits
// and inner hyphens are fine in the labels before it. A trailing dot fails because it leaves an
// empty last label, and "*." is accepted once, at the front.
TEST(DomainTest, Rule) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"example.com", true},       {" Sub.Example.COM ", true}, {"*.example.com", true},
      {"a-b.example.io", true},    {"localhost", false},        {"my_site.com", false},
      {"-a.example.com", false},   {"a-.example.com", false},   {"example.c", false},
      {"example.xn--p1ai", false}, {"example.c0m", false},      {"a..example.com", false},
      {"*.*.example.com", false},  {"example.com.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidDomain(c.name), c.valid);
  }
}

// The two rules differ in just two ways here: a path must also be absolute and must hold no ".."
// element. "/home/bob/www/a..b" passes because the dots are part of a longer element, while
// "relative/dir" is a good directive value but no path. "/straße/ü" guards the control character
// test: its UTF-8 bytes are above 127 and would look negative, hence below 32, if compared as
// signed char.
TEST(ValueRuleTest, PathsAndDirectiveValues) {
  struct Case {
    const char* v;
    bool directive;
    bool path;
  } cases[] = {
      {"/home/bob/www/a.example", true, true},
      {"/home/bob/www/../../etc", true, false},
      {"/home/bob/www/a..b", true, true},
      {"relative/dir", true, false},
      {"/x;include /etc/passwd", false, false},
      {"/x{", false, false},
      {"/x\"y", false, false},
      {"/x`id`", false, false},
      {"/x\ny", false, false},
      {"/x\x7f", false, false},
      {"/straße/ü", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(SafeDirectiveValue(c.v), c.directive);
    EXPECT_EQ(SafePath(c.v), c.path);
  }
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty store and may
// reuse domains such as "a.example.com".
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = *state::Store::Open(dir.path());
    sites = std::make_unique<Manager>(*store);
    // Answers for "root" alone, with a path no real account would have, which shows that the hook
    // is asked before the user database. For other owners the error makes the manager fall back to
    // the system user's home, so "nobody" works only where the host has that user.
    sites->SetHomeFunc([](const std::string& u) -> base::Result<std::string> {
      if (u == "root") return std::string("/srv/acct/root");
      return base::Err("no descriptor home for {}", u);
    });
    // The installed series are fixed here, so the tests need no PHP build on the host: "8.2" is
    // accepted and "7.4" is refused as not installed.
    sites->SetSeriesFunc([] { return std::vector<std::string>{"8.2", "8.3-zts"}; });
  }
  // Sets just the two fields a record can't do without and leaves the ID empty, so that the
  // manager derives it from the domain.
  model::Site site(const std::string& domain) {
    model::Site s;
    s.Owner = "root";
    s.Domain = domain;
    return s;
  }

  // The order of these members matters: they are destroyed in reverse, so the manager goes before
  // the store it holds a reference to, and the store before its directory.
  base::TempDir dir{"site-test"};
  std::unique_ptr<state::Store> store;
  std::unique_ptr<Manager> sites;
};

TEST_F(ManagerTest, CreateNormalisesAndFillsDefaults) {
  model::Site s = site("  Shop.Example.COM ");
  // The second alias shows that a wildcard is allowed as an alias, though a wildcard domain is
  // refused for its identifier.
  s.Aliases = {"WWW.Shop.Example.com", "*.shop.example.com"};
  ASSERT_TRUE(sites->Create(s));
  EXPECT_EQ(s.ID, "shop.example.com");
  EXPECT_EQ(s.Domain, "shop.example.com");
  EXPECT_EQ(s.Aliases.front(), "WWW.Shop.Example.com");  // stored as written
  // From here on the expected values are defaults, since the record was given only an owner, a
  // domain and aliases. Create fills them into the caller's own object, so they can be read
  // without loading the record.
  EXPECT_EQ(s.Kind, "main");
  EXPECT_EQ(s.Backend.Type, "php-fpm");
  EXPECT_EQ(s.Backend.PHPHandler, "fpm");
  EXPECT_EQ(s.TLS.Mode, "none");
  EXPECT_EQ(s.Root, "/srv/acct/root/www/shop.example.com");
  EXPECT_EQ(s.Index, (std::vector<std::string>{"index.php", "index.html"}));
  // Logs go to the root-owned tree, never into the home.
  EXPECT_EQ(s.Logs.Access, "/var/log/panel/accounts/root/shop.example.com-access.log");
  EXPECT_EQ(s.Logs.Error, "/var/log/panel/accounts/root/shop.example.com-error.log");
  EXPECT_FALSE(s.Created.IsZero());

  auto got = sites->Get("shop.example.com");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Root, s.Root);

  // Differs from the stored domain in case only, so both give the identifier "shop.example.com"
  // and collide. The message quotes the domain as the caller typed it.
  model::Site again = site("SHOP.example.com");
  auto dup = sites->Create(again);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "a site for \"SHOP.example.com\" already exists");
}

// Each case breaks one thing in a record that would otherwise be stored, and the exact message
// proves that the intended rule refused it and not an earlier one.
TEST_F(ManagerTest, RefusalsStoreNothing) {
  // An address from a block reserved for documentation, so no host running the test should have it
  // configured.
  std::string otherIP = "198.51.100.77";
  struct Case {
    const char* name;
    std::function<void(model::Site&)> change;
    std::string want;
  } cases[] = {
      {"domain", [](auto& s) { s.Domain = "Bad_Name.com"; }, "invalid domain \"bad_name.com\""},
      {"alias",
       [](auto& s) {
         // The valid first alias makes sure that the check goes through the whole list and names
         // the entry at fault.
         s.Aliases = {"ok.example.com", "No Way"};
       },
       "invalid alias \"No Way\""},
      {"owner", [](auto& s) { s.Owner = "no-such-user-xyz"; },
       "owner \"no-such-user-xyz\" is not a system user"},
      {"kind", [](auto& s) { s.Kind = "mega"; }, "invalid kind \"mega\""},
      {"backend", [](auto& s) { s.Backend.Type = "cgi"; }, "invalid backend type \"cgi\""},
      {"handler", [](auto& s) { s.Backend.PHPHandler = "mod_php"; },
       "invalid php handler \"mod_php\""},
      {"tls", [](auto& s) { s.TLS.Mode = "acme"; }, "invalid tls mode \"acme\""},
      {"ip", [&](auto& s) { s.BindIPs = {otherIP}; }, "\"198.51.100.77\" is not a server IP"},
      {"loopback", [](auto& s) { s.BindIPs = {"127.0.0.1"}; }, "\"127.0.0.1\" is not a server IP"},
      {"version form", [](auto& s) { s.Backend.PHPVersion = "8.2\n"; },
       "invalid php version \"8.2\\n\""},
      {"version missing", [](auto& s) { s.Backend.PHPVersion = "7.4"; },
       "PHP 7.4 is not installed"},
      {"root", [](auto& s) { s.Root = "/srv/x;\n include /etc"; },
       "configuration values can't contain line breaks or control characters"},
      {"log", [](auto& s) { s.Logs.Access = "/var/log/../../etc/shadow"; },
       "configuration values can't contain line breaks or control characters"},
      {"redirect",
       [](auto& s) {
         // The quote and semicolon would end the redirect's value and start a directive of their
         // own in the web server's configuration.
         s.HTTP.Redirects = {{"/a", "/b\"; return 200", 301}};
       },
       "configuration values can't contain line breaks or control characters"},
      {"timezone", [](auto& s) { s.PHP.DateTimezone = "UTC\nphp_admin_value[x]=1"; },
       "configuration values can't contain line breaks or control characters"},
      {"snippet", [](auto& s) { s.Custom.NginxCustom = "}\nlocation / {"; },
       "the Nginx directives have unbalanced { } braces"},
      {"app", [](auto& s) { s.App.Entry = "app.py\nExecStartPre=/bin/sh"; },
       "application settings can't contain line breaks or control characters"},
      {"wildcard id", [](auto& s) { s.Domain = "*.example.com"; },
       "invalid name \"-.example.com\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Site s = site("refused.example.com");
    c.change(s);
    auto r = sites->Create(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // An error alone would not show that the store was left untouched; a single record written
  // before its check would appear here.
  EXPECT_TRUE(sites->List()->empty());
}

TEST_F(ManagerTest, AcceptedEdgeValues) {
  model::Site s = site("edge.example.com");
  s.Backend.Type = "proxy";
  s.Backend.PHPHandler = "whatever";  // judged only on php-fpm sites
  s.Root = "/opt/elsewhere";          // the home rule belongs to the form
  // IPv6 addresses are appended after the IPv4 ones, so the last entry is an IPv6 address wherever
  // the host has one. On a host that reports none at all, the bind address is left out.
  std::vector<std::string> ips = system::ServerIPs();
  for (auto& ip : system::ServerIP6s()) ips.push_back(ip);
  if (!ips.empty()) s.BindIPs = {ips.back()};
  // The second Create runs only when the first has failed, because GoogleTest evaluates the
  // streamed message on failure alone; it is there to fetch the error text.
  ASSERT_TRUE(sites->Create(s)) << sites->Create(s).error().message();
  EXPECT_EQ(s.Root, "/opt/elsewhere");
  EXPECT_EQ(s.Backend.PHPHandler, "whatever");
}

// A missing build is forgiven only for the series the stored record already has. With no series
// installed, saving "8.2" again passes, while changing to "8.3-zts" is refused.
TEST_F(ManagerTest, SaveKeepsStoredSeries) {
  model::Site s = site("keep.example.com");
  s.Backend.PHPVersion = "8.2";
  ASSERT_TRUE(sites->Create(s));
  // The build of a stored series may be away (being reinstalled); the record still saves.
  sites->SetSeriesFunc([] { return std::vector<std::string>{}; });
  EXPECT_TRUE(sites->Save(s));
  s.Backend.PHPVersion = "8.3-zts";
  EXPECT_FALSE(sites->Save(s));
}

// A record names the site it replaces by its identifier: only its domain's, or the one a stored
// record of the same domain and owner has, and never another account's.
TEST_F(ManagerTest, SaveStoresARecordOnlyUnderItsOwnIdentifier) {
  model::Site other = site("other-site.example");
  other.Owner = "nobody";
  ASSERT_TRUE(sites->Create(other));
  model::Site legacy = site("old.example");
  legacy.ID = "legacy-id";
  // Written straight to the store because Create would have used "old.example" as the identifier.
  // This gives a record whose identifier is not its domain's slug.
  ASSERT_TRUE(state::Save(*store, kKind, legacy.ID, legacy));
  struct Case {
    std::string name, id, domain, owner, err;
  } cases[] = {
      {"another account's identifier for another domain", "other-site.example", "root-evil.example",
       "root", "site \"other-site.example\" belongs to another account"},
      {"another account's identifier and domain", "other-site.example", "other-site.example",
       "root", "site \"other-site.example\" belongs to another account"},
      {"another account's domain without an identifier", "", "Other-Site.example", "root",
       "site \"other-site.example\" belongs to another account"},
      {"a free identifier of another name", "zz-evil", "root-evil.example", "root",
       "site identifier \"zz-evil\" is not that of \"root-evil.example\""},
      {"a stored identifier for another domain", "legacy-id", "renamed.example", "root",
       "site identifier \"legacy-id\" is not that of \"renamed.example\""},
      {"an older identifier of its own domain", "legacy-id", "OLD.example", "root", ""},
      {"its domain's identifier", "", "fresh.example", "root", ""},
  };
  // An empty err means that the save must succeed. The cases share one store, and the two that
  // succeed come last, so the refusals are judged against the two records set up above.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Site s = site(c.domain);
    s.ID = c.id;
    s.Owner = c.owner;
    auto r = sites->Save(s);
    EXPECT_EQ(r ? "" : r.error().message(), c.err);
  }
  auto kept = sites->Get("other-site.example");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Owner, "nobody");
  EXPECT_EQ(kept->Domain, "other-site.example");
  EXPECT_FALSE(store->Exists(kKind, "zz-evil"));
  EXPECT_FALSE(store->Exists(kKind, "root-evil.example"));
  // The accepted save with "OLD.example" went to the existing identifier, and its domain was
  // lower-cased on the way.
  EXPECT_EQ(sites->Get("legacy-id")->Domain, "old.example");
}

// A record from an archive or another server takes no name in the space of another account's
// site, as the owner's site form refuses it; a name the stored record held already stays.
TEST_F(ManagerTest, AnArrivedRecordStaysOutOfAnotherAccountsSpace) {
  model::Site carol = site("carol-site.example");
  carol.Owner = "nobody";
  ASSERT_TRUE(sites->Create(carol));
  // Create lets this alias into the other account's domain, since the account space check belongs
  // to SaveArrived. It provides the name already held that the later cases need.
  model::Site held = site("held.example");
  held.Aliases = {"old.carol-site.example"};
  ASSERT_TRUE(sites->Create(held));
  // Gives "root" authority over exactly one name inside the other account's domain; an empty
  // answer means that no zone covers the name. Without it, the case for "zone.carol-site.example"
  // would be refused like the other subdomains.
  sites->SetZoneOwnerFunc([](std::string_view name) {
    return std::string(name == "zone.carol-site.example" ? "root" : "");
  });
  struct Case {
    std::string name, domain;
    std::vector<std::string> aliases;
    std::string err;
  } cases[] = {
      {"a subdomain",
       "shop.carol-site.example",
       {},
       "shop.carol-site.example lies in carol-site.example, the domain of a site of another "
       "account"},
      {"a deeper subdomain",
       "a.b.Carol-Site.example",
       {},
       "a.b.Carol-Site.example lies in carol-site.example, the domain of a site of another "
       "account"},
      {"an alias",
       "root-site.example",
       {"www.root-site.example", "x.carol-site.example"},
       "x.carol-site.example lies in carol-site.example, the domain of a site of another "
       "account"},
      {"a wildcard alias",
       "root-site2.example",
       {"*.a.carol-site.example"},
       "*.a.carol-site.example lies in carol-site.example, the domain of a site of another "
       "account"},
      {"a name in a zone of the owner", "zone.carol-site.example", {}, ""},
      {"a name the stored record holds", "held.example", {"old.carol-site.example"}, ""},
      {"a new name beside a held one",
       "held.example",
       {"old.carol-site.example", "new.carol-site.example"},
       "new.carol-site.example lies in carol-site.example, the domain of a site of another "
       "account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Site s = site(c.domain);
    s.Aliases = c.aliases;
    auto r = sites->SaveArrived(s);
    EXPECT_EQ(r ? "" : r.error().message(), c.err);
  }
  EXPECT_FALSE(store->Exists(kKind, "shop.carol-site.example"));
  // Its first alias was acceptable and only the second was refused, so one bad name keeps the
  // whole record out.
  EXPECT_FALSE(store->Exists(kKind, "root-site.example"));
  // The last case also named "new.carol-site.example"; its refusal must leave the stored list as
  // it was, not add the aliases that passed.
  EXPECT_EQ(sites->Get("held.example")->Aliases,
            (std::vector<std::string>{"old.carol-site.example"}));
  // The administrator's forms may still give such a name to any account.
  model::Site byAdmin = site("admin.carol-site.example");
  EXPECT_TRUE(sites->Save(byAdmin));
}

TEST_F(ManagerTest, UpdateAndOwnerFilter) {
  // The first element is spelled as a pair so that the list's type can be deduced; the braced ones
  // after it convert to that type. The owners alternate, so the filter has to skip a record in the
  // middle.
  for (auto [owner, domain] : {std::pair{"root", "a.example.com"},
                               {"nobody", "b.example.com"},
                               {"root", "c.example.com"}}) {
    model::Site s = site(domain);
    s.Owner = owner;
    ASSERT_TRUE(sites->Create(s));
  }
  auto mine = sites->ListByOwner("root");
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].ID, "a.example.com");
  EXPECT_EQ((*mine)[1].ID, "c.example.com");
  // A prefix and a different case of "root" both find nothing, as owners are compared exactly. No
  // match is an empty list, not an error.
  EXPECT_TRUE(sites->ListByOwner("roo")->empty());
  EXPECT_TRUE(sites->ListByOwner("Root")->empty());

  // The record is changed before the error is returned, so the test would notice if the manager
  // stored it regardless of the result.
  auto failed = sites->Update("a.example.com", [](model::Site& s) -> base::Result<void> {
    s.Enabled = true;
    return base::Err("changed my mind");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "changed my mind");
  EXPECT_FALSE(sites->Get("a.example.com")->Enabled);

  ASSERT_TRUE(sites->Update("a.example.com", [](model::Site& s) -> base::Result<void> {
    s.Enabled = true;
    return {};
  }));
  EXPECT_TRUE(sites->Get("a.example.com")->Enabled);
  // The change function succeeds here, so the failure can only come from the record not being
  // found.
  EXPECT_FALSE(
      sites->Update("missing.example.com", [](model::Site&) -> base::Result<void> { return {}; }));
}

// Covers both limits of the shortcut: skipping the comparison with other records must neither let
// a name change through nor skip the validation of the remaining fields.
TEST_F(ManagerTest, UpdateKeepingNamesValidatesButRenamesNothing) {
  model::Site s = site("a.example.com");
  ASSERT_TRUE(sites->Create(s));
  auto renamed =
      sites->UpdateKeepingNames("a.example.com", [](model::Site& r) -> base::Result<void> {
        r.Aliases = {"www.a.example.com"};
        return {};
      });
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "this change may not rename \"a.example.com\"");
  // The names stay as they are, so this refusal comes from the path rule for "..", not from the
  // check on renaming.
  auto invalid =
      sites->UpdateKeepingNames("a.example.com", [](model::Site& r) -> base::Result<void> {
        r.Root = "/srv/acct/root/www/../../etc";
        return {};
      });
  EXPECT_FALSE(invalid) << "validated as Save validates";
  ASSERT_TRUE(sites->UpdateKeepingNames("a.example.com", [](model::Site& r) -> base::Result<void> {
    r.Enabled = true;
    return {};
  }));
  EXPECT_TRUE(sites->Get("a.example.com")->Enabled);
  // Confirms that the alias from the refused rename did not reach the store, nor come back with
  // the later successful update.
  EXPECT_TRUE(sites->Get("a.example.com")->Aliases.empty());
  EXPECT_FALSE(sites->UpdateKeepingNames("missing.example.com",
                                         [](model::Site&) -> base::Result<void> { return {}; }));
}

}  // namespace
}  // namespace panel::site
