#include "internal/backup/manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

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
  m.Checksums = {{"z", "1"}, {"a", "2"}};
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

}  // namespace
}  // namespace panel::backup
