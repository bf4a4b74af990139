#include "internal/metrics/collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/json_parse.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/metrics/app.h"
#include "internal/metrics/dbcounters.h"
#include "internal/metrics/dbsizes.h"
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
  return base::ParseJSONText(last, false);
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

// An account whose slice has no memory figure (a host whose service manager does not count it)
// has none in the store, in an hour's mean and in the series, where it is null, not 0; a figure
// of 0 stays one. The same for the disk use of an account the usage collector has not measured
// yet (on a fresh panel, its first quarter of an hour).
TEST(AccountCollector, MemoryAndDiskWithoutAFigureStayWithoutOne) {
  base::TempDir dir("metrics-mem");
  FakeHost h;
  h.accounts = {{"bob"}, {"ann"}, {"cy"}};
  Collector c(dir.path(), h.sources());
  c.prime();
  h.slices = {{"bob", {0, 5 << 20}}, {"ann", {0, std::nullopt}}, {"cy", {0, 0}}};
  const int64_t from = h.now;
  h.now += 60;
  c.sample();
  nlohmann::json line = lastLine(dir.path(), h.now);
  EXPECT_EQ(line["u"]["bob"]["m"], 5 << 20);
  EXPECT_FALSE(line["u"]["ann"].contains("m")) << line.dump();
  EXPECT_EQ(line["u"]["cy"]["m"], 0);
  EXPECT_EQ(line["u"]["bob"]["d"], 4096);
  EXPECT_FALSE(line["u"]["ann"].contains("d")) << line.dump();

  nlohmann::json series = base::ParseJSONText(ToJSON(c.Query(from, h.now, 1)));
  EXPECT_EQ(series["disk"]["bob"], nlohmann::json::array({0.0}));
  EXPECT_EQ(series["disk"]["ann"], nlohmann::json::array({nullptr})) << series.dump();
  EXPECT_EQ(series["mem"]["bob"], nlohmann::json::array({5.0}));
  EXPECT_EQ(series["mem"]["ann"], nlohmann::json::array({nullptr})) << series.dump();
  EXPECT_EQ(series["mem"]["cy"], nlohmann::json::array({0.0}));
  EXPECT_EQ(series["cpu"]["ann"], nlohmann::json::array({0.0}));

  const std::string raw = line.dump();
  nlohmann::json mean = base::ParseJSONText(accountMeanLine(from, {raw, raw}));
  EXPECT_EQ(mean["u"]["bob"]["m"], 5 << 20);
  EXPECT_FALSE(mean["u"]["ann"].contains("m")) << mean.dump();
  EXPECT_EQ(mean["u"]["cy"]["m"], 0);
  EXPECT_EQ(mean["u"]["bob"]["d"], 4096);
  EXPECT_FALSE(mean["u"]["ann"].contains("d")) << mean.dump();
}

