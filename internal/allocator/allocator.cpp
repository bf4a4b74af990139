#include "internal/allocator/allocator.h"

#include <mimalloc.h>

#include <cerrno>

namespace panel::allocator {

void ReturnFreeMemory() { mi_collect(true); }

int WaitForSignal(const sigset_t& set, std::chrono::seconds period) {
  const timespec every{.tv_sec = static_cast<time_t>(period.count()), .tv_nsec = 0};
  for (;;) {
    int sig = sigtimedwait(&set, nullptr, &every);
    if (sig > 0) return sig;
    if (errno == EAGAIN) ReturnFreeMemory();
  }
}

}  // namespace panel::allocator
