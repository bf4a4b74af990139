#include "internal/metrics/collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/temp_dir_testing.h"
#include "internal/metrics/app.h"
#include "internal/metrics/store.h"
#include "internal/site/logtail.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"
#include "internal/system/system.h"

namespace panel::metrics {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kStart = 1772841600 + 3600;  // 2026-03-07T01:00:00Z

// The collector's directory inside a temporary root.
std::string dir(const base::TempDir& root) {
  std::string d = root.path() + "/metrics";
  fs::create_directories(d);
  return d;
}

// The last line of the day file of t as JSON.
nlohmann::json lastLine(const std::string& dir, int64_t t) {
  std::ifstream in(dayPath(dir, t));
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return nlohmann::json::parse(last, nullptr, false);
}

// A clock the test moves and slice counters it sets.
struct FakeHost {
  int64_t now = kStart;
  std::map<std::string, SliceCounters> slices;
  std::vector<Account> accounts;
  std::vector<SiteInfo> sites;
  Collector::Sources sources() {
    return {.accounts = [this] { return accounts; },
            .sites = [this] { return sites; },
            .disk =
                [] {
                  return std::map<std::string, int64_t>{{"bob", 4096}};
                },
            .dbSize =
                [] {
                  return std::map<std::string, int64_t>{{"ann", 2048}};
                },
            .slices =
                [this](const std::vector<std::string>& names) {
                  std::map<std::string, SliceCounters> out;
                  for (const std::string& n : names) out[n] = slices[n];
                  return out;
                },
            .openLog = {},
            .now = [this] { return base::Time::FromUnix(now); }};
  }
};

TEST(AccountCollector, CPUFromTheSecondSampleAndZeroAfterARestart) {
  base::TempDir dir("metrics-cpu");
  FakeHost h;
  h.accounts = {{"bob"}};
  h.slices["bob"] = {1'000'000'000, 5 << 20};
  Collector c(dir.path(), h.sources());
  c.prime();
  struct Step {
    const char* name;
    std::vector<Account> accounts;
    std::map<std::string, SliceCounters> slices;
    std::map<std::string, double> cpu;
  } steps[] = {
      {"bob used 6 s in 60 s; ann is new",
       {{"bob"}, {"ann"}},
       {{"bob", {7'000'000'000, 5 << 20}}, {"ann", {9'000'000'000, 0}}},
       {{"bob", 10}, {"ann", 0}}},
      {"ann measures from her first counter",
       {{"bob"}, {"ann"}},
       {{"bob", {7'000'000'000, 5 << 20}}, {"ann", {9'030'000'000, 0}}},
       {{"bob", 0}, {"ann", 0.1}}},
      {"bob's slice restarted",
       {{"bob"}, {"ann"}},
       {{"bob", {1'000'000, 0}}, {"ann", {9'030'000'000, 0}}},
       {{"bob", 0}, {"ann", 0}}},
      {"and counts again from the new counter",
       {{"bob"}, {"ann"}},
       {{"bob", {601'000'000, 0}}, {"ann", {9'030'000'000, 0}}},
       {{"bob", 1}, {"ann", 0}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    h.now += 60;
    h.accounts = s.accounts;
    h.slices = s.slices;
    c.sample();
    nlohmann::json line = lastLine(dir.path(), h.now);
    ASSERT_TRUE(line.is_object());
    EXPECT_EQ(line["t"], h.now);
    for (const auto& [name, cpu] : s.cpu) EXPECT_DOUBLE_EQ(line["u"][name]["c"].get<double>(), cpu);
  }
  nlohmann::json line = lastLine(dir.path(), h.now);
  EXPECT_EQ(line["u"]["bob"]["d"], 4096);
  EXPECT_FALSE(line["u"]["bob"].contains("s"));  // no storage: no member
  EXPECT_EQ(line["u"]["ann"]["s"], 2048);
}

TEST(AccountCollector, WritesALineEveryPassWithoutAccounts) {
  base::TempDir dir("metrics-empty");
  FakeHost h;
  Collector c(dir.path(), h.sources());
  c.prime();
  std::ofstream(dayPath(dir.path(), h.now - 31 * 86400)) << "{}\n";
  h.now += 60;
  c.sample();
  nlohmann::json line = lastLine(dir.path(), h.now);
  EXPECT_EQ(line, nlohmann::json::parse("{\"t\":" + std::to_string(h.now) + ",\"u\":{}}"));
  EXPECT_FALSE(fs::exists(dayPath(dir.path(), h.now - 31 * 86400)));
}

TEST(AccountCollector, ParsesSliceCounters) {
  struct Case {
    const char* name;
    const char* text;
    uint64_t cpu;
    int64_t mem;
  } cases[] = {
      {"both", "CPUUsageNSec=123\nMemoryCurrent=456\n", 123, 456},
      {"accounting off", "CPUUsageNSec=[not set]\nMemoryCurrent=[not set]\n", 0, 0},
      {"spaces and order", "  MemoryCurrent=9 \n CPUUsageNSec=8\n", 8, 9},
      {"nothing", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SliceCounters got = parseSliceStat(c.text);
    EXPECT_EQ(got.cpu, c.cpu);
    EXPECT_EQ(got.mem, c.mem);
  }
  // One systemctl run for many slices answers a block per unit.
  auto blocks = splitShowBlocks(
      "Id=hosting-alice.slice\nMemoryCurrent=52428800\nCPUUsageNSec=1500000000\n\n"
      "Id=hosting-bob.slice\nMemoryCurrent=[not set]\nCPUUsageNSec=[not set]\n\n"
      "Id=hosting-carol.slice\nMemoryCurrent=18446744073709551615\nCPUUsageNSec=\n"
      "Id=system.slice\nMemoryCurrent=1\nCPUUsageNSec=1\n");
  ASSERT_EQ(blocks.size(), 4u);
  SliceCounters alice = parseSliceStat(blocks["hosting-alice.slice"]);
  EXPECT_EQ(alice.cpu, 1500000000u);
  EXPECT_EQ(alice.mem, 52428800);
  SliceCounters carol = parseSliceStat(blocks["hosting-carol.slice"]);
  EXPECT_EQ(carol.mem, 0) << "a figure systemd does not track";
  EXPECT_EQ(carol.cpu, 0u);
  EXPECT_EQ(parseSliceStat(blocks["system.slice"]).mem, 1) << "blocks do not run together";
}

// A combined-format line of the given response size.
std::string logLine(const std::string& size) {
  return "1.2.3.4 - - [07/Mar/2026:01:00:00 +0000] \"GET / HTTP/1.1\" 200 " + size +
         " \"-\" \"curl\"\n";
}

void appendLog(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// Traffic from the account's logs in the root-owned log tree: a log seen first counts nothing,
// growth counts, a rotated (new inode) or truncated log counts from its start, and a FIFO or a
// link at the log's path is never read.
TEST(AccountCollector, CountsTrafficFromTheAccountsLogs) {
  system::testing::InSandbox([] {
    base::TempDir dir("metrics-traffic");
    std::string logs = system::AccountLogDir("bob");
    fs::create_directories(logs);
    std::string shop = logs + "/shop-access.log", blog = logs + "/blog-access.log",
                fifo = logs + "/fifo-access.log", link = logs + "/link-access.log";
    appendLog(shop, logLine("1000"));
    appendLog("/home/secret.log", logLine("7777"));
    FakeHost h;
    h.accounts = {{"bob"}};
    h.sites = {{"bob", shop}, {"bob", blog}, {"bob", fifo}, {"bob", link}, {"bob", ""}};
    Collector c(dir.path(), h.sources());
    c.prime();
    auto pass = [&] {
      h.now += 10;
      c.sample();
      return lastLine(dir.path(), h.now)["u"]["bob"]["x"].get<double>() * 10;  // bytes
    };
    struct Step {
      const char* name;
      std::function<void()> change;
      double bytes;
    } steps[] = {
        {"growth of a primed log",
         [&] { appendLog(shop, logLine("200") + logLine("-") + "short line\n"); }, 200},
        {"a log seen first counts nothing", [&] { appendLog(blog, logLine("5000")); }, 0},
        {"and its growth after that", [&] { appendLog(blog, logLine("50")); }, 50},
        {"rotation: the new file from its start",
         [&] {
           fs::rename(shop, shop + ".1");
           appendLog(shop + ".1", logLine("999"));
           appendLog(shop, logLine("30"));
         },
         30},
        {"truncation: from the start",
         [&] { std::ofstream(blog, std::ios::trunc | std::ios::binary) << logLine("7"); }, 7},
        {"a FIFO and a link at log paths",
         [&] {
           ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
           fs::create_symlink("/home/secret.log", link);
         },
         0},
        {"growth behind the link is not counted",
         [&] {
           appendLog("/home/secret.log", logLine("7777"));
           appendLog(shop, logLine("1"));
         },
         1},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      s.change();
      EXPECT_DOUBLE_EQ(pass(), s.bytes);
    }
  });
}

TEST(AccountCollector, SumsResponseBytesBetweenOffsets) {
  base::TempDir dir("metrics-sum");
  std::string path = dir.path() + "/a.log";
  std::string first = logLine("10"), second = logLine("20");
  appendLog(path, first + second + logLine("40"));
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const int64_t a = first.size(), b = a + second.size();
  EXPECT_EQ(sumBytes(fd, 0, b), 30);
  EXPECT_EQ(sumBytes(fd, a, b), 20);
  EXPECT_EQ(sumBytes(fd, b, b), 0);
  ::close(fd);
}

// The host readers over the service-manager stand-in running real processes: all slices in one
// systemctl run and all applications' services in another, a busy account's CPU measured from
// its slice's counter, an idle one near 0 and a unit the host does not know as not running.
TEST(AccountCollector, SlicesAndServicesOverTheServiceManager) {
  base::TempDir root("metrics-svcman");
  const std::string units = root.path() + "/etc/systemd/system";
  fs::create_directories(units);
  fs::create_directories(root.path() + "/state");
  ::setenv("SVCMAN_ROOT", root.path().c_str(), 1);
  ::setenv("SVCMAN_STATE", (root.path() + "/state").c_str(), 1);
  system::SetServiceManagerStandIn(SVCMAN_BIN_DIR);
  std::ofstream(units + "/panel-app-bob-shop.service")
      << "[Service]\nSlice=hosting-bob.slice\nExecStart=/bin/sh -c 'while :; do :; done'\n";
  std::ofstream(units + "/panel-app-ann-blog.service")
      << "[Service]\nSlice=hosting-ann.slice\nExecStart=/bin/sleep 600\n";
  struct Stop {
    ~Stop() {
      base::Ignore(system::RunOutput(
          "systemctl", {"stop", "panel-app-bob-shop.service", "panel-app-ann-blog.service"}));
      system::SetServiceManagerStandIn("");
    }
  } stop;
  ASSERT_TRUE(system::RunOutput(
      "systemctl", {"start", "panel-app-bob-shop.service", "panel-app-ann-blog.service"}));

  auto apps = appStatuses({{"bob", "shop"}, {"ann", "blog"}, {"eve", "none"}});
  EXPECT_TRUE(apps["shop"].Active);
  EXPECT_TRUE(apps["blog"].Active);
  EXPECT_FALSE(apps["none"].Active);
  EXPECT_EQ(apps["none"].CPUNanos, 0u);

  Collector c(dir(root), {.accounts =
                              [] {
                                return std::vector<Account>{{"bob"}, {"ann"}};
                              },
                          .sites = [] { return std::vector<SiteInfo>{}; }});
  c.prime();
  // The loop in bob's slice uses CPU; wait until its counter shows it (a deadline, no sleep).
  const uint64_t primed = sliceStats({"bob"})["bob"].cpu;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sliceStats({"bob"})["bob"].cpu < primed + 200'000'000 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.sample();
  nlohmann::json line = lastLine(dir(root), std::time(nullptr));
  ASSERT_TRUE(line.is_object());
  EXPECT_GT(line["u"]["bob"]["c"].get<double>(), 0) << line.dump();
  EXPECT_LT(line["u"]["ann"]["c"].get<double>(), line["u"]["bob"]["c"].get<double>());
}

}  // namespace
}  // namespace panel::metrics
