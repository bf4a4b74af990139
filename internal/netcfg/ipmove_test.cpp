/*
 * Checks how pairs of old and new addresses are worked out, stored and carried out. The first two
 * tests need little set up: one feeds address edits to cascadePairs, the other reads and writes
 * the stash file. The other two run IPMoves inside World, whose hooks work on sites and zones held
 * in memory and append a line to one shared call list for each outside effect. Comparing that
 * whole list pins the order of the steps as well as their presence, so moving a step in IPMoves
 * means changing the expected lists here.
 */
#include "internal/netcfg/ipmove.h"

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/netcfg/netcfg_testing.h"

namespace panel::netcfg {
namespace {

IfaceEdit edit(std::string method, std::vector<std::string> addrs) {
  IfaceEdit e;
  e.Name = "eth0";
  e.Method4 = std::move(method);
  e.Addresses = std::move(addrs);
  e.Cascade = true;
  return e;
}

TEST(IPMoveCascade, PairsOfAnEdit) {
  struct Case {
    const char* name;
    std::vector<std::string> current;
    IfaceEdit e;
    // Bare addresses without a prefix: the lookup below is by exact text, so cascadePairs has to
    // strip "/24" before it asks about an address.
    std::set<std::string> used;
    RemapPairs want;
  } cases[] = {
      {"to DHCP: no new primary", {"203.0.113.5/24"}, edit("dhcp", {}), {"203.0.113.5"}, {}},
      {"IPv4 disabled", {"203.0.113.5/24"}, edit("disabled", {"198.51.100.7/24"}),
       {"203.0.113.5"}, {}},
      {"the first IPv4 of the new list is the primary",
       {"203.0.113.5/24"},
       edit("manual", {"2001:db8::7/64", "198.51.100.7/24", "192.0.2.7/24"}),
       {"203.0.113.5"},
       {{"203.0.113.5", "198.51.100.7"}}},
      {"an IPv6 address is never queued", {"2001:db8::1/64", "203.0.113.5/24"},
       edit("manual", {"203.0.113.5/24"}), {"2001:db8::1", "203.0.113.5"}, {}},
      {"an unused address is not queued", {"203.0.113.5/24", "203.0.113.6/24"},
       edit("manual", {"198.51.100.7/24"}), {"203.0.113.6"}, {{"203.0.113.6", "198.51.100.7"}}},
      {"a kept address is not removed, whatever its prefix", {"192.0.2.7/24", "203.0.113.5/24"},
       edit("manual", {"192.0.2.7/25"}), {"192.0.2.7", "203.0.113.5"},
       {{"203.0.113.5", "192.0.2.7"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemapPairs got = cascadePairs(c.current, c.e, [&](const std::string& ip) {
      IPBind b;
      // One site is enough to make an address count as used; the rest of the IPBind keeps its
      // defaults.
      b.Sites = c.used.count(ip) ? 1 : 0;
      return b;
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST(IPMoveCascade, StashKeepsLinesOfTwoWords) {
  testing::StoreFixture f;
  std::string path = f.root.path() + "/var/run/netcascade";
  // A file that cannot be read gives nullopt, which callers can tell apart from a stash with no
  // pairs.
  EXPECT_FALSE(readCascadeStash(path).has_value());
  writeCascadeStash(path, {{"203.0.113.5", "198.51.100.7"}, {"203.0.113.6", "198.51.100.7"}});
  // The exact text can be compared because RemapPairs is a std::map, which is walked in key order.
  EXPECT_EQ(base::ReadFile(path).value_or(""),
            "203.0.113.5 198.51.100.7\n203.0.113.6 198.51.100.7\n");
  // Lines of one, three and zero words are dropped. The last line still counts, although two
  // spaces separate its words and no newline ends it.
  system::testing::WriteFile(path, "203.0.113.5 198.51.100.7\nlonely\na b c\n\n203.0.113.6  192.0.2.7");
  EXPECT_EQ(readCascadeStash(path),
            (RemapPairs{{"203.0.113.5", "198.51.100.7"}, {"203.0.113.6", "192.0.2.7"}}));
}

// The moves over records kept in memory: sites, zones (apex NS glue locked), and every hook
// the moves call, recorded.
struct World {
  // The hooks capture this and IPMoves keeps a reference to the store, so a World must stay where
  // it was built. Members are destroyed in reverse order, so moves goes before the store it refers
  // to.
  testing::StoreFixture f;
  std::vector<model::Site> sites;
  std::map<std::string, std::vector<std::string>> allowed;  // account -> its plan's list
  std::map<std::string, std::vector<dns::RR>> zones;
  std::vector<std::string> calls;
  base::StringWriter log;
  std::unique_ptr<IPMoves> moves;

  World() {
    base::Ignore(f.store.Update([](config::Config& c) {
      c.Panel.MainIP = "192.0.2.10";
      c.Panel.Hostname = "panel.example.com";
      c.FTP.Installed = c.Mail.Installed = true;
    }));
    IPMoveHooks h;
    h.listSites = [this] { return base::Result<std::vector<model::Site>>(sites); };
    h.updateSite = [this](const std::string& id,
                          const std::function<base::Result<void>(model::Site&)>& change)
        -> base::Result<void> {
      for (model::Site& s : sites)
        if (s.ID == id) return change(s);
      return base::Err("no such site");
    };
    h.accountAllowedIPs = [this] { return allowed; };
    h.listPlans = [] { return base::Result<std::vector<model::Plan>>(std::vector<model::Plan>{}); };
    h.masterZones = [this] {
      std::vector<std::string> out;
      for (const auto& [name, rows] : zones) out.push_back(name);
      return out;
    };
    h.zoneRecords = [this](const std::string& z) -> base::Result<std::vector<dns::RR>> {
      return zones.at(z);
    };
    // Only unlocked rows reach change. When it fails, TRY returns before the zone or the call list
    // is touched. When it succeeds a write is recorded even if no row differs, so the expected
    // lists also show which zones were left alone. Locked rows come first in the stored result.
    h.modifyRecords = [this](const std::string& z, const RecordsChange& change) -> base::Result<void> {
      std::vector<dns::RR> user, locked;
      for (const dns::RR& r : zones.at(z)) (r.Locked ? locked : user).push_back(r);
      TRY(change(user));
      calls.push_back("write " + z);
      locked.insert(locked.end(), user.begin(), user.end());
      zones[z] = locked;
      return {};
    };
    auto record = [this](std::string what) {
      // what is captured by value because the returned hook outlives this call.
      return [this, what](base::Writer&) -> base::Result<void> {
        calls.push_back(what);
        return {};
      };
    };
    h.applyWeb = record("web");
    h.grantIP = [this](const std::string& owner, const std::string& ip) -> base::Result<void> {
      calls.push_back("grant " + ip + " " + owner);
      return {};
    };
    h.revokeIPEverywhere = [this](const std::string& ip) -> base::Result<void> {
      calls.push_back("revoke " + ip);
      return {};
    };
    h.setHostIdentity = [this](const std::string& ip,
                               const std::string& host) -> base::Result<void> {
      calls.push_back("hosts " + ip + " " + host);
      return {};
    };
    h.applyMail = record("mail");
    h.publishMailDNS = [this](base::Writer&) { calls.push_back("mail dns"); };
    h.applyFTP = record("ftp");
    h.rebindSSH = [this](base::Writer&) { calls.push_back("ssh"); };
    h.applyFirewall = [this](base::Writer&) { calls.push_back("firewall"); };
    moves = std::make_unique<IPMoves>(
        f.store, h, [] { return std::vector<std::string>{"192.0.2.10", "198.51.100.7"}; },
        f.root.path() + "/var/run/netcascade");
  }
  void site(std::string domain, std::string owner, std::vector<std::string> binds = {}) {
    model::Site s;
    // The ID has to be copied before the next line moves domain away.
    s.ID = domain;
    s.Domain = std::move(domain);
    s.Owner = std::move(owner);
    s.BindIPs = std::move(binds);
    sites.push_back(std::move(s));
  }
  // An unknown id and a site without addresses of its own both give an empty list.
  std::vector<std::string> bindsOf(const std::string& id) {
    for (const model::Site& s : sites)
      if (s.ID == id) return s.BindIPs;
    return {};
  }
  std::string content(const std::string& zone, const std::string& name, const std::string& type) {
    for (const dns::RR& r : zones.at(zone))
      if (r.Name == name && r.Type == type) return r.Content;
    return "";
  }
  bool logged(std::string_view line) { return log.str().find(line) != std::string::npos; }
};

// Puts a locked A record holding the old Main IP in front, so a remap that ignored the lock would
// show up at once. The last field of each row is that lock flag.
std::vector<dns::RR> zoneRows(std::vector<dns::RR> rows) {
  rows.insert(rows.begin(), {"ns1", "A", 0, "192.0.2.10", true});
  return rows;
}

TEST(IPMoves, ConfirmedMainIPPairMovesEverythingOnIt) {
  World w;
  w.site("example.com", "ann");                   // follows the Main IP
  w.site("pinned.example.com", "ann", {"192.0.2.10", "198.51.100.7"});
  w.site("other.example.org", "bob", {"203.0.113.9"});
  w.zones["example.com"] = zoneRows({{"@", "A", 0, "192.0.2.10", false},
                                     {"pinned", "A", 0, "192.0.2.10", false},
                                     {"@", "TXT", 0, "\"v=spf1 ip4:192.0.2.10 -all\"", false}});
  // No site is named mail.example.org, so this record moves only because the Main IP remap covers
  // whole zones and not just the names of moved sites.
  w.zones["example.org"] = zoneRows({{"mail", "A", 0, "192.0.2.10", false},
                                     {"other", "A", 0, "203.0.113.9", false}});
  system::testing::WriteFile(w.f.root.path() + "/var/run/netcascade",
                             "192.0.2.10 198.51.100.7\nnot a pair\n");
  ASSERT_TRUE(w.moves->cascadePending());
  ASSERT_TRUE(w.moves->runIfaceCascade(w.log)) << w.log.str();

  EXPECT_EQ(w.f.store.Get()->Panel.MainIP, "198.51.100.7");
  EXPECT_TRUE(w.bindsOf("example.com").empty()) << "it follows the Main IP, now the new one";
  EXPECT_EQ(w.bindsOf("pinned.example.com"), std::vector<std::string>{"198.51.100.7"});
  EXPECT_EQ(w.bindsOf("other.example.org"), std::vector<std::string>{"203.0.113.9"});
  EXPECT_EQ(w.content("example.com", "@", "A"), "198.51.100.7");
  EXPECT_EQ(w.content("example.com", "pinned", "A"), "198.51.100.7");
  EXPECT_EQ(w.content("example.org", "mail", "A"), "198.51.100.7");
  EXPECT_EQ(w.content("example.com", "@", "TXT"), "\"v=spf1 ip4:192.0.2.10 -all\"");
  EXPECT_EQ(w.content("example.com", "ns1", "A"), "192.0.2.10") << "locked records stay";
  // The host identity changes first and the services come last, once sites and records are in
  // place. The old address is revoked only after the web configuration and the moved site's
  // records are done. example.com is written twice, first for the moved site and then in the pass
  // over all zones. Only ann is granted the new address, as bob's site was not on the old one.
  std::vector<std::string> want = {"hosts 198.51.100.7 panel.example.com",
                                   "grant 198.51.100.7 ann",
                                   "web",
                                   "write example.com",
                                   "revoke 192.0.2.10",
                                   "write example.com",
                                   "write example.org",
                                   "mail",
                                   "mail dns",
                                   "ftp",
                                   "ssh",
                                   "firewall"};
  EXPECT_EQ(w.calls, want);
  EXPECT_TRUE(w.logged("==> Main IP 192.0.2.10 \u2192 198.51.100.7\n"));
  EXPECT_TRUE(w.logged("==> example.org: 1 record(s) 192.0.2.10 \u2192 198.51.100.7\n"));
  EXPECT_TRUE(w.logged("!! note: verify the panel/mail hostname A records + any external DNS "
                       "still point at 198.51.100.7\n"));
  // With the stash gone, a later run has nothing to repeat.
  EXPECT_FALSE(w.moves->cascadePending());
  EXPECT_FALSE(base::Exists(w.f.root.path() + "/var/run/netcascade"));
}

TEST(IPMoves, ChangeMainIPRepointsTheSitesThatFollowIt) {
  World w;
  w.allowed = {{"ann", {}}, {"bob", {"192.0.2.10"}}, {"cy", {"203.0.113.1"}}};
  w.site("ann.example.com", "ann");        // no list: follows the Main IP
  w.site("cy.example.com", "cy");          // a list of no server address: the Main IP too
  w.site("bob.example.com", "bob");        // its plan names the address itself
  // An explicit binding does not follow the Main IP, so its record stays; only the cascade in the
  // test above moves such sites.
  w.site("pin.example.com", "ann", {"192.0.2.10"});
  w.site("ann.elsewhere.test", "ann");     // DNS not managed here
  w.zones["example.com"] = zoneRows({{"ann", "A", 0, "192.0.2.10", false},
                                     {"bob", "A", 0, "192.0.2.10", false},
                                     {"pin", "A", 0, "192.0.2.10", false}});

  // Equal addresses must do nothing at all: no log line and no hook call.
  w.moves->changeMainIP("192.0.2.10", "192.0.2.10", w.log);
  EXPECT_EQ(w.log.str(), "");
  EXPECT_TRUE(w.calls.empty());

  w.moves->changeMainIP("192.0.2.10", "198.51.100.7", w.log);
  EXPECT_EQ(w.f.store.Get()->Panel.MainIP, "198.51.100.7");
  EXPECT_EQ(w.content("example.com", "ann", "A"), "198.51.100.7");
  EXPECT_EQ(w.content("example.com", "bob", "A"), "192.0.2.10");
  EXPECT_EQ(w.content("example.com", "pin", "A"), "192.0.2.10");
  // The count is of sites, not of changed rows: ann and cy make 2, although the zone holds no
  // record for cy, and ann.elsewhere.test is left out because no managed zone covers it.
  EXPECT_TRUE(w.logged("==> Main IP is now 198.51.100.7 (2 main-following record(s) re-pointed)\n"))
      << w.log.str();
  // Unlike the cascade, this path writes the records before the host identity and neither grants
  // nor revokes, so the old address stays allowed.
  std::vector<std::string> want = {"write example.com", "hosts 198.51.100.7 panel.example.com",
                                   "web", "mail", "mail dns", "ftp", "ssh", "firewall"};
  EXPECT_EQ(w.calls, want);

  // Mail the panel did not install (a host's own Exim, say) is left as it is.
  ASSERT_TRUE(w.f.store.Update([](config::Config& c) { c.Mail.Installed = false; }));
  w.calls.clear();
  w.moves->changeMainIP("198.51.100.7", "192.0.2.10", w.log);
  want = {"write example.com", "hosts 192.0.2.10 panel.example.com", "web", "ftp", "ssh",
          "firewall"};
  EXPECT_EQ(w.calls, want);
}

}  // namespace
}  // namespace panel::netcfg
