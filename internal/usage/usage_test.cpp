#include "internal/usage/usage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/temp_dir_testing.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"
#include "internal/system/system.h"

namespace panel::usage {
namespace {

using system::testing::ReadText;
using system::testing::WriteFile;

std::string line(const std::string& size) {
  return "203.0.113.9 - - [10/Mar/2026:10:00:00 +0000] \"GET /a HTTP/1.1\" 200 " + size +
         " \"-\" \"curl/8\"\n";
}

void appendTo(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app) << text;
}

base::Time at(int year, int month) { return base::Time::FromCivil({year, month, 15, 12, 0, 0, 0}); }

TEST(ResponseBytes, ReadsTheSizeAfterTheQuotedRequest) {
  struct Case {
    std::string line;
    int64_t bytes;
  } cases[] = {
      {line("5120"), 5120},
      {line("-"), 0},
      {"no quoted request 200 5120", 0},
      {"h - - [t] \"GET / HTTP/1.1\" 200", 0},
      {"h - - [t] \"GET / HTTP/1.1\" 404 \t 77", 77},
      {"h - - [t] \"GET / HTTP/1.1\" 200 12ab", 0},
      {"h - - [t] \"GET / HTTP/1.1\" 200 -5", 0},
      {"h - - [t] \"GET / HTTP/1.1\" 200 99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ResponseBytes(c.line), c.bytes);
  }
}

// A collector over one state directory, with a settable clock and a list of sites.
struct Fixture {
  base::TempDir dir{"usage-test"};
  std::string state = dir / "var/usage.json";
  std::vector<SiteInfo> sites;
  std::vector<AccountInfo> accounts;
  base::Time clock = at(2026, 3);
  std::vector<std::string> logged;
  std::unique_ptr<Collector> make() {
    std::filesystem::create_directories(dir / "var");
    return std::make_unique<Collector>(
        state, [this] { return sites; }, [this] { return accounts; }, [this] { return clock; },
        [this](std::string_view s) { logged.emplace_back(s); });
  }
};

TEST(Collector, CountsOnlyNewBytesThroughRotationTruncationAndMonths) {
  Fixture f;
  std::string a = f.dir / "a.log", b = f.dir / "b.log";
  f.sites = {{"alice", a}, {"alice", b}, {"bob", f.dir / "missing.log"}, {"bob", ""}};
  WriteFile(f.state, "{\"month\": \"2026-03\"}");  // only the month: empty tables, counted
  WriteFile(a, line("100") + line("-"));
  WriteFile(b, line("10"));
  auto c = f.make();
  ASSERT_TRUE(c->Collect());
  EXPECT_EQ(c->Get("alice").Traffic, 110) << "logs seen first are counted from the start";

  appendTo(a, line("1000"));
  ASSERT_TRUE(c->Collect());
  EXPECT_EQ(c->Get("alice").Traffic, 1110);

  // Rotation: the old file's late lines are not counted, the new file is read from 0.
  appendTo(a, line("7777"));
  std::filesystem::rename(a, a + ".1");
  WriteFile(a, line("5"));
  // Truncation in place below the saved offset.
  WriteFile(b, "");
  appendTo(b, line("3"));
  ASSERT_TRUE(c->Collect());
  EXPECT_EQ(c->Get("alice").Traffic, 1118);

  // The first pass of a month starts the month's traffic at the pass's new bytes.
  f.clock = at(2026, 4);
  appendTo(a, line("20"));
  ASSERT_TRUE(c->Collect());
  Figures april = c->Get("alice");
  EXPECT_EQ(april.Traffic, 20);
  EXPECT_EQ(april.Month, "2026-04");
  EXPECT_EQ(c->Get("nobody").Traffic, 0);

  // The file is JSON in the documented order, mode 0600, and a new collector resumes from it.
  std::string text = ReadText(f.state);
  EXPECT_LT(text.find("\"month\""), text.find("\"traffic\""));
  EXPECT_LT(text.find("\"disk\""), text.find("\"logs\""));
  struct stat st;
  ASSERT_EQ(::stat(f.state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = f.make();
  EXPECT_EQ(again->Get("alice").Traffic, 20);
  appendTo(a, line("1"));
  ASSERT_TRUE(again->Collect());
  EXPECT_EQ(again->Get("alice").Traffic, 21);
  EXPECT_TRUE(f.logged.empty());
}

TEST(Collector, ALostStateFileStartsAtTheLogsEndsInsteadOfRecounting) {
  for (const char* content : {static_cast<const char*>(nullptr), "{not json"}) {
    SCOPED_TRACE(content ? content : "missing");
    Fixture f;
    std::string a = f.dir / "a.log";
    f.sites = {{"alice", a}};
    WriteFile(a, line("104857600"));  // a month's worth already in the log
    if (content) WriteFile(f.state, content);
    auto c = f.make();
    ASSERT_EQ(f.logged.size(), 1u);
    EXPECT_NE(f.logged[0].find("current ends"), std::string::npos) << f.logged[0];
    ASSERT_TRUE(c->Collect());
    EXPECT_EQ(c->Get("alice").Traffic, 0);
    appendTo(a, line("42"));
    ASSERT_TRUE(c->Collect());
    EXPECT_EQ(c->Get("alice").Traffic, 42);
    // A site added later is still counted from its beginning.
    std::string b = f.dir / "b.log";
    WriteFile(b, line("8"));
    f.sites.push_back({"alice", b});
    ASSERT_TRUE(c->Collect());
    EXPECT_EQ(c->Get("alice").Traffic, 50);
  }
}

TEST(Collector, AnOverlongLineEndsTheLogsPassAndAFifoIsSkipped) {
  Fixture f;
  std::string a = f.dir / "a.log", fifo = f.dir / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  f.sites = {{"alice", a}, {"bob", fifo}};
  WriteFile(a, line("1") + std::string((1 << 20) + 10, 'x') + "\n" + line("1000"));
  WriteFile(f.state, "{}");
  auto c = f.make();
  ASSERT_TRUE(c->Collect());
  EXPECT_EQ(c->Get("alice").Traffic, 1);
  appendTo(a, line("5"));
  ASSERT_TRUE(c->Collect());
  EXPECT_EQ(c->Get("alice").Traffic, 6) << "the next pass starts after the measured size";
  EXPECT_EQ(c->Snapshot().Logs.count(fifo), 0u);
}

// The in-process walk gives du's own figure: blocks, not lengths (a sparse file), a file of
// two names once, a link's own blocks and never its target's, a pipe, folders' own blocks, a
// chain of folders however deep; a home that is a file is that file.
TEST(DiskBytes, CountsAsDuDoes) {
  base::TempDir tmp("usage-du");
  namespace fs = std::filesystem;
  std::string full = tmp / "full", deep = tmp / "deep", file = tmp / "file";
  WriteFile(full + "/www/big", std::string(100000, 'x'));
  WriteFile(full + "/www/empty", "");
  WriteFile(full + "/a/b/c/d/e/f/g/small", "ab");
  {
    std::ofstream sparse(full + "/sparse");
    sparse.seekp(10 << 20);
    sparse << 'x';
  }
  fs::create_hard_link(full + "/www/big", full + "/a/big-again");
  fs::create_directory_symlink("/usr", full + "/usr-link");
  ASSERT_EQ(::mkfifo((full + "/pipe").c_str(), 0600), 0);
  std::string chain = deep;
  for (int i = 0; i < 300; ++i) chain += "/d";
  fs::create_directories(chain);
  WriteFile(chain + "/bottom", std::string(9000, 'y'));
  WriteFile(file, std::string(5000, 'z'));

  for (const std::string& home : {full, deep, file}) {
    SCOPED_TRACE(home);
    auto out = system::RunOutput("du", {"-sB1", "--one-file-system", home});
    ASSERT_TRUE(out) << out.error().message();
    int64_t du = std::stoll(*out);
    EXPECT_EQ(DuBytes(home), std::optional<int64_t>(du));
  }
  EXPECT_EQ(DuBytes(tmp / "missing"), std::nullopt);
}

TEST(Collector, MeasuresHomesWithDuAndReportsAFailedSave) {
  Fixture f;
  std::string home = f.dir / "home/alice";
  WriteFile(home + "/www/big", std::string(100000, 'x'));
  f.accounts = {{"alice", home}, {"ghost", f.dir / "home/ghost"}, {"empty", ""}};
  auto c = f.make();
  ASSERT_TRUE(c->Collect());
  int64_t disk = c->Get("alice").Disk;
  EXPECT_GE(disk, 100000);
  EXPECT_EQ(c->DiskAll().count("ghost"), 0u) << "a failed du keeps no figure";

  // A failed save is an error, and the figures stay in memory.
  std::filesystem::remove_all(f.dir / "home/alice/www");
  std::filesystem::remove(f.state);
  std::filesystem::create_directories(f.state + "/in-the-way");
  auto r = c->Collect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("save usage: ")) << r.error().message();
  EXPECT_LT(c->Get("alice").Disk, disk);
}

}  // namespace
}  // namespace panel::usage
