#include "internal/base/bytes.h"

#include <fmt/format.h>

#include <limits>

namespace panel::base {

std::string humanBytes(int64_t bytes) {
  constexpr int64_t kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{} B", bytes);
  int64_t div = kUnit;
  int exp = 0;
  for (int64_t q = bytes / kUnit; q >= kUnit && exp < 5; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(bytes) / static_cast<double>(div),
                     "KMGTPE"[exp]);
}

std::string humanKB(uint64_t kib) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1024;
  if (kib > kMax) return humanBytes(std::numeric_limits<int64_t>::max());
  return humanBytes(static_cast<int64_t>(kib * 1024));
}

}  // namespace panel::base
