#include "internal/allocator/allocator.h"

#include <mimalloc.h>

#include <algorithm>
#include <cerrno>

namespace panel::allocator {

namespace {

// mimalloc hands the free pages of a segment that is still in use back to the system only
// some time after they were freed, and only when that segment is worked on again, which
// never happens on a thread that has gone quiet: without this, what a collection frees there
// would stay resident.
[[maybe_unused]] const bool decommitAtOnce = [] {
  mi_option_set(mi_option_decommit_delay, 0);
  return true;
}();

}  // namespace

void ReturnFreeMemory() { mi_collect(true); }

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
