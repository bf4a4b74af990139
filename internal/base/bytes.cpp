#include "internal/base/bytes.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace panel::base {

std::string humanBytes(int64_t bytes) {
  constexpr int64_t kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{} B", bytes);
  int exp = 0;
  for (int64_t q = bytes / kUnit; q >= kUnit && exp < 5; q /= kUnit) ++exp;
  // Pages print a size per row, and formatting a double costs more than the rest of the row:
  // the tenths come from integers instead, rounded as printing the quotient with one decimal
  // rounds it (to the nearest, halves to even). Dividing by a power of two is exact, so the
  // digits are the same as long as the count itself is exact in a double; a larger one is
  // first rounded as the double rounds it.
  uint64_t count = static_cast<uint64_t>(bytes);
  if (count >> 53) count = static_cast<uint64_t>(static_cast<double>(bytes));
  using Wide = unsigned __int128;
  int shift = 10 * (exp + 1);
  Wide scaled = Wide{count} * 10;
  uint64_t tenths = static_cast<uint64_t>(scaled >> shift);
  Wide rest = scaled & ((Wide{1} << shift) - 1), half = Wide{1} << (shift - 1);
  if (rest > half || (rest == half && (tenths & 1))) ++tenths;

  char buf[32];
  char* end = buf + sizeof buf;
  char* p = end;
  for (char c : {'B', 'i', "KMGTPE"[exp], ' '}) *--p = c;
  *--p = static_cast<char>('0' + tenths % 10);
  *--p = '.';
  for (uint64_t whole = tenths / 10;; whole /= 10) {
    *--p = static_cast<char>('0' + whole % 10);
    if (whole < 10) break;
  }
  return std::string(p, end);
}

std::string humanKB(uint64_t kib) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1024;
  if (kib > kMax) return humanBytes(std::numeric_limits<int64_t>::max());
  return humanBytes(static_cast<int64_t>(kib * 1024));
}

}  // namespace panel::base
