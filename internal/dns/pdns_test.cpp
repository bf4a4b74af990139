// The PowerDNS engine: the rrsets the panel sends, the address lists and URLs it accepts, and
// the driver against a real pdns_server (SQLite backend) in a sandbox.

#include "internal/dns/pdns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/dns/dnssec_keys.h"
#include "internal/dns/manager.h"
#include "internal/dns/pdns_testing.h"
#include "internal/dns/powerdns.h"
#include "internal/state/state.h"

namespace panel::dns {
namespace {

using testing::Dig;
using testing::kRemoteKey;
using testing::kRemoteURL;
using testing::ReadText;

TEST(SanitizeIPList, KeepsAddressesAndOnlyTheFormsEachListTakes) {
  struct Case {
    std::string in;
    bool cidr, keepPort;
    std::string want;
  } cases[] = {
      {"192.0.2.1; 198.51.100.0/24 bogus 2001:db8::1", true, false,
       "192.0.2.1, 198.51.100.0/24, 2001:db8::1"},
      {"192.0.2.1; 198.51.100.0/24 bogus 2001:db8::1", false, false, "192.0.2.1, 2001:db8::1"},
      // also-notify of PowerDNS takes a port; the other lists would be refused by the server.
      {"192.0.2.1:5300,[2001:db8::2]:53", false, true, "192.0.2.1:5300, [2001:db8::2]:53"},
      {"192.0.2.1:5300,[2001:db8::2]:53 192.0.2.9", true, false, "192.0.2.9"},
      {"10.0.0.0/33 10.0.0.0/8\n\t10.0.0.1,,", true, false, "10.0.0.0/8, 10.0.0.1"},
      {"192.0.2.1\nallow-axfr-ips=0.0.0.0/0", true, false, "192.0.2.1"},
      {"192.0.2.1:99999 192.0.2.2:x", false, true, ""},
      {"", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitizeIPList(c.in, c.cidr, c.keepPort), c.want);
  }
}

TEST(NormalizeAPIURL, PutsHTTPSInFrontOfABareAddress) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  pdns.example.test:8081 ", "https://pdns.example.test:8081"},
      {"https://pdns.example.test/", "https://pdns.example.test/"},
      {"http://192.0.2.5:8081", "http://192.0.2.5:8081"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeAPIURL(c.in), c.want);
  }
}

TEST(BuildDesiredRRsets, GroupsRecordsBySetWithThePanelsOwnFirst) {
  ZoneDefaults d = ZoneDefaults{}.WithBuiltins();
  std::vector<Nameserver> ns = {{"NS1.Example.Test.", "192.0.2.53"},
                                {"ns2.example.test", "2001:db8::53"},
                                {"ns.other.test", "198.51.100.1"}};
  std::vector<RR> recs = {
      {"www", "A", 600, "192.0.2.10"},    {"WWW.", "a", 300, "192.0.2.11"},
      {"www", "A", 0, "192.0.2.10"},      {"@", "mx", 0, "10 mail.example.test."},
      {"", "TXT", -5, "\"v=spf1 -all\""}, {"ns1", "A", 0, "192.0.2.99"}};
  auto sets = buildDesiredRRsets("Example.Test.", ns, recs, 2026010101, d);
  struct Case {
    std::string key;
    int64_t ttl;
    std::vector<std::string> contents;
  } cases[] = {
      {"example.test.|NS",
       d.DefaultTTL,
       {"ns1.example.test.", "ns2.example.test.", "ns.other.test."}},
      {"ns1.example.test.|A", d.DefaultTTL, {"192.0.2.53", "192.0.2.99"}},
      {"ns2.example.test.|AAAA", d.DefaultTTL, {"2001:db8::53"}},
      {"www.example.test.|A", 600, {"192.0.2.10", "192.0.2.11"}},
      {"example.test.|MX", d.DefaultTTL, {"10 mail.example.test."}},
      {"example.test.|TXT", d.DefaultTTL, {"\"v=spf1 -all\""}},
  };
  EXPECT_EQ(sets.size(), std::size(cases) + 1);  // and the SOA
  ASSERT_TRUE(sets.count("example.test.|SOA"));
  EXPECT_NE(sets["example.test.|SOA"].records->at(0).content.find("2026010101"), std::string::npos);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(sets.count(c.key));
    const auto& s = sets[c.key];
    EXPECT_EQ(s.changetype, "REPLACE");
    EXPECT_EQ(s.ttl, c.ttl);
    std::vector<std::string> got;
    for (const auto& r : *s.records) got.push_back(r.content);
    EXPECT_EQ(got, c.contents);
  }
  EXPECT_FALSE(sets.count("ns.other.test.|A"));  // no glue outside the zone
  EXPECT_EQ(recordFQDN("@", "x.test"), "x.test.");
  EXPECT_EQ(recordFQDN("Mail.", "X.Test."), "mail.x.test.");
  EXPECT_EQ(pdnsZonePath("X.Test."), "/api/v1/servers/localhost/zones/x.test.");
}