// The slice's disk I/O as bytes per second from the second reading, 0 once after its counter
// starts again, in the store, an hour's mean and the series (KiB per second) beside the others.
TEST(AccountCollector, IOFromTheSecondReadingInTheStoreTheMeanAndTheSeries) {
  base::TempDir dir("metrics-io");
  FakeHost h;
  h.accounts = {{"bob"}};
  h.slices["bob"] = {0, 0, 1 << 20};
  Collector c(dir.path(), h.sources());
  c.prime();
  struct Step {
    const char* name;
    uint64_t io;
    std::optional<double> rate;  // bytes per second; none: no member
  } steps[] = {
      {"6 MiB in a minute", (1 << 20) + 6 * (1 << 20), 104857.6},
      {"nothing since", (1 << 20) + 6 * (1 << 20), std::nullopt},
      {"the slice started again", 4096, std::nullopt},
      {"and counts from its new counter", 4096 + 245760, 4096},
  };
  const int64_t from = h.now + 1;
  std::vector<std::string> lines;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    h.now += 60;
    h.slices["bob"] = {0, 0, s.io};
    c.sample();
    nlohmann::json line = lastLine(dir.path(), h.now);
    lines.push_back(line.dump());
    if (s.rate) {
      EXPECT_DOUBLE_EQ(line["u"]["bob"]["i"].get<double>(), *s.rate) << line.dump();
    } else {
      EXPECT_FALSE(line["u"]["bob"].contains("i")) << line.dump();
    }
  }
  nlohmann::json series = base::ParseJSONText(ToJSON(c.Query(from, h.now, 1)));
  EXPECT_EQ(series["io"]["bob"], nlohmann::json::array({26.6})) << series.dump();
  for (const char* member : {"cpu", "mem", "disk", "traffic", "dbStorage"})
    EXPECT_TRUE(series.contains(member)) << member;
  std::vector<std::string_view> views(lines.begin(), lines.end());
  nlohmann::json mean = base::ParseJSONText(accountMeanLine(from, views));
  EXPECT_DOUBLE_EQ(mean["u"]["bob"]["i"].get<double>(), 27238.4) << mean.dump();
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
  EXPECT_EQ(line, base::ParseJSONText("{\"t\":" + std::to_string(h.now) + ",\"u\":{}}"));
  EXPECT_FALSE(fs::exists(dayPath(dir.path(), h.now - 31 * 86400)));
}

