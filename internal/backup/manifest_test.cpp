/*
 * Pins the exact JSON text of a manifest, finds it again inside a compressed tar, and uses its
 * declared sizes to limit an extraction. The tests work on real files in temporary directories. In
 * the extraction test the order matters: the staged tree is counted first, the counts go into the
 * manifest, the manifest is written into that tree, and only then is the tree packed.
 */
#include "internal/backup/manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "internal/backup/account.h"
#include "internal/backup/archive_testing.h"
#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::backup {
namespace {

TEST(Manifest, WritesKeysInOrderAndLeavesEmptyOnesOut) {
  base::TempDir dir("backup-manifest");
  Manifest m;
  m.Kind = "account";
  m.Created = base::Time::FromUnix(1700000000, 500000000);
  m.SourceHost = "host.example";
  m.Account = "alice";
  m.PlanLimits = PlanLimits{.DiskMB = 100, .Caps = {{"ssh", true}}};
  m.Items = {Item{.Kind = "site", .Name = "a.example", .TLS = true}};
  // Given out of order on purpose: the field is a std::map, so the expected text has "a" before
  // "z".
  m.Checksums = {{"z", "1"}, {"a", "2"}};
  // The only value set here has the key "-", which stays out of the JSON. The optional itself is
  // engaged, so the text still ends with an empty "system" object instead of dropping the key.
  m.System = SystemInfo{.SignedZones = 3};
  ASSERT_TRUE(m.Write(dir.path()).has_value());
  std::string text = *base::ReadFile(dir / "manifest.json");
  EXPECT_EQ(text,
            "{\n  \"schema\": 1,\n  \"kind\": \"account\",\n  \"panel_ver\": \"\",\n"
            "  \"created\": \"2023-11-14T22:13:20.5Z\",\n  \"source_host\": \"host.example\",\n"
            "  \"account\": \"alice\",\n  \"plan_limits\": {\n    \"disk_mb\": 100,\n"
            "    \"caps\": {\n      \"ssh\": true\n    }\n  },\n  \"items\": [\n    {\n"
            "      \"kind\": \"site\",\n      \"name\": \"a.example\",\n      \"tls\": true\n"
            "    }\n  ],\n  \"checksums\": {\n    \"a\": \"2\",\n    \"z\": \"1\"\n  },\n"
            "  \"system\": {}\n}");
  EXPECT_EQ(::access((dir / "manifest.json").c_str(), F_OK), 0);
  Manifest back = *ReadManifest(dir.path());
  EXPECT_EQ(back.Created, m.Created);
  EXPECT_EQ(back.Items.at(0).Name, "a.example");
  EXPECT_EQ(back.Checksums, m.Checksums);
}

TEST(Manifest, InspectFindsTheRootManifestOnly) {
  struct Case {
    std::string name;
    std::string path;  // where the manifest goes below the tree
    std::string text;
    std::string wantKind;  // empty: an error is expected
    bool notExist = false;
  };
  // The 26 bytes before the run of n's plus the closing two make this 28 bytes longer than the 1
  // MiB that InspectManifest reads, so the decoder gets a string cut off in the middle.
  std::string huge = "{\"kind\": \"full\", \"note\": \"" + std::string(1 << 20, 'n') + "\"}";
  const Case cases[] = {
      {"root manifest after other members", "manifest.json",
       R"({"schema":1,"kind":"system","extra":[1,2]})", "system"},
      {"manifest in a subdirectory is none", "sub/manifest.json", R"({"kind":"account"})", "",
       true},
      {"manifest over 1 MiB fails to decode", "manifest.json", huge, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("backup-manifest");
    dir.write("tree/db/a.sql.gz", "dump");
    dir.write("tree/" + c.path, c.text);
    ASSERT_TRUE(testing::tarTo(dir / "tree", dir / "a.tar.gz").has_value());
    auto m = InspectManifestFile(dir / "a.tar.gz");
    // Tells a missing manifest from an unreadable one: the oversized case must fail with an error
    // that is not the not-exist one.
    if (c.wantKind.empty()) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(base::IsNotExist(m.error()), c.notExist) << m.error().message();
    } else {
      ASSERT_TRUE(m.has_value()) << m.error().message();
      EXPECT_EQ(m->Kind, c.wantKind);
      EXPECT_EQ(m->Schema, 1);
    }
  }
  auto missing = InspectManifestFile("/nonexistent/archive.tar.gz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

// What a manifest declares bounds the extraction of its archive: the archive as written passes,
// one whose members outgrow what was declared (bytes or count) stops at the bound.
TEST(Manifest, DeclaredBoundsStopAnExtractionThatOutgrowsThem) {
  base::TempDir dir("backup-manifest");
  std::string stage = dir / "stage";
  dir.write("stage/state/sites/a.toml", "id = 'a'\n");
  dir.write("stage/db/a.sql.gz", std::string(200000, 'd'));
  dir.write("stage/shadow.hash", "$6$x");
  // Taken before Write, yet the entry count already includes the manifest.
  StageCensus census = stageCensus(stage);
  EXPECT_EQ(census.Entries, 7);  // manifest, db/, db/a.sql.gz, shadow.hash, state/, sites/, a
  EXPECT_EQ(census.Sizes["db/a.sql.gz"], 200000);
  Manifest m;
  m.Kind = "account";
  m.Sizes = census.Sizes;
  m.Entries = census.Entries;
  ASSERT_TRUE(m.Write(stage));
  std::string archive = dir / "a.tar.gz";
  ASSERT_TRUE(testing::tarTo(stage, archive, nullptr, nullptr, {kManifestName}));
  struct Case {
    const char* name;
    std::function<void(Manifest&)> declare;
    std::string err;  // empty: extracts
  } cases[] = {
      {"as written", [](Manifest&) {}, ""},
      {"a member declared smaller", [](Manifest& d) { d.Sizes["db/a.sql.gz"] = 1000; },
       "untar: archive exceeds its limit of"},
      {"fewer members declared", [](Manifest& d) { d.Entries = 2; },
       "untar: archive exceeds its limit of 4 members"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only this copy is altered; the archive and the manifest packed in it stay as written.
    Manifest declared = m;
    c.declare(declared);
    // With 1000 bytes declared for the dump, the byte limit is roughly 80 KB, mostly the
    // manifest's margin, well under its real 200000. With two entries the member limit is 2 * 2 =
    // 4, against seven packed.
    DeclaredBounds b = declaredBounds(declared);
    auto r = testing::untarFrom(archive, dir / "out",
                                {.MaxBytes = b.MaxBytes, .MaxMembers = b.MaxMembers});
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
    }
    // The trailer agrees with what was written, never with what a lie declares.
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    // For two declared entries, the five undeclared headers add 5 * 512 = 2560 bytes, more than
    // the slack of 2 * 1024 = 2048, so the check fails.
    EXPECT_EQ(bool(CheckArchiveEnd(fd, declared)), c.err.empty());
    ::close(fd);
    // A refused extraction may leave part of its output behind, and the next case unpacks to the
    // same path.
    std::filesystem::remove_all(dir / "out");
  }
}

}  // namespace
}  // namespace panel::backup