TEST(PDNSFiles, RenderTheSettingsAndReadTheSecretsBack) {
  std::string conf = renderPDNSConf({"127.0.0.1", "192.0.2.1", "192.0.2.2"}, "dbpw", "apikey");
  EXPECT_TRUE(conf.starts_with("# Managed by Brelvane Panel"));
  EXPECT_NE(conf.find("\nlaunch=gmysql\n"), std::string::npos);
  EXPECT_TRUE(conf.ends_with("\nlocal-address=127.0.0.1, 192.0.2.1, 192.0.2.2\n"));

  EXPECT_EQ(renderPDNSTuning(PDNSSettings{}),
            "# Managed by Brelvane Panel — safe tuning. Do not edit by hand.\nloglevel=0\n");
  PDNSSettings s;
  s.DefaultTTL = 3600;
  s.HideVersion = true;
  s.LogQueries = true;
  s.LogLevel = 4;
  s.AllowAXFRIPs = "192.0.2.0/24\nlaunch=bind";  // a stored value is cleaned once more
  EXPECT_EQ(renderPDNSTuning(s),
            "# Managed by Brelvane Panel — safe tuning. Do not edit by hand.\n"
            "default-ttl=3600\nversion-string=anonymous\nallow-axfr-ips=192.0.2.0/24\n"
            "loglevel=4\nlog-dns-queries=yes\n");

  system::testing::TempDir dir("pdns-test");
  std::string path = dir.str() + "/panel.conf";
  system::testing::WriteFile(path, "gmysql-password= one \napi-key=first\napi-key=second\n");
  EXPECT_EQ(readPDNSSecrets(path), std::make_pair(std::string("one"), std::string("second")));
  EXPECT_EQ(readPDNSSecrets(dir.str() + "/missing"), std::make_pair(std::string(), std::string()));
}

struct RemotePanel {
  system::testing::TempDir root{"pdns-test"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.str());
  Manager m{*store};

  RemotePanel() {
    EXPECT_TRUE(
        state::Save(*store, "dns", "server", Record{"powerdns", "remote", "", base::Time::Now()}));
    EXPECT_TRUE(m.SetPowerDNS(kRemoteURL, kRemoteKey));
    EXPECT_TRUE(m.AddNameserver("ns1.example.test", "127.0.0.2"));
    EXPECT_TRUE(m.AddNameserver("ns2.other.test", "192.0.2.53"));
  }
};

