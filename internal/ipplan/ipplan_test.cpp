/*
 * Runs the planner on a small in-memory set of sites in which pins, account addresses and the Main
 * IP each decide where some site answers. sample() returns a fresh Input by value, so a test can
 * add sites without affecting another. The Build tests give up the Main IP and differ in the
 * chooser they pass, which decides who moves and what is granted. planIPs is checked from a table
 * of its own, without an Input.
 */
#include "internal/ipplan/ipplan.h"

#include <gtest/gtest.h>

namespace panel::ipplan {
namespace {

// Three sites resolve to the Main IP by different routes: zed has no account entry, ann pins that
// address, and carol has both an empty pin and an empty address list. The second zone is written
// in mixed case with a trailing dot so that lookups have to normalise it. No zone covers
// "pinned.test" or "c.nowhere.test".
Input sample() {
  Input in;
  in.MainIP = "192.0.2.1";
  in.AccountIPs = {{"bob", {"198.51.100.7"}}, {"carol", {}}};
  in.Sites = {
      {"shop.example.com", "zed", "shop.example.com", {}},  // follows the Main IP
      {"b.example.org", "bob", "b.example.org", {}},        // follows its account
      {"pinned.test", "ann", "pinned.test", {"203.0.113.5", "198.51.100.7"}},
      {"a.example.org", "ann", "a.example.org", {"192.0.2.1"}},
      {"c.nowhere.test", "carol", "c.nowhere.test", {""}},  // empty pin: not explicit
  };
  in.Zones = {"example.com", "Shop.Example.com.", "example.org"};
  return in;
}

// The table leaves out site 3, whose pin equals the Main IP; the Affected check below covers it.
TEST(IpplanResolve, PinThenAccountThenMainIP) {
  Input in = sample();
  struct Case {
    size_t site;
    const char* want;
  } cases[] = {{0, "192.0.2.1"}, {1, "198.51.100.7"}, {2, "203.0.113.5"}, {4, "192.0.2.1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(in.Sites[c.site].ID);
    EXPECT_EQ(in.ResolveIP(in.Sites[c.site]), c.want);
  }
  std::vector<std::string> ids;
  for (const Site& s : in.Affected("192.0.2.1")) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a.example.org", "c.nowhere.test", "shop.example.com"}));
}

// Both sides need normalising here: the domains and the sample's zones vary in case and trailing
// dot, yet the result is expected in normalised form.
TEST(IpplanZoneOf, LongestNormalisedMatch) {
  Input in = sample();
  struct Case {
    const char* domain;
    const char* zone;
    const char* label;
  } cases[] = {
      {"shop.example.com", "shop.example.com", "@"},
      {"WWW.Shop.Example.COM.", "shop.example.com", "www"},
      {"blog.example.com", "example.com", "blog"},
      {"a.b.example.org", "example.org", "a.b"},
      {"notexample.com", "", ""},
      {"example.net", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    std::string zone = in.ZoneOf(c.domain);
    EXPECT_EQ(zone, c.zone);
    // Rows without a zone have no label to check, since a label has meaning only relative to a
    // zone.
    if (!zone.empty()) {
      EXPECT_EQ(relLabel(c.domain, zone), c.label);
    }
  }
  Input nested;
  nested.Zones = {"example.com", "shop.example.com"};
  EXPECT_EQ(nested.ZoneOf("shop.example.com"), "shop.example.com");
  EXPECT_EQ(nested.ZoneOf("a.shop.example.com."), "shop.example.com");
  // The first two zones normalise to the same text, so either gives the same answer; the blank one
  // normalises to empty and is skipped.
  Input tie;
  tie.Zones = {"Example.com", "example.com.", " "};
  EXPECT_EQ(tie.ZoneOf("www.example.com"), "example.com") << "the normalised form of the first";
  // Without the inner zone the same domain is no longer an apex: it falls to "example.com" and its
  // label changes from "@" to "shop".
  Input outerOnly;
  outerOnly.Zones = {"example.com"};
  EXPECT_EQ(outerOnly.ZoneOf("shop.example.com"), "example.com");
  EXPECT_EQ(relLabel("shop.example.com", "example.com"), "shop");
}

TEST(IpplanBuild, MovesRemapsGrantsAndWarnings) {
  Input in = sample();
  // Gives ann a second site on the Main IP, so four sites are affected and two of them share an
  // owner.
  in.Sites.push_back({"second.example.org", "ann", "second.example.org", {"192.0.2.1"}});
  ChangePlan plan = in.Build("192.0.2.1", [](const Site& s) {
    // The padding shows that Build trims the target before it stores and grants it.
    if (s.Owner == "ann") return std::string(" 198.51.100.7 ");
    if (s.Owner == "carol") return std::string("192.0.2.1");  // stays
    return std::string("203.0.113.9");
  });
  ASSERT_EQ(plan.Moves.size(), 3u);
  EXPECT_EQ(plan.Moves[0].Site.ID, "a.example.org");
  EXPECT_EQ(plan.Moves[0].NewIP, "198.51.100.7");
  EXPECT_EQ(plan.Moves[1].Site.ID, "second.example.org");
  // Owners sort as ann, carol, zed and carol stays, so the third move is zed's "shop.example.com",
  // the apex of its own zone.
  EXPECT_EQ(plan.Moves[2].Label, "@");
  EXPECT_TRUE(plan.Moves[2].Managed);
  EXPECT_EQ(plan.Grants.at("ann"), std::vector<std::string>{"198.51.100.7"});
  EXPECT_EQ(plan.Grants.at("zed"), std::vector<std::string>{"203.0.113.9"});
  EXPECT_EQ(plan.Grants.count("carol"), 0u);
  ASSERT_EQ(plan.Remaps.size(), 3u);
  EXPECT_EQ(plan.Remaps[0].Zone, "example.org");
  EXPECT_EQ(plan.Remaps[0].Label, "a");
  // carol's domain lies in no zone, but her site stays, and a site that does not move raises no
  // warning.
  EXPECT_TRUE(plan.Warnings.empty());

  // The reverse case: carol alone moves, and as no zone holds her domain, the plan carries a
  // warning in place of a remap.
  ChangePlan external = in.Build("192.0.2.1", [](const Site& s) {
    return s.Owner == "carol" ? std::string("203.0.113.9") : std::string();
  });
  ASSERT_EQ(external.Moves.size(), 1u);
  EXPECT_FALSE(external.Moves[0].Managed);
  ASSERT_EQ(external.Warnings.size(), 1u);
  EXPECT_EQ(external.Warnings[0],
            "DNS for c.nowhere.test is not managed here \u2014 its A record still points at "
            "192.0.2.1; update it at your DNS provider or the site will stop working.");
  EXPECT_TRUE(external.Remaps.empty());
}

// Compares whole Grants maps, so a stray key for an owner whose sites stay would fail the test as
// well.
TEST(IpplanBuild, WhoMovesAndWhatIsGranted) {
  Input in = sample();
  in.Sites.push_back({"second.example.org", "ann", "second.example.org", {"192.0.2.1"}});
  struct Case {
    const char* name;
    // The nullptr row becomes an empty std::function, which Build has to test before calling.
    TargetChooser target;
    std::vector<std::string> moved;
    std::map<std::string, std::vector<std::string>> grants;
  } cases[] = {
      {"no chooser", nullptr, {}, {}},
      {"the old address or nothing leaves the sites in place",
       [](const Site& s) { return s.Owner == "ann" ? std::string("192.0.2.1") : std::string(" "); },
       {},
       {}},
      {"an owner's sites move together, its address granted once",
       [](const Site& s) { return s.Owner == "ann" ? std::string("198.51.100.7") : std::string(); },
       {"a.example.org", "second.example.org"},
       {{"ann", {"198.51.100.7"}}}},
      {"grants in order of first need",
       [](const Site& s) {
         // ann's first site by domain takes the numerically higher address, so her expected grants
         // would come out reversed if they were sorted.
         return s.Domain == "a.example.org" ? std::string("203.0.113.9")
                                            : std::string("198.51.100.7");
       },
       {"a.example.org", "second.example.org", "c.nowhere.test", "shop.example.com"},
       {{"ann", {"203.0.113.9", "198.51.100.7"}},
        {"carol", {"198.51.100.7"}},
        {"zed", {"198.51.100.7"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangePlan plan = in.Build("192.0.2.1", c.target);
    std::vector<std::string> moved;
    for (const Move& m : plan.Moves) moved.push_back(m.Site.ID);
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(plan.Grants, c.grants);
    // The old address is recorded even when nothing moves.
    EXPECT_EQ(plan.OldIP, "192.0.2.1");
  }
}

// The first row drops an address the server lacks and a repeat while keeping the allowed order.
// The next two fall back to the Main IP, which is not the host's first address in either. The
// fourth has a Main IP the host lacks and takes the first server address; with no server addresses
// the last stays empty, whatever the Main IP.
TEST(IpplanPlanIPs, ServerAddressesOfThePlanElseTheMainIPElseTheFirst) {
  std::vector<std::string> host = {"192.0.2.1", "192.0.2.2", "198.51.100.7"};
  struct Case {
    std::vector<std::string> allowed, host;
    const char* main;
    std::vector<std::string> want;
  } cases[] = {
      {{"198.51.100.7", "203.0.113.1", "192.0.2.2", "198.51.100.7"},
       host,
       "192.0.2.1",
       {"198.51.100.7", "192.0.2.2"}},
      {{"203.0.113.1"}, host, "192.0.2.2", {"192.0.2.2"}},
      {{}, host, "198.51.100.7", {"198.51.100.7"}},
      {{}, host, "203.0.113.1", {"192.0.2.1"}},
      {{}, {}, "192.0.2.1", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(planIPs(c.allowed, c.host, c.main), c.want);
}

}  // namespace
}  // namespace panel::ipplan