// Each collector's loop as the panel starts it: the account, application and counter loops
// sample once a period, the size loop samples at once (its period is an hour here), and every
// loop ends as soon as it is asked to stop.
TEST(Collectors, LoopsSampleEveryPeriodAndStopWhenAsked) {
  base::TempDir root("metrics-loops");
  auto lines = [](const std::string& d) {
    std::ifstream in(dayPath(d, std::time(nullptr)));
    size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    if (n == 0) {  // just after midnight the lines may be in yesterday's file
      std::ifstream y(dayPath(d, std::time(nullptr) - 86400));
      for (std::string l; std::getline(y, l);) ++n;
    }
    return n;
  };
  const std::string accounts = root.path() + "/metrics", apps = root.path() + "/appmetrics",
                    counters = root.path() + "/dbmetrics", sizes = root.path() + "/dbsizes";
  for (const std::string& d : {accounts, apps, counters, sizes}) fs::create_directories(d);
  Collector ac(accounts, {.accounts = [] { return std::vector<Account>{}; },
                          .slices =
                              [](const std::vector<std::string>&) {
                                return std::map<std::string, SliceCounters>{};
                              }});
  AppCollector pc(apps, {.apps = [] { return std::vector<AppRef>{}; }});
  DBCollector dc(counters, [] { return DBSample{}; });
  DBSizeCollector sc(
      sizes,
      [] {
        return std::map<std::string, int64_t>{{"shop", 1}};
      },
      400);
  struct Case {
    const char* name;
    std::string dir;
    size_t want;
    std::function<void(std::stop_token)> run;
  } cases[] = {
      {"accounts", accounts, 2, [&](std::stop_token st) { ac.Run(std::chrono::seconds(1), st); }},
      {"applications", apps, 2, [&](std::stop_token st) { pc.Run(std::chrono::seconds(1), st); }},
      {"counters", counters, 2, [&](std::stop_token st) { dc.Run(std::chrono::seconds(1), st); }},
      {"sizes at once", sizes, 1, [&](std::stop_token st) { sc.Run(std::chrono::hours(1), st); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::jthread loop(c.run);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lines(c.dir) < c.want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(lines(c.dir), c.want);
    loop.request_stop();
    loop.join();  // a loop that ignored the request would hold the test here
  }
}

TEST(AccountCollector, ParsesSliceCounters) {
  struct Case {
    const char* name;
    const char* text;
    uint64_t cpu;
    std::optional<int64_t> mem;
    uint64_t io = 0;
  } cases[] = {
      {"both", "CPUUsageNSec=123\nMemoryCurrent=456\n", 123, 456},
      {"accounting off", "CPUUsageNSec=[not set]\nMemoryCurrent=[not set]\n", 0, std::nullopt},
      {"spaces and order", "  MemoryCurrent=9 \n CPUUsageNSec=8\n", 8, 9},
      {"an empty group", "CPUUsageNSec=0\nMemoryCurrent=0\n", 0, 0},
      {"nothing", "", 0, std::nullopt},
      {"I/O read and written", "CPUUsageNSec=1\nIOReadBytes=4096\nIOWriteBytes=1024\n", 1,
       std::nullopt, 5120},
      {"I/O not counted",
       "IOReadBytes=[not set]\nIOWriteBytes=18446744073709551615\nCPUUsageNSec=2\n", 2,
       std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SliceCounters got = parseSliceStat(c.text);
    EXPECT_EQ(got.cpu, c.cpu);
    EXPECT_EQ(got.mem, c.mem);
    EXPECT_EQ(got.io, c.io);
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
  EXPECT_EQ(carol.mem, std::nullopt) << "a figure systemd does not track";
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

// The service-manager stand-in over a temporary root, with the given units; every unit is
// stopped again when the test ends.
struct ServiceManager {
  base::TempDir root{"metrics-svcman"};
  std::vector<std::string> units;
  explicit ServiceManager(const std::map<std::string, std::string>& files) {
    const std::string dir = root.path() + "/etc/systemd/system";
    fs::create_directories(dir);
    fs::create_directories(root.path() + "/state");
    ::setenv("SVCMAN_ROOT", root.path().c_str(), 1);
    ::setenv("SVCMAN_STATE", (root.path() + "/state").c_str(), 1);
    system::SetServiceManagerStandIn(SVCMAN_BIN_DIR);
    for (const auto& [name, text] : files) {
      std::ofstream(dir + "/" + name) << text;
      units.push_back(name);
    }
  }
  ~ServiceManager() {
    std::vector<std::string> args = {"stop"};
    args.insert(args.end(), units.begin(), units.end());
    base::Ignore(system::RunOutput("systemctl", args));
    system::SetServiceManagerStandIn("");
  }
  ::testing::AssertionResult run(const std::string& verb, const std::string& unit) {
    auto r = system::RunOutput("systemctl", {verb, unit});
    if (!r)
      return ::testing::AssertionFailure() << verb << " " << unit << ": " << r.error().message();
    return ::testing::AssertionSuccess();
  }
};

constexpr const char* kBusyUnit =
    "[Service]\nSlice=hosting-bob.slice\nExecStart=/bin/sh -c 'while :; do :; done'\n";

// Waits (polling, with a deadline) until the service of app has used at least nanos of CPU.
::testing::AssertionResult cpuReaches(const AppRef& app, uint64_t nanos) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  uint64_t seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = appStatuses({app})[app.ID].CPUNanos;
    if (seen >= nanos) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ::testing::AssertionFailure() << app.ID << " used only " << seen << " ns";
}

// The host readers over the service-manager stand-in running real processes: all slices in one
// systemctl run and all applications' services in another, a busy account's CPU measured from
// its slice's counter, an idle one near 0 and a unit the host does not know as not running.
TEST(AccountCollector, SlicesAndServicesOverTheServiceManager) {
  ServiceManager svc({{"panel-app-bob-shop.service", kBusyUnit},
                      {"panel-app-ann-blog.service",
                       "[Service]\nSlice=hosting-ann.slice\nExecStart=/bin/sleep 600\n"}});
  ASSERT_TRUE(svc.run("start", "panel-app-bob-shop.service"));
  ASSERT_TRUE(svc.run("start", "panel-app-ann-blog.service"));

  auto apps = appStatuses({{"bob", "shop"}, {"ann", "blog"}, {"eve", "none"}});
  EXPECT_TRUE(apps["shop"].Active);
  EXPECT_TRUE(apps["blog"].Active);
  EXPECT_FALSE(apps["none"].Active);
  EXPECT_EQ(apps["none"].CPUNanos, 0u);

  Collector c(dir(svc.root), {.accounts =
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
  nlohmann::json line = lastLine(dir(svc.root), std::time(nullptr));
  ASSERT_TRUE(line.is_object());
  EXPECT_GT(line["u"]["bob"]["c"].get<double>(), 0) << line.dump();
  EXPECT_LT(line["u"]["ann"]["c"].get<double>(), line["u"]["bob"]["c"].get<double>());
}

// The application collector over real services: a busy service measures above 0 from its
// second reading, one started after priming shows 0 in its first sample however busy it is,
// and a restarted service (its counter starting again) shows 0 once and then measures again.
TEST(AppCollector, RealServicesAddedAndRestarted) {
  ServiceManager svc(
      {{"panel-app-bob-shop.service", kBusyUnit}, {"panel-app-bob-api.service", kBusyUnit}});
  ASSERT_TRUE(svc.run("start", "panel-app-bob-shop.service"));
  const std::string store = svc.root.path() + "/appmetrics";
  fs::create_directories(store);
  std::vector<AppRef> apps = {{"bob", "shop"}};
  AppCollector c(store, {.apps = [&] { return apps; }});
  c.prime();
  const uint64_t primed = appStatuses(apps)["shop"].CPUNanos;
  ASSERT_TRUE(cpuReaches({"bob", "shop"}, primed + 1'000'000'000));
  ASSERT_TRUE(svc.run("start", "panel-app-bob-api.service"));
  apps.push_back({"bob", "api"});
  ASSERT_TRUE(cpuReaches({"bob", "api"}, 100'000'000));
  auto sampled = [&] {
    c.sample();
    return lastLine(store, std::time(nullptr))["a"];
  };
  nlohmann::json first = sampled();
  EXPECT_GT(first["shop"]["c"].get<double>(), 0) << first.dump();
  EXPECT_EQ(first["shop"]["up"], 1);
  EXPECT_GT(first["shop"]["m"].get<int64_t>(), -1);
  EXPECT_EQ(first["api"]["c"].get<double>(), 0) << "no reading before this one: " << first.dump();

  ASSERT_TRUE(svc.run("restart", "panel-app-bob-shop.service"));
  nlohmann::json restarted = sampled();
  EXPECT_EQ(restarted["shop"]["c"].get<double>(), 0) << restarted.dump();
  EXPECT_EQ(restarted["shop"]["up"], 1);
  EXPECT_GT(restarted["api"]["c"].get<double>(), 0) << restarted.dump();

  const uint64_t fresh = appStatuses({{"bob", "shop"}})["shop"].CPUNanos;
  ASSERT_TRUE(cpuReaches({"bob", "shop"}, fresh + 200'000'000));
  nlohmann::json again = sampled();
  EXPECT_GT(again["shop"]["c"].get<double>(), 0) << again.dump();
}

// Stops the nginx of a pid file when the test ends, however it ends.
struct nginxStopper {
  std::string pidFile;
  ~nginxStopper() {
    std::ifstream in(pidFile);
    pid_t pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGQUIT);
  }
};

// The traffic of a site as a real nginx on loopback writes it to the site's log in the account's
// log directory, asked by curl for bodies of known sizes: growth after priming, a log rotated
// to a new inode (nginx reopening it), a truncated log and a site whose log is seen first.
TEST(AccountCollector, CountsWhatARealNginxServes) {
  if (::access("/usr/sbin/nginx", X_OK) != 0 || ::access("/usr/bin/curl", X_OK) != 0)
    GTEST_SKIP() << "nginx or curl missing";
  system::testing::InSandbox(
      [] {
        base::TempDir tmp("metrics-nginx");
        const std::string logs = system::AccountLogDir("bob");
        fs::create_directories(logs);
        const std::string shop = logs + "/shop-access.log", blog = logs + "/blog-access.log";
        const std::string pid = tmp.path() + "/nginx.pid";
        fs::create_directories("/var/log/nginx");  // where nginx logs before reading its file
        // Bodies of 1,000 and 2,500 bytes, and an empty 204 that only shows that a log is
        // written to.
        std::ofstream(tmp.path() + "/nginx.conf")
            << "daemon on; worker_processes 1; user nobody nogroup; pid " << pid << "; error_log "
            << tmp.path() << "/error.log;\n"
            << "events {}\nhttp {\n  access_log off;\n"
            << "  client_body_temp_path " << tmp.path() << "; proxy_temp_path " << tmp.path()
            << "; fastcgi_temp_path " << tmp.path() << "; uwsgi_temp_path " << tmp.path()
            << "; scgi_temp_path " << tmp.path() << ";\n"
            << "  server { listen 127.0.0.1:8081; access_log " << shop << " combined;\n"
            << "    location /a { return 200 '" << std::string(1000, 'a') << "'; }\n"
            << "    location /b { return 200 '" << std::string(2500, 'b') << "'; }\n"
            << "    location /ping { return 204; } }\n"
            << "  server { listen 127.0.0.1:8082; access_log " << blog << " combined;\n"
            << "    location /b { return 200 '" << std::string(2500, 'b') << "'; } }\n}\n";
        ASSERT_EQ(std::system(("/usr/sbin/nginx -c " + tmp.path() + "/nginx.conf -p " + tmp.path() +
                               " >/dev/null 2>&1")
                                  .c_str()),
                  0);
        nginxStopper stop{pid};
        auto get = [](const std::string& path, int port = 8081) {
          return std::system(
                     ("curl -sf -o /dev/null http://127.0.0.1:" + std::to_string(port) + path)
                         .c_str()) == 0;
        };
        // Asks /ping until a line reaches the shop's log at its path: nginx is listening, or has
        // reopened its log after a rotation.
        auto logged = [&] {
          auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            if (get("/ping") && fs::file_size(shop, ec) > 0 && !ec) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          return false;
        };
        ASSERT_TRUE(logged());

        FakeHost h;
        h.accounts = {{"bob"}};
        h.sites = {{"bob", shop}};
        Collector c(dir(tmp), h.sources());
        c.prime();
        // One worker serves every request in turn, so once a later request is answered the
        // lines of the earlier ones are written; /ping's own line counts 0 bytes.
        auto pass = [&] {
          EXPECT_TRUE(get("/ping"));
          h.now += 10;
          c.sample();
          return lastLine(dir(tmp), h.now)["u"]["bob"]["x"].get<double>() * 10;  // bytes
        };
        struct Step {
          const char* name;
          std::function<void()> change;
          double bytes;
        } steps[] = {
            {"growth after priming",
             [&] {
               ASSERT_TRUE(get("/a"));
               ASSERT_TRUE(get("/a"));
               ASSERT_TRUE(get("/b"));
             },
             4500},
            {"nothing served", [] {}, 0},
            {"rotated: the new file from its start",
             [&] {
               fs::rename(shop, shop + ".1");
               std::ifstream in(pid);
               pid_t master = 0;
               ASSERT_TRUE(in >> master);
               ASSERT_EQ(::kill(master, SIGUSR1), 0);
               ASSERT_TRUE(logged());
               ASSERT_TRUE(get("/b"));
               // Empty answers that make the log longer than it will be once truncated.
               for (int i = 0; i < 10; ++i) ASSERT_TRUE(get("/ping"));
             },
             2500},
            {"truncated: from its start",
             [&] {
               fs::resize_file(shop, 0);
               ASSERT_TRUE(get("/a"));
             },
             1000},
            {"a site whose log is seen first counts nothing",
             [&] {
               ASSERT_TRUE(get("/b", 8082));
               h.sites.push_back({"bob", blog});
             },
             0},
            {"and what it serves after that",
             [&] {
               ASSERT_TRUE(get("/b", 8082));
               ASSERT_TRUE(get("/a"));
             },
             3500},
        };
        for (const Step& s : steps) {
          SCOPED_TRACE(s.name);
          s.change();
          EXPECT_DOUBLE_EQ(pass(), s.bytes);
        }
      },
      true);
}

}  // namespace
}  // namespace panel::metrics
