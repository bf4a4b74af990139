/*
 * Runs the domain checks against an in-memory DNS subsystem and canned resolver answers, so apart
 * from the system resolver test at the end no result depends on the machine or its network. A
 * table case builds a Fixture, sets its zones, plan or resolved addresses, takes a DomainChecks
 * from it and compares the outcome. FakeDNS both answers and records, which lets a test prove that
 * a zone was not created or a sync not requested. Most error and warning texts are compared whole,
 * so rewording a message in the checks means changing it here too.
 */
#include "internal/site/dnscheck.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace panel::site {
namespace {

// A DNS subsystem of zones in memory, delegation answers per name and recorded calls.
class FakeDNS : public SiteDNS {
 public:
  // On by default, so a case has to switch it off to test a server without an engine.
  bool installed = true;
  // Entries are name, owner, type. CreateMasterZone appends here, so a zone made during a check is
  // covered from then on.
  std::vector<ZoneInfo> zones;
  // Matched by exact name: listing a.b.test says nothing about b.test.
  std::set<std::string> delegated;
  std::map<std::string, std::string> registrable;  // name -> registrable; else the name
  std::vector<std::string> created;
  // The names ZoneNameRules refuses; everything else passes.
  std::set<std::string> publicSuffixes{"example.test"};
  // Handed back unchanged by SyncHosts, whatever names and address it was given.
  Sync syncAnswer;
  int syncs = 0;
  bool lastRemove = false;

  bool Installed() override { return installed; }
  std::optional<ZoneInfo> Covering(std::string_view name) override {
    std::optional<ZoneInfo> best;
    for (const auto& z : zones) {
      // The dot put before the zone name keeps the match on a label boundary: blog.shop.test lies
      // in shop.test, myshop.test does not.
      bool covers = name == z.Name || (name.size() > z.Name.size() && name.ends_with("." + z.Name));
      if (covers && (!best || z.Name.size() > best->Name.size())) best = z;
    }
    return best;
  }
  // Keeps insertion order, so cases with several zones must list them by name to honour the order
  // SiteDNS promises.
  std::vector<ZoneInfo> ZonesOf(std::string_view owner) override {
    std::vector<ZoneInfo> out;
    for (const auto& z : zones) {
      if (z.Owner == owner) out.push_back(z);
    }
    return out;
  }
  std::vector<ZoneInfo> AllZones() override { return zones; }
  std::string Registrable(std::string_view name) override {
    auto it = registrable.find(std::string(name));
    // A name without an entry is its own registrable domain, which is why the shop.test cases need
    // no setup for it.
    return it == registrable.end() ? std::string(name) : it->second;
  }
  base::Result<bool> DelegatedHere(std::string_view name) override {
    return delegated.count(std::string(name)) > 0;
  }
  std::vector<std::string> SystemNSHosts() override { return {"ns1.host.test", "ns2.host.test"}; }
  base::Result<void> ZoneNameRules(std::string_view name) override {
    if (publicSuffixes.count(std::string(name))) {
      return base::Err("{} is a public suffix", name);
    }
    return {};
  }
  base::Result<void> CreateMasterZone(std::string_view name, std::string_view owner) override {
    created.emplace_back(name);
    zones.push_back({std::string(name), std::string(owner), "master"});
    return {};
  }
  // Two empty texts mean no conflict, so the address conflict check cannot fail in these tests.
  std::pair<std::string, std::string> HostConflict(std::string_view,
                                                   const std::vector<std::string>&,
                                                   std::string_view) override {
    return {};
  }
  Sync SyncHosts(std::string_view, const std::vector<std::string>&, std::string_view,
                 bool remove) override {
    ++syncs;
    lastRemove = remove;
    return syncAnswer;
  }
};

// The state of one test case. The functions handed out by checks() read it through this, so it
// must outlive every DomainChecks taken from it.
struct Fixture {
  FakeDNS dns;
  model::Plan plan;
  std::vector<std::string> resolved;  // what every name resolves to
  int lookups = 0;