TEST(PowerDNSEngine, ServesTheZonesTheManagerWritesThroughTheAPI) {
  system::testing::InSandbox(
      [] {
        ASSERT_TRUE(testing::StartRemotePDNS()) << ReadText("/run/remote-pdns/log");
        struct PingCase {
          std::string url, key, want;
        } pings[] = {
            {std::string(kRemoteURL) + "//", kRemoteKey, ""},
            {kRemoteURL, "wrong", "API rejected the token (401) — check the API key"},
            {"", kRemoteKey, "no API URL configured"},
            {"http://127.0.0.3:1", kRemoteKey, "cannot reach http://127.0.0.3:1: "},
        };
        for (const auto& c : pings) {
          SCOPED_TRACE(c.url + " " + c.key);
          auto r = pdnsClient(c.url, c.key).Ping();
          if (c.want.empty()) {
            EXPECT_TRUE(r) << r.error().message();
          } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
          }
        }

        RemotePanel p;
        ASSERT_TRUE(p.m.CreateMasterZone("Example.Test.", "alice"));
        EXPECT_EQ(Dig("ns1.example.test", "A", "127.0.0.2"), "127.0.0.2\n");

        // A set added outside the panel goes at the next apply; so does a set the panel no
        // longer wants.
        pdnsProvider engine(p.m.Config().PowerDNS);
        nlohmann::json extra = {
            {"rrsets",
             {{{"name", "foreign.example.test."},
               {"type", "TXT"},
               {"ttl", 60},
               {"changetype", "REPLACE"},
               {"records", {{{"content", "\"added by hand\""}, {"disabled", false}}}}}}}};
        auto put = pdnsClient(p.m.Config().PowerDNS)
                       .Do("PATCH", pdnsZonePath("example.test"), extra.dump());
        ASSERT_TRUE(put && put->status == 204) << (put ? put->body : put.error().message());
        ASSERT_TRUE(p.m.ApplyRecords("example.test", {{"old", "A", 0, "192.0.2.1"}}));

        std::vector<RR> rows;
        for (int i = 0; i < 1000; ++i) {
          rows.push_back({"h" + std::to_string(i), "A", 300, "192.0.2." + std::to_string(i % 250)});
        }
        rows.push_back({"@", "MX", 0, "10 mail.example.test"});
        rows.push_back({"txt", "TXT", 0, "v=spf1 -all"});
        ASSERT_TRUE(p.m.ApplyRecords("example.test", rows));
        std::string last;
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             last != "192.0.2.249\n" && std::chrono::steady_clock::now() < until;) {
          last = Dig("h999.example.test", "A", "127.0.0.2");
        }
        EXPECT_EQ(last, "192.0.2.249\n");
        EXPECT_EQ(Dig("old.example.test", "A", "127.0.0.2"), "");
        EXPECT_EQ(Dig("foreign.example.test", "TXT", "127.0.0.2"), "");
        EXPECT_EQ(Dig("txt.example.test", "TXT", "127.0.0.2"), "\"v=spf1 -all\"\n");

        auto recs = engine.Records("EXAMPLE.test.");
        ASSERT_TRUE(recs);
        int locked = 0;
        for (const auto& r : *recs) {
          if (r.Locked) {
            ++locked;
            EXPECT_EQ(r.Name, "@");
            EXPECT_TRUE(r.Type == "SOA" || r.Type == "NS") << r.Type;
          }
        }
        EXPECT_EQ(locked, 3);                           // SOA and the two NS
        EXPECT_EQ(recs->size(), 1000u + 2u + 3u + 1u);  // records, SOA+2 NS, ns1 glue

        // Signing on twice keeps the one key (and so the DS at the registrar).
        ASSERT_TRUE(p.m.SetZoneDNSSEC("example.test", true));
        auto ds = engine.DSRecords("example.test");
        ASSERT_TRUE(ds);
        ASSERT_EQ(ds->size(), 1u);
        EXPECT_EQ(base::Fields((*ds)[0]).at(2), "2");
        ASSERT_TRUE(p.m.SetZoneDNSSEC("example.test", true));
        EXPECT_EQ(*engine.DSRecords("example.test"), *ds);
        EXPECT_NE(Dig("example.test", "DNSKEY", "127.0.0.2"), "");

        // The keys travel: a zone made anew and given them publishes the same DS.
        auto keys = engine.ExportDNSSECKeys("example.test");
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0].Type, "csk");
        EXPECT_NE(keys[0].ISC.find("Private-key-format"), std::string::npos);
        EXPECT_EQ(keys[0].Name, bindKeyName("example.test", keys[0].Public));
        ASSERT_TRUE(engine.DeleteZone("example.test"));
        auto ns = p.m.effectiveNS("example.test");
        ASSERT_TRUE(engine.CreateMasterZone("example.test", ns, 1, p.m.Defaults()));
        ASSERT_TRUE(engine.AdoptDNSSECKeys("example.test", keys));
        EXPECT_TRUE(dsEqual(*ds, *engine.DSRecords("example.test")));

        ASSERT_TRUE(engine.SetDNSSEC("example.test", false));
        EXPECT_TRUE(engine.cryptokeys("example.test")->empty());
        EXPECT_TRUE(engine.DSRecords("example.test")->empty());

        // Errors carry the API's status and text.
        auto again = engine.CreateSlaveZone("example.test", {"192.0.2.7"});
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().message().starts_with("PowerDNS API HTTP 409: "))
            << again.error().message();
        auto gone = engine.Records("nothere.test");
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error().message(), "PowerDNS API HTTP 404");

        ASSERT_TRUE(p.m.CreateSlaveZone("slave.test", "", {"192.0.2.7"}));
        auto raw = pdnsClient(p.m.Config().PowerDNS).Do("GET", pdnsZonePath("slave.test"));
        ASSERT_TRUE(raw && raw->status == 200);
        auto j = base::ParseJSONText(raw->body);
        EXPECT_EQ(j["kind"], "Slave");
        EXPECT_EQ(j["masters"], nlohmann::json::array({"192.0.2.7"}));
      },
      /*net=*/true);
}

