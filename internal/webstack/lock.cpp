/*
 * Hands out one process-wide mutex, built thread-safely on first use.
 */
#include "internal/webstack/lock.h"

namespace panel::webstack {

std::recursive_mutex& ApplyMutex() {
  static std::recursive_mutex mu;
  return mu;
}

}  // namespace panel::webstack
