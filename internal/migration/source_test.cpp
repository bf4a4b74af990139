/*
 * Checks the source panel's rules mostly with tables of cases, each row under a SCOPED_TRACE so
 * that a failure names its row. The rules on accounts, databases, zones and sites get plain
 * records and no server. The zone additions run through a real DNS manager on an in-memory engine,
 * set up anew by a fixture, and include several threads writing one zone. The certificate and
 * os-release cases read files made in temporary directories, with the expiry taken from the
 * certificate itself.
 */
#include "internal/migration/source.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/certs/renewal.h"
#include "internal/dns/manager.h"
#include "internal/dns/memory_engine_testing.h"
#include "internal/state/state.h"

namespace panel::migration {
namespace {

// Two rows guard the limits: "Bob" is not "bob", since the comparison keeps case, and an empty
// account is refused even to an administrator.
TEST(SourceRules, AKeyNamesOnlyWhatItMay) {
  struct Case {
    const char* name;
    bool admin;
    const char* user;
    const char* account;
    bool want;
  } cases[] = {
      {"admin any", true, "root", "bob", true},
      {"owner own", false, "bob", "bob", true},
      {"owner other", false, "bob", "alice", false},
      {"owner case differs", false, "bob", "Bob", false},
      {"empty account", true, "root", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mayNameAccount(c.admin, c.user, c.account), c.want);
  }
}

// "bob_x_shop" starts with both "bob_" and "bob_x_"; it goes to bob_x only because that account is
// in the list. The length limit covers the whole name: 4 characters of "bob_" plus 44 make 48 and
// pass, one more fails.
TEST(SourceRules, DatabasesBelongToTheLongestAccountPrefix) {
  std::vector<std::string> accounts = {"bob", "bob_x", "alice"};
  struct Case {
    const char* account;
    std::string db;
    bool want;
  } cases[] = {
      {"bob", "bob_shop", true},
      {"bob", "bobby_shop", false},
      {"bob", "shop", false},
      {"bob", "bob_shop-old", false},
      {"bob", "bob_" + std::string(45, 'a'), false},  // 49 characters
      {"bob", "bob_" + std::string(44, 'a'), true},   // 48
      {"bob", "bob_x_shop", false},
      {"bob_x", "bob_x_shop", true},
      {"bob", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    EXPECT_EQ(dbInNamespace(c.account, c.db, accounts), c.want);
  }
}

TEST(SourceRules, TheLongestMasterZoneHoldsTheDomain) {
  auto zone = [](std::string name, std::string type) {
    dns::Zone z;
    z.Name = std::move(name);
    z.Type = std::move(type);
    return z;
  };
  // The shorter zone stands first on purpose, so a search that stopped at the first fit would put
  // "shop.bob.example" into the wrong zone. "xbob.example" ends in the text of a zone's name but
  // has no dot before it, so it lies in none.
  std::vector<dns::Zone> zones = {zone("bob.example", "master"), zone("shop.bob.example", "master"),
                                  zone("slave.example", "slave")};
  struct Case {
    const char* domain;
    const char* zone;
    const char* label;
  } cases[] = {
      {"bob.example", "bob.example", "@"},
      {"www.bob.example", "bob.example", "www"},
      {"shop.bob.example", "shop.bob.example", "@"},
      {"a.b.shop.bob.example", "shop.bob.example", "a.b"},
      {"xbob.example", "", ""},
      {"www.slave.example", "", ""},
      {"other.test", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    auto [zone, label] = zoneAndLabel(zones, c.domain);
    EXPECT_EQ(zone, c.zone);
    EXPECT_EQ(label, c.label);
  }
}

TEST(SourceRules, AddressRecordsAreAddedOnce) {
  std::vector<dns::RR> rows = {{.Name = "www", .Type = "A", .TTL = 3600, .Content = "192.0.2.1"},
                               {.Name = "@", .Type = "MX", .TTL = 3600, .Content = "10 mx"}};
  // Of the five, the first is already there (its TTL of 3600 does not make it different), the
  // second is new once trimmed, the third is new as AAAA, the fourth repeats the second and the
  // last is blank. That leaves 2.
  int added = appendAddrRecords(rows, "www",
                                {"192.0.2.1", " 192.0.2.10 ", "2001:db8::10", "192.0.2.10", "  "});
  EXPECT_EQ(added, 2);
  // This has to be an ASSERT: the lines below index rows 2 and 3, which do not exist if the count
  // is wrong.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2], (dns::RR{.Name = "www", .Type = "A", .TTL = 300, .Content = "192.0.2.10"}));
  EXPECT_EQ(rows[3],
            (dns::RR{.Name = "www", .Type = "AAAA", .TTL = 300, .Content = "2001:db8::10"}));
  EXPECT_EQ(appendAddrRecords(rows, "www", {"192.0.2.10", "2001:db8::10"}), 0);
}

// A DNS manager over the in-memory engine with bob's zone and a zone for one of its
// subdomains.
struct zoneFixture {
  // The order of the members matters: the store opens in root's directory, and m is built from the
  // store and the memory engine. Destruction runs backwards, so the manager goes first and the
  // directory last.
  base::TempDir root{"migration-dns"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.path());
  dns::testing::MemoryZones memory;
  dns::Manager m{*store, memory.factory()};
  // Failures here are reported with EXPECT because an ASSERT returns from its function, which a
  // constructor does not allow.
  zoneFixture() {
    dns::Record rec;
    rec.Family = "bind";
    EXPECT_TRUE(state::Save(*store, "dns", "server", rec));
    EXPECT_TRUE(m.AddNameserver("ns1.panel.test", "192.0.2.1"));
    EXPECT_TRUE(m.CreateMasterZone("bob.example", "bob"));
    EXPECT_TRUE(m.CreateMasterZone("shop.bob.example", "bob"));
  }
  uint32_t serial(const std::string& zone) {
    return *memory.engine().Serial(zone);
  }
  // The address records at label as "type TTL content", in the order the manager lists them. A
  // zone that can't be read fails the test and gives an empty list.
  std::vector<std::string> at(const std::string& zone, const std::string& label) {
    std::vector<std::string> out;
    auto records = m.ZoneRecords(zone);
    EXPECT_TRUE(records);
    for (const dns::RR& r : records.value_or(std::vector<dns::RR>{})) {
      if (r.Name == label && (r.Type == "A" || r.Type == "AAAA"))
        out.push_back(r.Type + " " + std::to_string(r.TTL) + " " + r.Content);
    }
    return out;
  }
};

TEST(ZoneAdditions, AddToTheLongestZoneOnceUnderItsLock) {
  zoneFixture f;
  auto [zone, label] = zoneAndLabel(f.m.Zones("bob"), "www.shop.bob.example");
  EXPECT_EQ(zone, "shop.bob.example");
  EXPECT_EQ(label, "www");
  auto added = appendZoneIPs(f.m, zone, label, {"192.0.2.10", "2001:db8::10", "192.0.2.10"});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, 2);
  EXPECT_EQ(f.at(zone, "www"),
            (std::vector<std::string>{"A 300 192.0.2.10", "AAAA 300 2001:db8::10"}));
  // Taken after the first addition, so that the comparison below shows that a call with nothing
  // new leaves the serial alone.
  uint32_t serial = f.serial(zone);
  auto again = appendZoneIPs(f.m, zone, label, {"192.0.2.10", "2001:db8::10"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(f.serial(zone), serial);

  // Writers of one zone at the same time lose nothing of each other's.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++) {
    writers.emplace_back([&f, t] {
      for (int i = 0; i < 5; i++) {
        // Thread t writes the last parts t*10 to t*10+4, so 0-4, 10-14, 20-24 and 30-34 never
        // meet. Each call must therefore report exactly 1 added.
        auto one =
            appendZoneIPs(f.m, "bob.example", "@", {"198.51.100." + std::to_string(t * 10 + i)});
        EXPECT_TRUE(one && *one == 1);
      }
    });
  }
  for (auto& w : writers) w.join();
  // 4 threads times 5 addresses; a read-modify-write that overwrote another thread's would leave
  // fewer than 20.
  EXPECT_EQ(f.at("bob.example", "@").size(), 20u);

  // Text that is no address fails the whole call, whereas a blank one is merely passed over.
  auto bad = appendZoneIPs(f.m, "bob.example", "x", {"not-an-address"});
  EXPECT_FALSE(bad);
}

// The same items give nothing until the manifest lists a zone. Then "other.test" falls outside it,
// the "zone" item is no site, and the repeated "bob.example" counts once.
TEST(SourceRules, RemapOffersSitesInTheSourcesZones) {
  backup::Manifest m;
  m.Items = {{.Kind = "site", .Name = "bob.example"},
             {.Kind = "site", .Name = "www.bob.example"},
             {.Kind = "site", .Name = "other.test"},
             {.Kind = "zone", .Name = "bob.example"},
             {.Kind = "site", .Name = "bob.example"}};
  EXPECT_TRUE(remapEligibleSites(m).empty());
  m.Zones = {"bob.example"};
  EXPECT_EQ(remapEligibleSites(m), (std::vector<std::string>{"bob.example", "www.bob.example"}));
}

TEST(SourceRules, CertificateRowsCountWholeDaysLeft) {
  base::TempDir dir("migration-cert");
  std::string cert = dir / "c.pem", key = dir / "k.pem";
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-days 30 -subj /CN=x -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto notAfter = certs::certNotAfter(cert);
  ASSERT_TRUE(notAfter);
  // The offsets start from the expiry read back from the file, so the results do not depend on
  // when openssl ran.
  int64_t end = notAfter->Unix();
  struct Case {
    const char* name;
    int64_t nowOffset;  // seconds from the expiry
    int64_t days;
  } cases[] = {
      {"expired 36 hours ago", 36 * 3600, -1},
      {"expires in 23 hours", -23 * 3600, 0},
      {"expires in 49 hours", -49 * 3600, 2},
  };
  // A positive offset puts now after the expiry. 36 hours past is -1.5 days and gives -1, not -2;
  // 23 hours left gives 0; 49 hours left gives 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MigrateCert row =
        certRow("a.example", "site", "letsencrypt", cert, base::Time::FromUnix(end + c.nowOffset));
    EXPECT_EQ(row.Days, c.days);
    // Only the length is checked, as the date itself changes with the day the test runs.
    EXPECT_EQ(row.Expiry.size(), 10u);
    EXPECT_TRUE(row.LE);
  }
  // A file that isn't there leaves the date and the days at their defaults and is no error. LE
  // follows from the mode alone, as the "webmail" row with no path shows.
  MigrateCert none = certRow("m.example", "mail", "own", dir / "missing.pem");
  EXPECT_EQ(none.Expiry, "");
  EXPECT_EQ(none.Days, 0);
  EXPECT_FALSE(none.LE);
  EXPECT_TRUE(certRow("w.example", "webmail", "le", "").LE);
}

TEST(SourceRules, PrettyNameLosesItsQuotes) {
  base::TempDir dir("migration-osrel");
  EXPECT_EQ(osPrettyName(dir.write("a", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12\"\n")),
            "Debian GNU/Linux 12");
  EXPECT_EQ(osPrettyName(dir.write("b", "ID=debian\n")), "");
  // A missing file reads the same as one without the key.
  EXPECT_EQ(osPrettyName(dir / "missing"), "");
}

}  // namespace
}  // namespace panel::migration
