// Zone files and backup archives against the in-memory engine, checked with the real
// named-checkzone and tar.

#include "internal/dns/backup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "internal/base/temp_dir_testing.h"
#include "internal/dns/manager.h"
#include "internal/dns/memory_engine_testing.h"
#include "internal/state/state.h"

namespace panel::dns {
namespace {

// Standard error is merged into the returned text and the exit status is dropped, so callers judge
// a command by its words. The result is empty when the pipe cannot be opened. The command goes
// through a shell, so a path joined into it must need no quoting.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Member order matters: the store lives in the temporary directory, and the manager refers to the
// store, the map, the mutex and the counter, so it is declared last, built last and destroyed
// first.
struct Fixture {
  base::TempDir root{"dns-backup-test"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.path());
  std::map<std::string, std::string> zones;
  std::mutex mu;
  int calls = 0;
  // Each engine the factory makes works on the fixture's one map, so zone text outlives a single
  // engine and a test can change it behind the manager's back.
  Manager m{
      *store, [this](const Record&, const Config&) -> base::Result<std::unique_ptr<Provider>> {
        return std::unique_ptr<Provider>(std::make_unique<testing::MemoryEngine>(zones, mu, calls));
      }};

  // One nameserver lies inside example.test and the other outside it; the glue checks of the
  // export test depend on that difference.
  Fixture() {
    Record rec;
    rec.Family = "bind";
    EXPECT_TRUE(state::Save(*store, "dns", "server", rec));
    EXPECT_TRUE(m.AddNameserver("ns1.example.test", "192.0.2.1"));
    EXPECT_TRUE(m.AddNameserver("ns2.panel.test", "192.0.2.2"));
  }
  // The stream is a temporary that closes at the end of its statement, so the bytes are on file
  // before an outside program gets the path. Binary mode keeps archive bytes unchanged.
  std::string file(const std::string& name, const std::string& data) {
    std::string path = root.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  // Only unlocked records are listed, as "name ttl type content". A zone that cannot be read gives
  // an empty list, the same as a zone with no editable records.
  std::vector<std::string> rows(const std::string& zone) {
    std::vector<std::string> out;
    for (const auto& r : m.ZoneRecords(zone).value_or(std::vector<RR>{}))
      if (!r.Locked)
        out.push_back(r.Name + " " + std::to_string(r.TTL) + " " + r.Type + " " + r.Content);
    return out;
  }
};

TEST(ZoneFile, ExportIsAZoneNamedAcceptsAndImportReadsItBack) {
  Fixture f;
  ASSERT_TRUE(f.m.CreateMasterZone("example.test", "alice"));
  ASSERT_TRUE(f.m.ApplyRecords(
      "example.test", {{.Name = "www", .Type = "A", .TTL = 600, .Content = "192.0.2.80"},
                       {.Name = "@", .Type = "MX", .TTL = 600, .Content = "10 mail.example.test."},
                       {.Name = "mail", .Type = "A", .TTL = 600, .Content = "192.0.2.25"}}));
  // Signatures the engine holds never leave it.
  f.zones["example.test"] +=
      "www 600 IN RRSIG A 13 3 600 20270101000000 20261201000000 1 example.test. AAAA\n";

  // The name is given in mixed case with a trailing dot, yet the $ORIGIN line must hold the
  // canonical form.
  auto text = f.m.ExportZone("Example.Test.");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_TRUE(text->starts_with("$ORIGIN example.test.\n$TTL ")) << *text;
  EXPECT_EQ(text->find("RRSIG"), std::string::npos);
  EXPECT_NE(text->find("www\t600\tIN\tA\t192.0.2.80\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("192.0.2.1"), std::string::npos);    // glue of the nameserver inside
  EXPECT_EQ(text->find("192.0.2.2\n"), std::string::npos);  // none for the one outside
  std::string path = f.file("example.zone", *text);
  std::string check = run("named-checkzone example.test " + path);
  EXPECT_NE(check.find("OK"), std::string::npos) << check << *text;

  // Back in: the editable records are those of the file; the head is skipped, a delegation
  // below the apex stays, a record without TTL gets 3600.
  std::string edited = *text + "sub\t3600\tIN\tNS\tns.elsewhere.test.\nftp IN A 192.0.2.21\n";
  auto n = f.m.ImportZone("example.test", edited);
  ASSERT_TRUE(n) << n.error().message();
  std::vector<std::string> rows = f.rows("example.test");
  EXPECT_NE(std::find(rows.begin(), rows.end(), "sub 3600 NS ns.elsewhere.test."), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "ftp 3600 A 192.0.2.21"), rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "www 600 A 192.0.2.80"), rows.end());
  // Five counts www, the MX, mail, sub and ftp; a higher count is accepted.
  EXPECT_GE(*n, 5) << ::testing::PrintToString(rows);

  struct Case {
    const char* zone;
    std::string text;
    std::string err;
  };
  ASSERT_TRUE(f.m.CreateSlaveZone("sec.test", "", {"192.0.2.50"}));
  const Case cases[] = {
      {"nosuch.test", "www IN A 192.0.2.1\n", "zone nosuch.test is not managed by the panel"},
      {"sec.test", "www IN A 192.0.2.1\n", "only master zones can be restored"},
      {"example.test", "; nothing\n@ IN NS ns1.example.test.\n",
       "no importable records found — is this a BIND zone file?"},
      // A name of another zone would otherwise land below this one (www.bob.test.example.test).
      {"example.test", "www IN A 192.0.2.1\n\n; bob's\nwww.bob.test. IN A 192.0.2.9\n",
       "line 4: www.bob.test. is not inside the zone example.test"},
      {"example.test", "$ORIGIN bob.test.\nftp IN (\n A 192.0.2.9 )\n",
       "line 2: ftp.bob.test. is not inside the zone example.test"},
      {"example.test", "example.test. IN A 192.0.2.1\nxexample.test. IN A 192.0.2.1\n",
       "line 2: xexample.test. is not inside the zone example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    auto r = f.m.ImportZone(c.zone, c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  // A record the validation refuses leaves the zone as it was.
  EXPECT_FALSE(f.m.ImportZone("example.test", "www IN A 300.1.2.3\n"));
  // The snapshot dates from before the table of refused imports, so this also proves that none of
  // those changed the zone.
  EXPECT_EQ(f.rows("example.test"), rows);
}

TEST(BackupArchive, HoldsEveryZoneAndRestoresThemForTheirOwners) {
  Fixture f;
  ASSERT_TRUE(f.m.CreateMasterZone("alice.test", "alice"));
  ASSERT_TRUE(
      f.m.ApplyRecords("alice.test", {{.Name = "www", .Type = "A", .Content = "192.0.2.80"}}));
  ASSERT_TRUE(f.m.CreateMasterZone("bob.test", "bob"));
  ASSERT_TRUE(f.m.CreateSlaveZone("sec.test", "", {"192.0.2.50", "192.0.2.51"}));
  // An unknown zone does not fail the backup; it is left out. The secondary zone gets a manifest
  // entry but no zone file.
  auto archive = f.m.BackupArchive({"alice.test", "nosuch.test", "sec.test", "bob.test"}, true);
  ASSERT_TRUE(archive) << archive.error().message();
  std::string listing = run("tar -tvzf " + f.file("dns.tar.gz", *archive));
  EXPECT_NE(listing.find("-rw------- 0/0"), std::string::npos) << listing;
  size_t a = listing.find("zones/alice.test.zone"), b = listing.find("zones/bob.test.zone"),
         man = listing.find("manifest.json");
  // A missing name gives npos, the largest size_t, so the chain fails by itself if either zone is
  // absent. A missing manifest would still satisfy b < man, hence the separate test.
  EXPECT_TRUE(a < b && b < man && man != std::string::npos) << listing;
  EXPECT_EQ(listing.find("sec.test"), std::string::npos);

  auto info = f.m.InspectArchive(*archive);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->HasConfig);
  ASSERT_EQ(info->Zones.size(), 3u);
  // The manifest keeps the order of the request: with nosuch.test dropped, sec.test moves to index
  // 1.
  EXPECT_EQ(info->Zones[1].Name, "sec.test");
  EXPECT_EQ(info->Zones[1].Masters, (std::vector<std::string>{"192.0.2.50", "192.0.2.51"}));

  // Everything gone, then back from the archive.
  for (const char* z : {"alice.test", "bob.test", "sec.test"}) ASSERT_TRUE(f.m.DeleteZone(z));
  auto res = f.m.RestoreArchive(*archive, {});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Restored, (std::vector<std::string>{"alice.test", "sec.test", "bob.test"}));
  EXPECT_TRUE(res->Failed.empty());
  EXPECT_EQ(f.m.ZoneMeta("alice.test")->Owner, "alice");
  EXPECT_EQ(f.m.ZoneMeta("sec.test")->Type, "slave");
  // The record was applied without a TTL and returns with 300, not the 3600 that ImportZone gives
  // a line without one.
  EXPECT_EQ(f.rows("alice.test"), (std::vector<std::string>{"www 300 A 192.0.2.80"}));

  // An account's restore: another account's zone is refused and untouched, the account's own
  // restored, a secondary zone of the manifest comes back as the account's master zone only.
  ASSERT_TRUE(f.m.DeleteZone("sec.test"));
  // This record is newer than the archive, so a restore that touched bob.test would lose it.
  ASSERT_TRUE(
      f.m.ApplyRecords("bob.test", {{.Name = "keep", .Type = "A", .Content = "192.0.2.9"}}));
  std::vector<std::string> guarded;
  res = f.m.RestoreArchive(*archive, {.ForceOwner = "alice", .Guard = [&](const ZoneBackup& z) {
                                        guarded.push_back(z.Name);
                                        return base::Result<void>{};
                                      }});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Restored, (std::vector<std::string>{"alice.test", "sec.test"}));
  EXPECT_EQ(res->Failed, (std::vector<std::string>{"bob.test (belongs to another account)"}));
  // The guard is asked only about sec.test, the one zone deleted beforehand. alice.test still
  // exists and belongs to the account, and bob.test is refused for its owner without a call.
  EXPECT_EQ(guarded, (std::vector<std::string>{"sec.test"}));
  EXPECT_EQ(f.m.ZoneMeta("sec.test")->Type, "master");
  EXPECT_EQ(f.m.ZoneMeta("sec.test")->Owner, "alice");
  EXPECT_EQ(f.rows("bob.test"), (std::vector<std::string>{"keep 300 A 192.0.2.9"}));

