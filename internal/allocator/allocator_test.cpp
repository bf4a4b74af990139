#include "internal/allocator/allocator.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <thread>
#include <vector>

namespace panel::allocator {
namespace {

// Allocates nothing: an allocation would let the allocator tidy the calling thread's heap.
int64_t residentKB() {
  char buf[4096];
  int fd = ::open("/proc/self/status", O_RDONLY);
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  buf[n > 0 ? n : 0] = 0;
  const char* rss = std::strstr(buf, "VmRSS:");
  return rss != nullptr ? std::atoll(rss + 6) : -1;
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

// As on an I/O thread that serves a burst of connections and lives on: it allocated the
// blocks, other threads free them, a few outlive the burst (so the thread's segments stay in
// use), and then the thread has nothing to do.
TEST(Allocator, MemoryOfALiveQuietThreadGoesBackToTheSystem) {
  constexpr int kBlocks = 160'000, kKeepEvery = 1000;
  std::vector<void*> blocks(kBlocks);
  std::binary_semaphore allocated(0), freed(0);
  int64_t before = residentKB(), loaded = 0, quiet = 0;
  std::thread owner([&] {
    for (auto& b : blocks) {
      b = std::malloc(1500);
      std::memset(b, 1, 1500);
    }
    loaded = residentKB();
    allocated.release();
    freed.acquire();
    ReturnFreeMemory();
    quiet = residentKB();
  });
  allocated.acquire();
  std::thread([&] {
    for (int i = 0; i < kBlocks; ++i)
      if (i % kKeepEvery != 0) std::free(blocks[i]);
  }).join();
  freed.release();
  owner.join();
  ASSERT_GT(loaded - before, 200'000) << "the burst must show in the resident size";
  EXPECT_LT(quiet - before, (loaded - before) / 4)
      << "before " << before << " KB, loaded " << loaded << " KB";
  for (int i = 0; i < kBlocks; i += kKeepEvery) std::free(blocks[i]);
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
