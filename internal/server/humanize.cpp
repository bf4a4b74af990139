/*
 * Turns sizes and durations into short texts by plain arithmetic, with no shared state. The byte
 * scaler picks its unit from whole quotients, the kilobyte one divides a double step by step, and
 * the duration one cuts down to whole units.
 */
#include "internal/server/humanize.h"

#include <fmt/format.h>

namespace panel::server {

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

std::string humanKB(uint64_t kb) {
  constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(kb);
  size_t unit = 0;
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  // The choice is made before rounding: 102359 KB is 99.96 MB, below 100, and so reads "100.0 MB".
  if (v >= 100 || unit == 0) return fmt::format("{:.0f} {}", v, kUnits[unit]);
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string humanDur(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return "\u2014";
  int64_t hours = std::chrono::duration_cast<std::chrono::hours>(d).count();
  // 27 h 15 m gives 27 hours and 15 minutes, then "1d 3h" with the minutes dropped.
  int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count() % 60;
  int64_t days = hours / 24;
  hours -= days * 24;
  if (days > 0) return fmt::format("{}d {}h", days, hours);
  if (hours > 0) return fmt::format("{}h {}m", hours, minutes);
  return fmt::format("{}m", minutes);
}

}  // namespace panel::server
