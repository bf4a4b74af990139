/*
 * Turns a byte count into short text: whole divisions choose the unit, one floating division gives
 * the figure.
 */
#include "internal/server/human_size.h"

#include <fmt/format.h>

namespace panel::server {

std::string humanSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr std::string_view units = "KMGTPE";
  int64_t div = 1024;
  size_t exp = 0;
  // 1048576 starts at n = 1024, steps once and gives "1.0 MiB".
  for (int64_t n = bytes / 1024; n >= 1024 && exp + 1 < units.size(); n /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(bytes) / static_cast<double>(div),
                     units[exp]);
}

}  // namespace panel::server
