/*
 * Pins the exact size texts with tables that lean on the borders: unit changes, rounding and the
 * largest counts.
 */
#include "internal/base/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace panel::base {
namespace {

TEST(HumanBytes, ChangesUnitAtEachPowerOf1024) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1280, "1.2 KiB"},  // halves round to even, as printing with one decimal does
      {1792, "1.8 KiB"},
      {(int64_t{5} << 20) + 52428, "5.0 MiB"},
      {(int64_t{5} << 20) + 52429, "5.1 MiB"},
      {102400, "100.0 KiB"},
      {1048575, "1024.0 KiB"},  // the unit is chosen before rounding
      {1048576, "1.0 MiB"},
      {int64_t{512} << 20, "512.0 MiB"},
      {(int64_t{1} << 30) - 1, "1024.0 MiB"},
      {int64_t{1} << 30, "1.0 GiB"},
      {int64_t{1} << 40, "1.0 TiB"},
      {int64_t{1} << 50, "1.0 PiB"},
      {int64_t{1} << 60, "1.0 EiB"},
      {kMax, "8.0 EiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(humanBytes(c.n), c.want);
  }
}

TEST(HumanKB, CountsKiBInTheSameUnits) {
  // The largest count times 1024 does not fit in 64 bits, so humanKB caps it and prints the
  // largest byte count.
  struct Case {
    uint64_t kib;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1, "1.0 KiB"},
      {1023, "1023.0 KiB"},
      {1024, "1.0 MiB"},
      {5242880, "5.0 GiB"},
      {uint64_t{1} << 40, "1.0 PiB"},
      {std::numeric_limits<uint64_t>::max(), "8.0 EiB"},  // no overflow into negative bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kib);
    EXPECT_EQ(humanKB(c.kib), c.want);
  }
}

}  // namespace
}  // namespace panel::base
