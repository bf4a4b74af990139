#pragma once
// The programs' allocator is mimalloc, linked in place of malloc. A thread that ends leaves its
// freed memory in segments that only a collection on the main thread hands back to the system,
// so after a burst of connections (whose handler and writer threads then end) a long-running
// program must collect from its main thread now and then.
//
// A thread that lives on after a burst keeps the burst's memory too: its blocks that other
// threads free are only marked, and its empty pages are only found, when it allocates again.
// Such a thread (an I/O or poller loop) calls ReturnThreadMemory once it has been quiet for
// kQuietPeriod after work.
//
//   sigset_t stop = ...;  // blocked in every thread
//   int sig = allocator::WaitForSignal(stop);

#include <signal.h>

#include <chrono>

namespace panel::allocator {

// Hands the memory of ended threads and the main thread's own free pages back to the system.
// Does that only when called on the program's main thread.
void ReturnFreeMemory();

// Hands the free pages of the calling thread's heap back to the system, those of its blocks
// that other threads freed included.
void ReturnThreadMemory();

// How long a thread that has worked waits for more work before it returns its free memory:
// long enough that a steady load never pays for it, short enough that memory comes back
// within seconds of a burst.
inline constexpr std::chrono::milliseconds kQuietPeriod{2000};

// Waits on the main thread for one of the blocked signals in set and returns it, returning free
// memory to the system every period meanwhile.
int WaitForSignal(const sigset_t& set, std::chrono::seconds period = std::chrono::seconds(10));

}  // namespace panel::allocator