  // A guard's refusal names the zone; a selection that names nothing restores nothing.
  ASSERT_TRUE(f.m.DeleteZone("sec.test"));
  res = f.m.RestoreArchive(*archive, {.Guard = [](const ZoneBackup&) -> base::Result<void> {
    return base::Err("not yours");
  }});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Failed, (std::vector<std::string>{"sec.test: not yours"}));
  // Zones outside the selection are passed over silently: they count neither as restored nor as
  // failed.
  res = f.m.RestoreArchive(*archive, {.Only = std::set<std::string>{"other.test"}});
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Restored.empty());
  EXPECT_TRUE(res->Failed.empty());
}

TEST(BackupArchive, ReadingIsBounded) {
  // Entries are written in the order given and under any name, so the cases can build archives
  // that BackupArchive would not produce.
  auto archiveOf = [](const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string tar;
    for (const auto& [name, data] : entries) writeTar(tar, name, data);
    endTar(tar);
    return gzipBytes(tar);
  };
  const std::string manifest = R"({"created":"2026-01-01T00:00:00Z","zones":null})";
  struct Case {
    const char* name;
    std::string archive;
    std::string err;  // empty: read
  };
  std::vector<std::pair<std::string, std::string>> many;
  // The inclusive bound makes 10,001 entries, one too many. They are empty, so the size limit
  // cannot be what refuses them.
  for (size_t i = 0; i <= kArchiveEntriesMax; ++i) many.emplace_back("x" + std::to_string(i), "");
  std::vector<std::pair<std::string, std::string>> big;
  // Five entries of exactly 16 MiB make 80 MiB: none is cut, and the fifth passes the 64 MiB
  // total. There is no manifest here, so the limit must be reported ahead of its absence.
  for (int i = 0; i < 5; ++i)
    big.emplace_back("zones/z" + std::to_string(i) + ".test.zone", std::string(16 << 20, ';'));
  const Case cases[] = {
      {"not gzip", "plain text", "not a valid backup archive (gzip)"},
      {"no manifest", archiveOf({{"zones/a.test.zone", ""}}),
       "archive has no manifest.json — not a DNS backup"},
      {"a broken manifest", archiveOf({{"manifest.json", "{"}}), "bad manifest: "},
      {"too many entries", archiveOf(many), "reading archive: more than 10000 entries"},
      {"too much in all", archiveOf(big), "reading archive: more than 64 MiB of content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readArchive(c.archive);
    ASSERT_FALSE(r);
    // Only the start is compared, because the parser's own words follow "bad manifest: ".
    EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
  }
  // One entry is cut at 16 MiB; zone names are matched in canonical form.
  auto r = readArchive(archiveOf({{"zones/ Big.Test. .zone", std::string((16 << 20) + 100, ';')},
                                  {"manifest.json", manifest}}));
  ASSERT_TRUE(r) << r.error().message();
  // The key is checked first because operator[] below would insert an empty entry for a missing
  // name. The zone precedes the manifest in this archive, so reading must not rely on the manifest
  // coming first.
  ASSERT_EQ(r->Zones.count("big.test"), 1u);
  // Of 16,777,316 bytes the last 100 are dropped and the archive is still accepted; only the
  // totals lead to a refusal.
  EXPECT_EQ(r->Zones["big.test"].size(), kArchiveEntryMax);
}

}  // namespace
}  // namespace panel::dns
