// DNSSEC: key tags and names against BIND's own tools, DS comparison, and inline signing by a
// real named with key export and adoption.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/dns/bind.h"
#include "internal/dns/bind_testing.h"
#include "internal/dns/dnssec_keys.h"
#include "internal/dns/manager.h"
#include "internal/state/state.h"

namespace panel::dns {
namespace {

using testing::Capture;
using testing::Dig;
using testing::InBindSandbox;
using testing::ReadText;

TEST(DNSKeyTag, MatchesTheTagsBINDGivesItsKeys) {
  system::testing::TempDir dir("dns-test");
  for (const char* alg : {"ECDSAP256SHA256", "RSASHA256", "ED25519"}) {
    SCOPED_TRACE(alg);
    std::string name = Capture("cd " + dir.str() + " && dnssec-keygen -q -a " + alg +
                               " -f KSK example.test 2>/dev/null");
    name = std::string(base::TrimSpace(name));
    ASSERT_FALSE(name.empty());
    std::string data = dnskeyRDATA(dir / (name + ".key"));
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(bindKeyName("example.test", data), name);
    // The key split over several fields is the same key.
    std::string split = data;
    split.insert(split.size() - 10, " ");
    EXPECT_EQ(dnskeyTag(split), dnskeyTag(data));
  }
}

TEST(DNSKeyTag, BadDataHasNoTagAndNoName) {
  for (const char* bad : {"x 3 13 AAAA", "257 3 13 !!!", "257 3 13", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(dnskeyTag(bad), -1);
    EXPECT_EQ(bindKeyName("example.test", bad), "");
  }
}

TEST(DNSKeyExport, DataFromExportLines) {
  EXPECT_EQ(dnskeyRDATAFromExport("example.test IN DNSKEY 257 3 13 abc=\n"), "257 3 13 abc=");
  EXPECT_EQ(dnskeyRDATAFromExport("  257 3 13 abc= "), "257 3 13 abc=");
  EXPECT_EQ(dnskeyRDATAFromExport("257 3 13"), "");
}

TEST(DSEqual, ComparesRecordDataAsMultisets) {
  const std::string bindForm = "example.test. IN DS 4242 13 2 ABCDEF";
  const std::string pdnsForm = "4242 13 2 abcdef";
  const std::string other = "1111 13 2 abcdef";
  EXPECT_TRUE(dsEqual({bindForm}, {pdnsForm}));
  EXPECT_TRUE(dsEqual({bindForm, other}, {other, pdnsForm}));
  EXPECT_FALSE(dsEqual({bindForm, bindForm}, {pdnsForm, other}));
  EXPECT_FALSE(dsEqual({bindForm}, {pdnsForm, other}));
  EXPECT_FALSE(dsEqual({bindForm}, {other}));
}

// Waits until named answers the zone's SOA with a signature.
bool signedSOA(const std::string& zone) {
  for (int i = 0; i < 300; ++i) {
    if (Capture("dig +dnssec +norec +time=2 +tries=1 @127.0.0.1 " + zone + " SOA")
            .find("RRSIG\tSOA") != std::string::npos) {
      return true;
    }
    ::usleep(100000);
  }
  return false;
}

// Inside InBindSandbox: the panel's DNS manager with BIND as its engine, named running.
struct BindPanel {
  system::testing::TempDir root{"dns-test"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.str());
  Manager m{*store};
  system::testing::FakeTools tools;

  BindPanel() {
    Record rec;
    rec.Family = "bind";
    EXPECT_TRUE(state::Save(*store, "dns", "server", rec));
    tools.Add("systemctl", testing::kFakeSystemctl);
    EXPECT_TRUE(m.AddNameserver("ns1.example.test", "127.0.0.1"));
    base::StringWriter log;
    EXPECT_TRUE(m.applyBind(log, std::vector<std::string>{})) << log.str();
  }
};

TEST(BindDNSSEC, SignsInlineAndCarriesItsKeysAcrossARecreation) {
  InBindSandbox([] {
    BindPanel panel;
    Manager& m = panel.m;
    ASSERT_TRUE(m.CreateMasterZone("example.test", "alice"));
    ASSERT_TRUE(m.ApplyRecords("example.test", {{"www", "A", 0, "192.0.2.10"}}));

    ASSERT_TRUE(m.SetZoneDNSSEC("example.test", true));
    EXPECT_TRUE(m.ZoneMeta("example.test")->DNSSEC);
    ASSERT_TRUE(signedSOA("example.test")) << ReadText("/run/named/named.log");

    // The DS the panel reports is the one for the key named serves.
    auto ds = m.ZoneDS("example.test");
    ASSERT_TRUE(ds);
    ASSERT_EQ(ds->size(), 1u);
    std::string served = Capture(
        "dig +norec +noall +answer @127.0.0.1 example.test DNSKEY | dnssec-dsfromkey -2 -f - "
        "example.test");
    EXPECT_TRUE(dsEqual(*ds, {std::string(base::TrimSpace(served))})) << served;

    // Records applied to a signed zone are served signed.
    ASSERT_TRUE(m.ApplyRecords("example.test", {{"www", "A", 0, "192.0.2.11"}}));
    bool resigned = false;
    for (int i = 0; i < 300 && !resigned; ++i, ::usleep(100000)) {
      std::string a = Capture("dig +dnssec +norec @127.0.0.1 www.example.test A");
      resigned =
          a.find("192.0.2.11") != std::string::npos && a.find("RRSIG\tA") != std::string::npos;
    }
    EXPECT_TRUE(resigned);

    bindProvider engine;
    auto keys = engine.ExportDNSSECKeys("example.test");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].Type, "csk");
    EXPECT_EQ(keys[0].Name, bindKeyName("example.test", keys[0].Public));
    EXPECT_NE(keys[0].ISC.find("Private-key-format"), std::string::npos);

    // Keys must be named for the zone they are adopted into.
    auto foreign = keys;
    foreign[0].Name = "K../../etc/x";
    EXPECT_EQ(engine.AdoptDNSSECKeys("example.test", foreign).error().message(),
              "no usable keys to adopt");
    EXPECT_EQ(engine.AdoptDNSSECKeys("other.test", keys).error().message(),
              "no usable keys to adopt");

    // Deleting a signed zone keeps its keys.
    ASSERT_TRUE(m.DeleteZone("example.test"));
    EXPECT_EQ(bindKeyFiles("example.test").size(), 1u);
    ASSERT_EQ(std::system("rm -f /var/lib/bind/keys/Kexample.test.*"), 0);

    // A zone made anew and given the old keys is signed with them: the DS at the registrar
    // stays valid.
    ASSERT_TRUE(m.CreateMasterZone("example.test", "alice"));
    ASSERT_TRUE(engine.AdoptDNSSECKeys("example.test", keys));
    ASSERT_TRUE(signedSOA("example.test")) << ReadText("/run/named/named.log");
    EXPECT_TRUE(dsEqual(*ds, *m.ZoneDS("example.test")));
    std::string again = Capture(
        "dig +norec +noall +answer @127.0.0.1 example.test DNSKEY | dnssec-dsfromkey -2 -f - "
        "example.test");
    EXPECT_TRUE(dsEqual(*ds, {std::string(base::TrimSpace(again))})) << again;
    struct stat st {};
    ASSERT_EQ(::stat((std::string(kBindKeyDir) + "/" + keys[0].Name + ".private").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(m.SetZoneDNSSEC("example.test", false));
    EXPECT_FALSE(m.ZoneMeta("example.test")->DNSSEC);
    EXPECT_EQ(bindKeyFiles("example.test").size(), 1u);
  });
}

// Key sets of several shapes, made by BIND's own key generator as another engine or a backup
// hands them over (a key-signing key called "csk", as an engine that had no zone-signing key
// yet calls it): BIND signs with exactly those keys, plans no rollover, and lists the DS of the
// key-signing key alone; signing switched on once more keeps them.
TEST(BindDNSSEC, AdoptedKeySetsAreTheKeysTheZoneIsSignedWith) {
  struct Key {
    const char* algorithm;
    int bits;  // 0: the algorithm's only size
    bool keySigning;
    const char* role;  // the role the zone's key set gives it, as the export names it
  };
  struct Case {
    const char* name;
    std::vector<Key> keys;
  };
  const Case cases[] = {
      {"a key-signing and a zone-signing key",
       {{"ECDSAP256SHA256", 0, true, "ksk"}, {"ECDSAP256SHA256", 0, false, "zsk"}}},
      {"RSA keys of two sizes",
       {{"RSASHA256", 2048, true, "ksk"}, {"RSASHA256", 1024, false, "zsk"}}},
      {"one combined key", {{"ED25519", 0, true, "csk"}}},
  };
  InBindSandbox([&] {
    BindPanel panel;
    system::testing::TempDir keygen("dns-test");
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string zone = "adopt" + std::to_string(n++) + ".test";
      std::vector<DNSSECKey> keys;
      std::set<int> tags;
      std::map<std::string, std::string> roles;
      std::string kskFile;
      for (const Key& k : c.keys) {
        std::string name(base::TrimSpace(
            Capture("cd " + keygen.str() + " && dnssec-keygen -q -a " + k.algorithm +
                    (k.bits ? " -b " + std::to_string(k.bits) : "") +
                    (k.keySigning ? " -f KSK" : "") + " " + zone + " 2>/dev/null")));
        ASSERT_FALSE(name.empty());
        std::string data = dnskeyRDATA(keygen / (name + ".key"));
        keys.push_back({.ISC = ReadText(keygen / (name + ".private")),
                        .Type = k.keySigning ? "csk" : "zsk",
                        .Public = data,
                        .Name = name});
        tags.insert(dnskeyTag(data));
        roles[name] = k.role;
        if (k.keySigning) kskFile = keygen / (name + ".key");
      }
      std::string wantDS(base::TrimSpace(Capture("dnssec-dsfromkey -2 " + kskFile)));
      ASSERT_TRUE(panel.m.CreateMasterZone(zone, "alice"));
      ASSERT_TRUE(panel.m.ApplyRecords(zone, {{"www", "A", 0, "192.0.2.10"}}));
      bindProvider engine;
      ASSERT_TRUE(engine.AdoptDNSSECKeys(zone, keys)) << ReadText("/run/named/named.log");
      ASSERT_TRUE(signedSOA(zone)) << ReadText("/run/named/named.log");

      for (const char* round : {"adopted", "signing switched on again"}) {
        SCOPED_TRACE(round);
        testing::KeyManagerView v = testing::KeyManagerStatus(zone);
        EXPECT_EQ(v.tags, tags) << v.text;
        EXPECT_FALSE(v.rolling) << v.text;
        EXPECT_EQ(testing::ServedKeyTags(zone), tags);
        auto ds = panel.m.ZoneDS(zone);
        ASSERT_TRUE(ds);
        EXPECT_EQ(*ds, std::vector<std::string>{wantDS});
        std::map<std::string, std::string> exported;
        for (const DNSSECKey& k : engine.ExportDNSSECKeys(zone)) exported[k.Name] = k.Type;
        EXPECT_EQ(exported, roles);
        ASSERT_TRUE(panel.m.SetZoneDNSSEC(zone, true));
        ASSERT_TRUE(signedSOA(zone));
      }
    }
  });
}

}  // namespace
}  // namespace panel::dns
