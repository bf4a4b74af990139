/*
 * Tests the change detector, the producers on a real bus, the process sampler on the running host
 * and the connection counts on fixed text. The producer test swaps in builders that count their
 * calls and shortens the periods, then compares call counts, thread counts and received events as
 * subscriptions come and go. It relies on timing and on /proc, so waits for progress go through
 * eventually, while checks that nothing happens sleep for a fixed time.
 */
#include "internal/livefeed/producers.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace panel::livefeed {
namespace {

using namespace std::chrono_literals;

// Waits until pred holds, at most 30 s.
bool eventually(const std::function<bool()>& pred) {
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !pred() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  // Asked once more, so a condition that comes true right at the deadline still counts.
  return pred();
}

// Linux lists one numeric entry per thread of the process here; the dot entries are not threads.
size_t threadCount() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

TEST(LiveFeed, ChangeDetectorPassesOnlyNewPictures) {
  onChange changed;
  EXPECT_EQ(changed(R"({"a":1})"), R"({"a":1})");
  EXPECT_EQ(changed(R"({"a":1})"), std::nullopt);
  EXPECT_EQ(changed(R"({"a":[1,2]})"), R"({"a":[1,2]})");
  EXPECT_EQ(changed(R"({"a":[1,2]})"), std::nullopt);
}

TEST(LiveFeed, ProducersRunOnlyWhileWatchedAndPublishOnChange) {
  events::Bus bus;
  // Indexed in the order of the Builders members: 0 is svc, 1 vitals, 2 top, 3 conns, 4 mailq, 5
  // dash and 6 fw.
  std::atomic<int> calls[7] = {};
  std::atomic<int> vitalsValue{0};
  Builders b;
  auto counter = [&](int i, std::string value) {
    return [&calls, i, value] {
      ++calls[i];
      return value;
    };
  };
  b.svc = counter(0, "[]");
  b.vitals = [&] {
    ++calls[1];
    return "{\"v\":" + std::to_string(vitalsValue.load()) + "}";
  };
  b.top = counter(2, "{}");
  b.conns = counter(3, R"({"ftp":0,"http":0})");
  b.mailq = counter(4, "{}");
  b.dash = counter(5, "{}");
  b.fw = counter(6, "{}");
  size_t idleThreads = threadCount();
  registerEventProducers(bus, b, 0.01);  // periods of 30 to 70 ms
  // Longer than two of the longest periods (70 ms), so a producer running unwatched would have
  // been called by now.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(threadCount(), idleThreads) << "a producer thread runs with nobody watching";
  for (auto& c : calls) EXPECT_EQ(c.load(), 0);

  {
    auto [admin, replay] = bus.Subscribe({"vitals", "top", "conns"}, "", 0);
    auto [alice, none] = bus.Subscribe({"vitals", "top", "conns"}, "alice", 0);
    // Three more threads, not six: the two subscriptions share one producer per topic.
    EXPECT_EQ(threadCount(), idleThreads + 3);
    EXPECT_TRUE(eventually([&] { return calls[1] > 3 && calls[2] > 3 && calls[3] > 0; }));
    vitalsValue = 1;
    // The builder raises its count before it reads the value, so a single further call would not
    // prove that the new value was published; waiting for several does.
    int sampled = calls[1];
    EXPECT_TRUE(eventually([&] { return calls[1] > sampled + 3; }));
    // Several samples each, but only the changed pictures were published.
    std::vector<std::string> got;
    while (auto ev = admin.TryReceive()) got.push_back(ev->Topic + ev->Data);
    // The topics are sampled on separate threads, so the order of events between them is not
    // fixed.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{R"(conns{"ftp":0,"http":0})", "top{}",
                                             R"(vitals{"v":0})", R"(vitals{"v":1})"}));
    // Status pictures belong to administrators; an account subscription gets none of them.
    EXPECT_FALSE(alice.TryReceive().has_value());
    for (int i : {0, 4, 5, 6}) EXPECT_EQ(calls[i].load(), 0) << "topic nobody watches was sampled";
  }
  // The end of the block above destroys both subscriptions, which must be enough to end the
  // threads.
  EXPECT_TRUE(eventually([&] { return threadCount() == idleThreads; }));
  int after = calls[2].load();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(calls[2].load(), after);

  // A restart publishes nothing unchanged, and the newest ring event is still the picture.
  auto [again, replay] = bus.Subscribe({"top"}, "", 0);
  // Two more calls must have started, so at least one has run to its end and had its chance to
  // publish.
  EXPECT_TRUE(eventually([&] { return calls[2] > after + 1; }));
  EXPECT_FALSE(again.TryReceive().has_value());
  auto latest = bus.Latest({"top"}, "");
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].Data, "{}");
}

TEST(LiveFeed, TopSamplerSeesThisProcessWorking) {
  TopSampler top("/proc");
  // This first sample only sets the starting counters; the spin below then falls between two
  // readings.
  top.obsTopSnapshot();
  auto until = std::chrono::steady_clock::now() + 300ms;
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  topData d = top.obsTopSnapshot();
  EXPECT_GT(d.Tasks, 1);
  // At least this process is running while it reads its own state.
  EXPECT_GE(d.Running, 1);
  auto self = std::find_if(d.Procs.begin(), d.Procs.end(),
                           [](const topProc& p) { return p.Pid == ::getpid(); });
  ASSERT_NE(self, d.Procs.end());
  // A loaded machine gives the spinning test less than a whole core, but never nothing.
  EXPECT_GT(self->CPU, 0.0);
  EXPECT_EQ(self->User, std::string(::getpwuid(::getuid())->pw_name));
  // This process is too small to show a tenth of a percent on a large host; the biggest is not.
  EXPECT_GT(std::max_element(d.Procs.begin(), d.Procs.end(),
                             [](const topProc& a, const topProc& b) { return a.Mem < b.Mem; })
                ->Mem,
            0.0);
  EXPECT_NE(self->Cmd.find("livefeed_test"), std::string::npos) << self->Cmd;
  EXPECT_EQ(d.Ncores, static_cast<int64_t>(std::thread::hardware_concurrency()));
  EXPECT_EQ(d.Cores.size(), static_cast<size_t>(d.Ncores));
  EXPECT_FALSE(d.MemTot.empty());
  // Three averages with two decimals each hold exactly three points.
  EXPECT_EQ(std::count(d.Load.begin(), d.Load.end(), '.'), 3) << d.Load;
  EXPECT_EQ(d.Procs.front().CPU >= self->CPU, true);
}

TEST(LiveFeed, ConnectionCountsByLocalPort) {
  // Ports 443 and 80 make http 2, with the IPv6 line included, and port 21 makes ftp 1. Port 22
  // belongs to neither, and the last line has 443 on the peer's side, so it is an outgoing
  // connection and not counted.
  auto counts = connsFromSS(
      "0 0 10.0.0.1:443 203.0.113.5:50122\n"
      "0 0 [2001:db8::1]:80 [2001:db8::2]:40000\n"
      "0 0 10.0.0.1:21 203.0.113.5:50123\n"
      "0 0 10.0.0.1:22 203.0.113.5:50124\n"
      "0 0 127.0.0.1:50000 127.0.0.1:443\n");
  EXPECT_EQ(counts["http"], 2);
  EXPECT_EQ(counts["ftp"], 1);
}

}  // namespace
}  // namespace panel::livefeed