// A create whose answer never came may still have made the zone in PowerDNS: the panel, which
// keeps no record of it, takes in a zone that holds only what its create writes, and names the
// remedy for one that holds more; once that one is gone from PowerDNS, the create goes through.
TEST(PowerDNSEngine, AZoneTheCreateLeftBehindIsTakenInOrNamedWithItsRemedy) {
  system::testing::InSandbox(
      [] {
        ASSERT_TRUE(testing::StartRemotePDNS()) << ReadText("/run/remote-pdns/log");
        RemotePanel p;
        pdnsProvider engine(p.m.Config().PowerDNS);
        for (const char* zone : {"orphan.example.test", "theirs.test"}) {
          ASSERT_TRUE(engine.CreateMasterZone(zone, p.m.effectiveNS(zone), 7, p.m.Defaults()));
        }
        nlohmann::json extra = {
            {"rrsets",
             {{{"name", "www.theirs.test."},
               {"type", "A"},
               {"ttl", 60},
               {"changetype", "REPLACE"},
               {"records", {{{"content", "198.51.100.7"}, {"disabled", false}}}}}}}};
        auto put = pdnsClient(p.m.Config().PowerDNS)
                       .Do("PATCH", pdnsZonePath("theirs.test"), extra.dump());
        ASSERT_TRUE(put && put->status == 204) << (put ? put->body : put.error().message());

        ASSERT_TRUE(p.m.CreateMasterZone("orphan.example.test", "alice"));
        EXPECT_EQ(p.m.ZoneMeta("orphan.example.test")->Owner, "alice");
        ASSERT_TRUE(p.m.ApplyRecords("orphan.example.test", {{"www", "A", 0, "192.0.2.1"}}));
        EXPECT_EQ(Dig("www.orphan.example.test", "A", "127.0.0.2"), "192.0.2.1\n");

        auto refused = p.m.CreateMasterZone("theirs.test", "alice");
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message().starts_with("PowerDNS API HTTP 409: "))
            << refused.error().message();
        EXPECT_NE(refused.error().message().find(
                      "zone theirs.test is already in PowerDNS, with records the panel did not "
                      "write: delete it there (pdnsutil delete-zone theirs.test)"),
                  std::string::npos)
            << refused.error().message();
        EXPECT_FALSE(p.m.ZoneMeta("theirs.test"));
        EXPECT_EQ(Dig("www.theirs.test", "A", "127.0.0.2"), "198.51.100.7\n");

        ASSERT_TRUE(engine.DeleteZone("theirs.test"));
        ASSERT_TRUE(p.m.CreateMasterZone("theirs.test", "alice"));
        EXPECT_EQ(Dig("www.theirs.test", "A", "127.0.0.2"), "");
        EXPECT_EQ(p.m.ZoneMeta("theirs.test")->Owner, "alice");
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::dns
