#pragma once
// The programs' allocator is mimalloc, linked in place of malloc. A thread that ends leaves its
// freed memory in segments that only a collection on the main thread hands back to the system,
// so after a burst of connections (whose handler and writer threads then end) a long-running
// program must collect from its main thread now and then.
//
//   sigset_t stop = ...;  // blocked in every thread
//   int sig = allocator::WaitForSignal(stop);

#include <signal.h>

#include <chrono>

namespace panel::allocator {

// Hands the memory of ended threads and the main thread's own free pages back to the system.
// Does that only when called on the program's main thread.
void ReturnFreeMemory();

// Waits on the main thread for one of the blocked signals in set and returns it, returning free
// memory to the system every period meanwhile.
int WaitForSignal(const sigset_t& set, std::chrono::seconds period = std::chrono::seconds(10));

}  // namespace panel::allocator