  DomainChecks checks() {
    Resolver r;
    // An empty resolved list becomes a lookup error, the way an unknown name behaves. The deadline
    // is ignored.
    r.Lookup = [this](const std::string&,
                      std::chrono::milliseconds) -> base::Result<std::vector<std::string>> {
      ++lookups;
      if (resolved.empty()) return base::Err("no such host");
      return resolved;
    };
    // Two host addresses are needed to tell a name pointing at the wrong address of this server
    // from one pointing elsewhere.
    r.HostIPs = [] { return std::vector<std::string>{"203.0.113.5", "203.0.113.9"}; };
    return DomainChecks(
        dns, [this](const std::string&) { return plan; },
        [](const model::Site& s) { return s.BindIPs.empty() ? "203.0.113.5" : s.BindIPs.front(); },
        r);
  }
};

model::Site siteFor(const std::string& domain, const std::string& owner = "bob") {
  model::Site s;
  s.Owner = owner;
  s.Domain = domain;
  return s;
}

// Each case is one way through the check: covered by a zone, delegated here, or external DNS under
// the plan's rules. The owner is bob throughout, so a zone of carol is foreign.
TEST(EnsureSiteDomain, ZonesDelegationAndPlanRules) {
  struct Case {
    std::string name;
    std::string domain;
    std::function<void(Fixture&)> setup;
    std::string wantErr;  // empty: accepted
    // Compared for accepted cases only; its inverse seeds s.DNS.
    bool wantDNS;
    // Compared after refusals as well, so a refused site must leave no zone behind.
    std::vector<std::string> wantCreated;
  } cases[] = {
      {"own master zone",
       "blog.shop.test",
       [](Fixture& f) {
         f.dns.zones = {{"shop.test", "bob", "master"}};
       },
       "",
       true,
       {}},
      {"own slave zone",
       "blog.shop.test",
       [](Fixture& f) {
         // A slave zone of the owner is enough to accept the name, but s.DNS stays false because
         // the flag needs a master zone.
         f.dns.zones = {{"shop.test", "bob", "slave"}};
       },
       "",
       false,
       {}},
      {"another account's zone",
       "blog.shop.test",
       [](Fixture& f) {
         f.dns.zones = {{"shop.test", "carol", "master"}};
       },
       "blog.shop.test is in DNS zone shop.test, which belongs to another account",
       false,
       {}},
      {"trailing dot and case",
       "Blog.Shop.Test.",
       [](Fixture& f) {
         f.dns.zones = {{"shop.test", "bob", "master"}};
       },
       "",
       true,
       {}},
      {"registrable domain delegated",
       "shop.test",
       [](Fixture& f) { f.dns.delegated = {"shop.test"}; },
       "",
       true,
       {"shop.test"}},
      {"only the host delegated",
       "a.b.test",
       [](Fixture& f) {
         // The registrable domain b.test is not delegated, only the host itself, so the zone
         // created is a.b.test.
         f.dns.registrable["a.b.test"] = "b.test";
         f.dns.delegated = {"a.b.test"};
       },
       "",
       true,
       {"a.b.test"}},
      {"zones off",
       "shop.test",
       [](Fixture& f) {
         f.dns.delegated = {"shop.test"};
         // Delegation alone is not enough: the plan forbids the zone, and the check fails without
         // creating it.
         f.plan.DNSZonesOff = true;
       },
       "shop.test is delegated to us, but your plan can't add DNS zones — ask the administrator "
       "to create the zone",
       false,
       {}},
      {"zone limit",
       "shop.test",
       [](Fixture& f) {
         f.dns.delegated = {"shop.test"};
         f.plan.MaxDNSZones = 2;
         // Two zones against a limit of 2: the limit counts those already owned, so a third is
         // refused.
         f.dns.zones = {{"a.test", "bob", "master"}, {"b.test", "bob", "master"}};
       },
       "you've reached your DNS zone limit — ask the administrator to create the zone for "
       "shop.test",
       false,
       {}},
      {"external DNS not allowed",
       "shop.test",
       [](Fixture&) {},
       "shop.test isn't on this server's DNS, and your plan doesn't allow adding sites with "
       "external DNS — create the site as a host under one of your own domains, or ask the "
       "administrator to host its DNS here",
       false,
       {}},
      {"external DNS pointing here",
       "shop.test",
       [](Fixture& f) {
         f.plan.AllowExtDNSSites = true;
         // This is the address the fixture gives an unbound site, so the external name counts as
         // pointing here.
         f.resolved = {"203.0.113.5"};
       },
       "",
       false,
       {}},
      {"external DNS pointing elsewhere",
       "shop.test",
       [](Fixture& f) {
         f.plan.AllowExtDNSSites = true;
         f.resolved = {"198.51.100.1"};
       },
       "shop.test isn't delegated to our nameservers (ns1.host.test, ns2.host.test) and doesn't "
       "point here yet — set its A record to 203.0.113.5, or delegate it to our nameservers, then "
       "try again",
       false,
       {}},
      {"skip check, public suffix",
       "example.test",
       [](Fixture& f) {
         // Skipping the resolution check does not skip the zone name rules: example.test is still
         // refused as a public suffix.
         f.plan.AllowExtDNSSites = true;
         f.plan.DNSSkipCheck = true;
       },
       "example.test is a public suffix",
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case, since a created zone would otherwise cover the names of later cases.
    Fixture f;
    c.setup(f);
    DomainChecks checks = f.checks();
    model::Site s = siteFor(c.domain);
    s.DNS = !c.wantDNS;  // the check must set it either way
    base::StringWriter log;
    auto got = checks.EnsureSiteDomain(s, log);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(got) << got.error().message();
      EXPECT_EQ(s.DNS, c.wantDNS);
    } else {
      // A failed ASSERT ends the whole test, not just this case; it guards error(), which is read
      // next.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
    EXPECT_EQ(f.dns.created, c.wantCreated);
  }
}

TEST(EnsureSiteDomain, SkipCheckNeverResolvesAndPointingHereIsLogged) {
  Fixture f;
  f.plan.AllowExtDNSSites = true;
  f.plan.DNSSkipCheck = true;
  f.resolved = {"203.0.113.5"};
  DomainChecks checks = f.checks();
  model::Site s = siteFor("shop.other.test");
  base::StringWriter log;
  ASSERT_TRUE(checks.EnsureSiteDomain(s, log));
  // The counter shows that the resolver was not asked, which the accepted result alone would not
  // prove.
  EXPECT_EQ(f.lookups, 0);

  f.plan.DNSSkipCheck = false;
  // Same site and same resolved address, now with the check active, so acceptance rests on the
  // lookup and leaves a log line.
  DomainChecks resolving = f.checks();
  ASSERT_TRUE(resolving.EnsureSiteDomain(s, log));
  EXPECT_NE(log.str().find("==> shop.other.test already points here — DNS is hosted elsewhere, "
                           "serving the site only"),
            std::string::npos)
      << log.str();
}

// With the flag clear or no engine the sync must be silent. Otherwise the log line depends on the
// answer: an error, no zone written, or zones written or cleaned.
TEST(SyncSiteDNS, OneLinePerOutcomeAndNothingWithoutFlagOrEngine) {
  struct Case {
    std::string name;
    bool dns, installed, remove;
    // The zones changed, then the result; empty braces for the result mean success.
    SiteDNS::Sync answer;
    std::string want;  // empty: no sync, no line
  } cases[] = {
      {"flag clear", false, true, false, {{"shop.test"}, {}}, ""},
      {"no engine", true, false, false, {{"shop.test"}, {}}, ""},
      {"written",
       true,
       true,
       false,
       {{"shop.test"}, {}},
       "DNS: A records for www.shop.test → 203.0.113.5 (in shop.test)"},
      {"removed",
       true,
       true,
       true,
       {{"shop.test"}, {}},
       "DNS: removed A records for www.shop.test"},
      {"no zone",
       true,
       true,
       false,
       {{}, {}},
       "DNS: no zone you own covers www.shop.test — skipped"},
      {"error", true, true, false, {{}, base::Err("engine down")}, "!! DNS sync: engine down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.dns.installed = c.installed;
    f.dns.syncAnswer = c.answer;
    DomainChecks checks = f.checks();
    model::Site s = siteFor("www.shop.test");
    s.DNS = c.dns;
    base::StringWriter log;
    checks.SyncSiteDNS(s, c.remove, log);
    if (c.want.empty()) {
      // The count separates a sync that was not requested from one that ran without logging.
      EXPECT_EQ(f.dns.syncs, 0);
      EXPECT_EQ(log.str(), "");
    } else {
      EXPECT_EQ(f.dns.lastRemove, c.remove);
      // A substring match, so text around the expected line does not matter.
      EXPECT_NE(log.str().find(c.want), std::string::npos) << log.str();
    }
  }
}

// One matching address is enough for an unbound site, while a bound site needs its own. The
// wording also differs when the name points at another address of this server.
TEST(SiteDNSWarn, ResolutionAgainstTheHostAndTheBoundAddress) {
  struct Case {
    std::string name;
    std::vector<std::string> resolved;
    std::vector<std::string> bind;
    std::string want;
  } cases[] = {
      {"unresolved",
       {},
       {},
       "shop.test doesn't resolve in DNS yet — visitors can't reach it until its A record is set."},
      {"unbound, points here", {"198.51.100.1", "203.0.113.9"}, {}, ""},
      {"unbound, elsewhere",
       {"198.51.100.1", "198.51.100.2"},
       {},
       "DNS for shop.test points to 198.51.100.1, 198.51.100.2 — not an IP of this server. "
       "Visitors won't reach this site."},
      {"bound, matches", {"203.0.113.9"}, {"203.0.113.9"}, ""},
      {"bound, another host address",
       {"203.0.113.5"},
       {"203.0.113.9"},
       "DNS for shop.test points to 203.0.113.5 (another server IP), but the site is bound to "
       "203.0.113.9. Bind the site to 203.0.113.5, or repoint the DNS to 203.0.113.9."},
      {"bound, elsewhere",
       {"198.51.100.1"},
       {"203.0.113.9"},
       "DNS for shop.test points to 198.51.100.1, but the site is bound to 203.0.113.9 on this "
       "server. Visitors won't reach it until the DNS points to 203.0.113.9."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.resolved = c.resolved;
    DomainChecks checks = f.checks();
    // Typed with capitals and a trailing dot while the expected texts say shop.test, so the
    // warning must use the normalised name.
    model::Site s = siteFor("Shop.Test.");
    s.BindIPs = c.bind;
    EXPECT_EQ(checks.SiteDNSWarn(s), c.want);
  }
}

// The one test that uses the real resolver. It needs a machine where localhost resolves; the
// .invalid domain is reserved and has no hosts. The deadline bounds each wait.
TEST(Resolver, SystemLookupAnswersLocalNamesAndFailsUnknownOnes) {
  Resolver r = Resolver::System();
  auto local = r.Lookup("localhost", std::chrono::milliseconds(2500));
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_FALSE(local->empty());
  EXPECT_FALSE(r.Lookup("no-such-host.invalid", std::chrono::milliseconds(2500)));
}

// The zone rules of alice's site names, on creation (with the domain) and on every save.
TEST(CheckNameZones, AnotherAccountsZonesAndWildcards) {
  // A wildcard is judged both ways: *.bob-site.test lies inside a foreign zone, while *.test lies
  // in none but has bob-site.test below it. Messages quote the name as typed, though matching
  // ignores case and a trailing dot.
  struct Case {
    std::string name;
    std::vector<std::string> aliases;
    bool withDomain;
    std::string domain;
    std::string want;  // "" when accepted
  } cases[] = {
      {"an alias in another account's zone",
       {"bob-site.test"},
       false,
       "alice-site.test",
       "bob-site.test is in DNS zone bob-site.test, which belongs to another account"},
      {"a host below it",
       {"www.bob-site.test"},
       false,
       "alice-site.test",
       "www.bob-site.test is in DNS zone bob-site.test, which belongs to another account"},
      {"case and a trailing dot",
       {"WWW.Bob-Site.Test."},
       false,
       "alice-site.test",
       "WWW.Bob-Site.Test. is in DNS zone bob-site.test, which belongs to another account"},
      {"a wildcard in the zone",
       {"*.bob-site.test"},
       false,
       "alice-site.test",
       "*.bob-site.test is in DNS zone bob-site.test, which belongs to another account"},
      {"a wildcard over the zone",
       {"*.test"},
       false,
       "alice-site.test",
       "*.test covers DNS zone bob-site.test, which belongs to another account"},
      {"a wildcard over the server's slave zone",
       {"*.slave-parent.test"},
       false,
       "alice-site.test",
       "*.slave-parent.test covers DNS zone x.slave-parent.test, which belongs to another account"},
      {"a wildcard on a public suffix",
       {"*.example.test"},
       false,
       "alice-site.test",
       "example.test is a public suffix"},
      {"the domain on creation",
       {},
       true,
       "shop.bob-site.test",
       "shop.bob-site.test is in DNS zone bob-site.test, which belongs to another account"},
      {"the domain is not judged again on a save", {}, false, "shop.bob-site.test", ""},
      {"names in alice's own zone",
       {"alice-site.test", "*.alice-site.test", "*.a.alice-site.test"},
       true,
       "www.alice-site.test",
       ""},
      {"names in no zone", {"elsewhere.test", "*.elsewhere.test"}, true, "alice-site.test", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The slave zone has an empty owner, and that still counts as another account when alice asks
    // for a wildcard over it.
    f.dns.zones = {{"alice-site.test", "alice", "master"},
                   {"bob-site.test", "bob", "master"},
                   {"x.slave-parent.test", "", "slave"}};
    model::Site s = siteFor(c.domain, "alice");
    s.Aliases = c.aliases;
    auto r = f.checks().CheckNameZones(s, c.withDomain);
    EXPECT_EQ(r ? "" : r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace panel::site
