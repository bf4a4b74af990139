#include "internal/allocator/allocator.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace panel::allocator {
namespace {

int64_t residentKB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  return -1;
}

// As after a burst of connections: many threads allocate, others free, and all of them end.
TEST(Allocator, MemoryOfEndedThreadsGoesBackToTheSystem) {
  constexpr int kThreads = 16, kBlocks = 160'000;
  std::vector<void*> blocks(kBlocks);
  auto onThreads = [&](auto&& work) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (auto& th : threads) th.join();
  };
  int64_t before = residentKB();
  onThreads([&](int t) {
    for (int i = t; i < kBlocks; i += kThreads) {
      blocks[i] = std::malloc(1500);
      std::memset(blocks[i], 1, 1500);
    }
  });
  int64_t loaded = residentKB();
  ASSERT_GT(loaded - before, 200'000) << "the burst must show in the resident size";
  onThreads([&](int t) {
    for (int i = (t + 1) % kThreads; i < kBlocks; i += kThreads) std::free(blocks[i]);
  });

  ReturnFreeMemory();
  EXPECT_LT(residentKB() - before, (loaded - before) / 4)
      << "before " << before << " KB, loaded " << loaded << " KB";
}

TEST(Allocator, WaitForSignalReturnsTheSignal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, nullptr), 0);
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(::getpid(), SIGUSR1);
  }).detach();
  // A period shorter than the wait: collections run in between and the wait goes on.
  EXPECT_EQ(WaitForSignal(set, std::chrono::seconds(1)), SIGUSR1);
}

}  // namespace
}  // namespace panel::allocator
