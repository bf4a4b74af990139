#pragma once
// The programs' allocator is mimalloc, linked in place of malloc. A thread that ends leaves its
// freed memory in segments that only a collection on the main thread hands back to the system,
// so after a burst of connections (whose handler and writer threads then end) a long-running
// program must collect from its main thread now and then.
//
// A thread that lives on after a burst keeps the burst's memory too: its blocks that other
// threads free are only marked, and its empty pages are only found, when it allocates again.
// Such a thread (an I/O or poller loop) calls ReturnFreeMemory once it has been quiet for a
// while after work (QuietCollector).
//
//   sigset_t stop = ...;  // blocked in every thread
//   int sig = allocator::WaitForSignal(stop);

#include <signal.h>

#include <chrono>

namespace panel::allocator {

// Hands the free pages of the calling thread's heap back to the system, those of its blocks
// that other threads freed included; on the main thread also the memory of ended threads.
void ReturnFreeMemory();

// Paces the collections of a loop that waits for work: the first once it has been quiet for
// kQuietPeriod, long enough that a steady load never pays for it, then at doubling intervals
// up to a minute while it stays quiet, since other threads may free its blocks long after it
// last worked (a stream whose client has gone is found out by its next keep-alive). Those
// blocks are otherwise handed back by the thread's next allocation, which a new client would
// wait for.
//
//   allocator::QuietCollector quiet;
//   for (;;) if (waitForWork(quiet.Wait())) { work(); quiet.Worked(); } else quiet.Collect();
class QuietCollector {
 public:
  static constexpr std::chrono::milliseconds kQuietPeriod{2000};
  static constexpr std::chrono::milliseconds kLongestWait{64'000};

  // How long the loop waits for work before it calls Collect.
  std::chrono::milliseconds Wait() const { return wait; }
  void Worked() { wait = kQuietPeriod; }
  void Collect();

 private:
  std::chrono::milliseconds wait = kQuietPeriod;
};

// Waits on the main thread for one of the blocked signals in set and returns it, returning free
// memory to the system every period meanwhile.
int WaitForSignal(const sigset_t& set, std::chrono::seconds period = std::chrono::seconds(10));

}  // namespace panel::allocator
