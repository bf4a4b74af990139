#include "internal/allocator/allocator.h"

#include <mimalloc.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace panel::allocator {

namespace {

// mimalloc hands the free pages of a segment back to the system decommit_delay after they were
// freed, and only when that segment is worked on again. Handing them back at once (a delay of 0)
// makes every request that needs a large buffer fault its pages in again; a second's delay keeps
// them for a thread that is busy, and what a quiet thread keeps is handed back by its
// collections (ReturnFreeMemory, which collects with no delay at all).
constexpr long kDecommitDelayMs = 1000;

[[maybe_unused]] const bool decommitDelay = [] {
  mi_option_set(mi_option_decommit_delay, kDecommitDelayMs);
  return true;
}();

// Collections under way; the delay is 0 while there is one.
std::mutex collectingMu;
int collecting = 0;

}  // namespace

void ReturnFreeMemory() {
  // The collection hands back at once what it frees; the pages other threads free meanwhile
  // are handed back at once too, which only costs them a later fault.
  {
    std::scoped_lock lock(collectingMu);
    if (collecting++ == 0) mi_option_set(mi_option_decommit_delay, 0);
  }
  mi_collect(true);
  std::scoped_lock lock(collectingMu);
  if (--collecting == 0) mi_option_set(mi_option_decommit_delay, kDecommitDelayMs);
}

void QuietCollector::Collect() {
  ReturnFreeMemory();
  wait = std::min(wait * 2, kLongestWait);
}

int WaitForSignal(const sigset_t& set, std::chrono::seconds period) {
  const timespec every{.tv_sec = static_cast<time_t>(period.count()), .tv_nsec = 0};
  for (;;) {
    int sig = sigtimedwait(&set, nullptr, &every);
    if (sig > 0) return sig;
    if (errno == EAGAIN) ReturnFreeMemory();
  }
}

}  // namespace panel::allocator
