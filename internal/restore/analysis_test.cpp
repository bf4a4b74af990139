/*
 * Tests the restore analysis from its version helpers up to the gate that refuses a restore. The
 * helper and report tests are plain tables of input and expected result. The analysis tests build
 * a Live fixture, set the service hooks, plans and configuration they need, take an Engine from it
 * and hand that a manifest built in memory. Tests of cut archives and of the gate write real
 * archive files into a temporary directory instead. Findings are compared as whole ordered lists
 * and messages mostly word for word, so rewording or reordering a finding means changing the
 * expectations here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/restore/restore.h"
#include "internal/restore/restore_testing.h"

namespace panel::restore {
namespace {

using testing::ArchiveBuilder;
using testing::Live;
using testing::TempDir;

// The rows cover a shorter version against a longer one, numeric against textual order, a suffix
// after the digits, and equality, which must be false. "x" has no digits and reads as 0, hence
// less than 1.
TEST(Versions, VerLess) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"8.0", "8.0.36", true},
      {"10.11", "10.6", false},
      {"11", "10.11", false},
      {"10.6", "10.11", true},
      {"10.11.6-MariaDB", "10.11.7", true},
      {"15", "15", false},
      {"x", "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(verLess(c.a, c.b), c.less);
  }
  // Reading stops at the first character of a part that is not a digit, so "6-MariaDB" counts as
  // 6.
  EXPECT_EQ(verParts("10.11.6-MariaDB"), (std::vector<int64_t>{10, 11, 6}));
}

// Runs of spaces count as one separator, words past the second are dropped, and blank text gives
// two empty strings rather than an error.
TEST(Versions, SplitEngine) {
  struct Case {
    const char* text;
    std::pair<std::string, std::string> want;
  } cases[] = {
      {"  MariaDB   10.11.6 extra", {"MariaDB", "10.11.6"}},
      {"MySQL", {"MySQL", ""}},
      {"   ", {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(splitEngine(c.text), c.want);
  }
}

// An item's own mode, keyed by kind and name as in "site:a.example", wins over the general mode.
// Whichever applies is then normalised, and a mode it does not know becomes "replace"; the last
// row shows that this holds for item modes too, without falling back to the general "skip".
TEST(Options, CleanFor) {
  RestoreOptions o;
  struct Case {
    const char* name;
    std::string mode;
    std::map<std::string, std::string> items;
    std::string want;
  } cases[] = {
      {"no item modes", "merge", {}, "merge"},
      {"empty is replace", "", {}, "replace"},
      {"misspelt is replace", "skp", {}, "replace"},
      {"item key wins", "skip", {{"site:a.example", "merge"}}, "merge"},
      {"other item keys do not", "skip", {{"site:b.example", "merge"}}, "skip"},
      {"item mode normalised", "skip", {{"site:a.example", "nonsense"}}, "replace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // o is shared by all the rows, so both fields are set each time and nothing carries over.
    o.CleanMode = c.mode;
    o.ItemClean = c.items;
    EXPECT_EQ(o.cleanFor("site", "a.example"), c.want);
  }
}

// Title and detail are fillers, as the report's verdicts read only level and key.
compatFinding block(std::string key) { return {"block", std::move(key), "t", "d"}; }

// The "disk" row pairs a block a migration can live with and one it cannot, to show that a single
// one of the latter decides. The conflict row leaves Compat empty, so its verdicts come from
// DomainConflicts alone.
TEST(Report, BlockedAndMigrateFeasible) {
  struct Case {
    const char* name;
    std::vector<compatFinding> compat;
    bool conflict;
    bool blocked, feasible;
  } cases[] = {
      {"nothing", {}, false, false, true},
      {"warnings only", {{"warn", "", "t", "d"}, {"info", "", "t", "d"}}, false, false, true},
      {"database blocks", {block("dbengine"), block("pg")}, false, true, true},
      {"disk", {block("dbengine"), block("disk")}, false, true, false},
      {"plan", {block("plan")}, false, true, false},
      {"a conflict", {}, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestoreReport r;
    r.Compat = c.compat;
    if (c.conflict) r.DomainConflicts.push_back({"a.example", "site", "carol"});
    EXPECT_EQ(r.Blocked(), c.blocked);
    EXPECT_EQ(r.migrateFeasible(), c.feasible);
  }
}

// Joins level, key and title with single spaces, so a finding with an empty key shows two spaces
// in a row, as in "warn  No DNS engine".
std::vector<std::string> titles(const RestoreReport& r) {
  std::vector<std::string> out;
  for (const compatFinding& f : r.Compat) out.push_back(f.level + " " + f.key + " " + f.title);
  return out;
}

TEST(Analysis, RefusesNewerSchemasAndSystemArchives) {
  Live live;
  Engine e = live.engine();
  backup::Manifest m;
  m.Account = "alice";
  m.Schema = 2;
  auto r = e.analyzeManifest(m, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "archive is from a newer panel (schema 2 > 1) — upgrade first");
  for (int64_t schema : {0, 1}) {
    m.Schema = schema;
    EXPECT_TRUE(e.analyzeManifest(m, "")) << schema;
  }
  // The loop left the schema at 1, which is accepted, so this refusal can only come from the kind.
  m.Kind = "system";
  r = e.analyzeManifest(m, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "this is a system backup (server configuration), not an account backup — restore it "
            "from the System backup tab");
  // Only "system" is turned away; a kind the analysis does not know passes as an account backup.
  m.Kind = "full";
  EXPECT_TRUE(e.analyzeManifest(m, ""));
}

// An archive cut short reads whole up to its manifest, which leads it: the analysis tells it
// from the gzip trailer and the file's size before a restore is offered, and a restore of it
// stages nothing.
TEST(Analysis, ACutArchiveIsNotOffered) {
  Live live;
  Engine e = live.engine();
  TempDir dir{"restore-test"};
  ArchiveBuilder b("alice");
  b.homeFile("www/index.html", "alice's page");
  // Random bytes do not compress, so the archive stays at roughly 352 KiB or more and even a
  // quarter of it reaches well past the manifest.
  b.homeFile("www/data.bin", base::RandomBytes(256 << 10));
  b.file("db/alice_shop.sql.gz", base::RandomBytes(96 << 10));
  std::string whole = b.write(dir.str() + "/whole.tar.gz");
  // The whole archive must pass first, otherwise the refusals below would prove nothing about the
  // cuts.
  ASSERT_TRUE(e.analyzeRestore(whole, "alice"));
  std::string bytes = testing::ReadText(whole);
  struct Case {
    const char* name;
    // Counts the leading bytes kept. A gzip trailer is 8 bytes, so the second case loses exactly
    // that with the compressed data still whole, and the third loses a single byte of it.
    size_t keep;
  } cases[] = {{"60 %", bytes.size() * 6 / 10},
               {"all but the trailer", bytes.size() - 8},
               {"all but its last byte", bytes.size() - 1},
               {"up to the home archive", bytes.size() / 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cut = dir.str() + "/cut.tar.gz";
    testing::WriteFile(cut, bytes.substr(0, c.keep));
    auto r = e.analyzeRestore(cut, "alice");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "the archive does not end where its manifest says (a download or copy cut short?) — "
              "nothing can be restored from it");
    // Staging has to refuse by itself, for a caller that never ran the analysis.
    EXPECT_FALSE(e.restoreStage(cut));
  }
}

TEST(Analysis, DiskMarginOfAFifth) {
  Live live;
  int64_t free = 0;
  // The hook captures free by reference, so each case changes what the one engine measures.
  live.svc.freeMB = [&](const std::string&) { return free; };
  Engine e = live.engine();
  backup::Manifest m;
  m.Account = "alice";
  m.UncompMB = 1000;
  struct Case {
    int64_t free;
    bool blocks;
  } cases[] = {{1150, true}, {1199, true}, {1200, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free);
    free = c.free;
    auto r = e.analyzeManifest(m, "alice");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hasBlock(), c.blocks);
    if (c.blocks) {
      EXPECT_EQ(r->Compat[0].key, "disk");
      EXPECT_EQ(r->Compat[0].detail,
                fmt::format("the backup needs about 1000 MB but only {} MB is free — free space or "
                            "restore elsewhere.",
                            c.free));
    }
  }
}

TEST(Analysis, PlanChecksOnlyForAnExistingTarget) {
  Live live;
  model::Plan small;
  small.Name = "Small";
  // Two sites against the three in the manifest exceeds the plan, while one mailbox against one
  // only reaches it and must give no finding.
  small.MaxSites = 2;
  small.MaxMailboxes = 1;
  small.DiskMB = 100;
  ASSERT_TRUE(live.plans->Save(small));
  model::Account bob;
  bob.Username = "bob";
  bob.Plan = "Small";
  bob.Home = "/home/bob";
  live.put(account::kKind, "bob", bob);
  Engine e = live.engine();
  backup::Manifest m;
  m.Account = "alice";
  // Below the plan's 100 MB, so the first analysis gives no quota finding; it is raised further
  // down.
  m.UncompMB = 50;
  m.Cron = 2;
  m.Jailed = true;
  for (int i = 0; i < 3; ++i)
    m.Items.push_back({.Kind = "site", .Name = fmt::format("s{}.example", i)});
  m.Items.push_back({.Kind = "mailbox", .Name = "a@s0.example"});

  auto r = e.analyzeManifest(m, "bob");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->UserExists);
  EXPECT_EQ(titles(*r), (std::vector<std::string>{
                            "block plan Plan limit exceeded: sites",
                            "warn  Cron not allowed by plan",
                            "warn  Jail state differs",
                            "warn  Restoring under a different username",
                        }));
  EXPECT_EQ(r->Compat[0].detail, "the backup has 3 sites but the target account's plan allows 2.");
  EXPECT_EQ(r->Compat[2].detail,
            "the backup's account was jailed=true but this account is jailed=false — the restore "
            "keeps THIS server's jail policy, it won't change it.");

  // Now above the quota of 100 MB. The new finding comes second, after the site limit and before
  // the cron warning.
  m.UncompMB = 150;
  r = e.analyzeManifest(m, "bob");
  ASSERT_TRUE(r);
  EXPECT_EQ(titles(*r)[1], "block plan Plan disk quota exceeded");

  // A target that does not exist here gets no plan findings at all.
  r = e.analyzeManifest(m, "newbie");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->UserExists);
  // The same manifest, with three sites and 150 MB, blocks nothing here because there is no plan
  // to hold it against.
  EXPECT_FALSE(r->hasBlock());
}

TEST(Analysis, EnginesAddressesAndRenames) {
  Live live;
  live.svc.phpSeries = [] { return std::vector<std::string>{"8.2"}; };
  live.svc.webStack = [] { return std::string("nginx"); };
  live.svc.dnsInstalled = [] { return false; };
  // The configuration is copied, changed and set back before the engine is made.
  auto c = *live.cfg.Get();
  c.Panel.IPs = {"10.0.0.5"};
  live.cfg.Set(c);
  Engine e = live.engine();
  backup::Manifest m;
  m.Account = "alice";
  m.PHPSeries = {"8.2", "7.4"};
  // The first address is this server's own, so it is not missing, but it still appears in the DNS
  // note below. The blank one must vanish from both.
  m.SourceIPs = {"10.0.0.5", "", "192.0.2.7"};
  m.WebStacks = {"apache"};
  // Only alice_shop lies in alice's namespace and is renamed for bob; other keeps its name and is
  // not listed.
  m.Databases = {"alice_shop", "other"};
  m.PGDatabases = {"shop"};
  m.Zones = {"alice.example"};
  m.DNSSEC = true;
  // The python entry has no series and must be skipped without a finding.
  m.Runtimes = {{"node", "20"}, {"python", ""}};
  auto r = e.analyzeManifest(m, "bob");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MissingPHP, (std::vector<std::string>{"7.4"}));
  EXPECT_EQ(r->MissingIPs, (std::vector<std::string>{"192.0.2.7"}));
  EXPECT_EQ(r->DBRenames,
            (std::vector<std::pair<std::string, std::string>>{{"alice_shop", "bob_shop"}}));
  EXPECT_EQ(titles(*r), (std::vector<std::string>{
                            "warn  Runtime node 20 missing",
                            "warn  Web stack differs",
                            "block dbengine No database engine here",
                            "block pg PostgreSQL not installed here",
                            "warn  PHP version(s) not installed here",
                            "warn  No DNS engine",
                            "info  Check DNS records",
                            "info  DNSSEC-signed zones",
                            "warn  Restoring under a different username",
                        }));
  // The only blocks in the list are "dbengine" and "pg", which a migration may still get past.
  EXPECT_TRUE(r->migrateFeasible());
  EXPECT_EQ(r->Compat[6].detail,
            "A/AAAA records may still point at the source server's IP (10.0.0.5, 192.0.2.7) — "
            "update them to this server's address.");
}

TEST(Gate, FailsClosedAndKeepsSchemaAndSystemRefusals) {
  Live live;
  // With 10 MB free, a backup of 100 MB, which wants 120, blocks; the rows with 0 MB skip the disk
  // check altogether.
  live.svc.freeMB = [](const std::string&) { return int64_t{10}; };
  Engine e = live.engine();
  TempDir dir{"restore-test"};
  struct Case {
    const char* name;
    int64_t schema;
    const char* kind;
    int64_t uncompMB;
    bool override;
    // The overridden rows with schema 2 and the system kind expect the same refusal as without the
    // override, since those are errors and not findings.
    std::string err;  // empty: passes
  } cases[] = {
      {"clean", 1, "account", 0, false, ""},
      {"block", 1, "account", 100, false,
       "restore refused — the compatibility check found blocking issue(s):\n"
       "  • Not enough disk space — the backup needs about 100 MB but only 10 MB is free — free "
       "space or restore elsewhere.\n"
       "Nothing was changed. Resolve them, or an admin can override."},
      {"block overridden", 1, "account", 100, true, ""},
      {"schema 2", 2, "account", 0, false,
       "archive is from a newer panel (schema 2 > 1) — upgrade first"},
      {"schema 2 overridden", 2, "account", 0, true,
       "archive is from a newer panel (schema 2 > 1) — upgrade first"},
      {"system overridden", 1, "system", 0, true,
       "this is a system backup (server configuration), not an account backup — restore it from "
       "the System backup tab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveBuilder b("alice");
    b.m.Schema = c.schema;
    b.m.Kind = c.kind;
    b.m.UncompMB = c.uncompMB;
    std::string path = b.write(dir.str() + "/a.tar.gz");
    // No target user is named, so the analysis runs for alice, the archive's own account.
    auto r = e.compatGate(path, {.Override = c.override});
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // Not an archive at all.
  testing::WriteFile(dir.str() + "/junk.tar.gz", "junk");
  auto r = e.analyzeRestore(dir.str() + "/junk.tar.gz", "");
  ASSERT_FALSE(r);
  // Only the prefix is compared, as the rest of the message comes from the code that reads the
  // archive.
  EXPECT_TRUE(r.error().message().starts_with("not a valid backup archive: "))
      << r.error().message();
  // A file that cannot be read as an archive is refused even with the override set.
  EXPECT_FALSE(e.compatGate(dir.str() + "/junk.tar.gz", {.Override = true}));
}

}  // namespace
}  // namespace panel::restore
