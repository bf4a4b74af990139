/*
 * Checks that TRY and TRY_WRAP hand on values and errors, using small helpers that succeed or fail
 * depending on the case. The helpers are chained, so a failure in an inner one has to cross a
 * macro to reach the test.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace panel::base {
namespace {

Result<int> parsePositive(int v) {
  if (v <= 0) return Err("not positive: {}", v);
  return v;
}

Result<int> doubled(int v) { return 2 * TRY_WRAP(parsePositive(v), "double {}", v); }

Result<void> openMissing() { return Err(ErrnoError("open /nope", ENOENT)); }

Result<void> chained() {
  TRY_WRAP(openMissing(), "load {}", "site");
  return {};
}

Result<std::unique_ptr<int>> moveOnly() { return std::make_unique<int>(7); }

// TRY moves the pointer out of the result; a copy would not compile, so building this is part of
// the check.
Result<int> unwrapMoveOnly() {
  std::unique_ptr<int> p = TRY(moveOnly());
  return *p;
}

TEST(Error, TryPropagatesAndWraps) {
  EXPECT_EQ(*doubled(4), 8);
  Result<int> bad = doubled(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "double -1: not positive: -1");
  EXPECT_EQ(*unwrapMoveOnly(), 7);
}

TEST(Error, WrapKeepsThePlatformCause) {
  Result<void> r = chained();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "load site: open /nope: no such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_FALSE(IsExist(r.error()));
  EXPECT_FALSE(IsNotExist(Error("plain")));
}

}  // namespace
}  // namespace panel::base
