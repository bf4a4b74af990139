#include "internal/migration/stall.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace panel::migration {
namespace {

using namespace std::chrono_literals;

struct pipePair {
  int r = -1, w = -1;
  pipePair() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~pipePair() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  void closeWrite() {
    ::close(w);
    w = -1;
  }
};

TEST(StallCopy, ATrickleLivesLongerThanThePeriod) {
  pipePair p;
  std::thread feeder([&] {
    // Ten bytes, one every 50 ms: the copy runs about five periods, never one without a byte.
    for (int i = 0; i < 10; i++) {
      EXPECT_EQ(::write(p.w, "x", 1), 1);
      std::this_thread::sleep_for(50ms);
    }
    p.closeWrite();
  });
  FdSource src(p.r);
  base::StringWriter out;
  CopyResult got = copyWithStall(out, src, 1000ms);
  feeder.join();
  ASSERT_TRUE(got.err) << got.err.error().message();
  EXPECT_EQ(got.n, 10);
  EXPECT_EQ(out.str(), "xxxxxxxxxx");
}

TEST(StallCopy, SilenceEndsTheCopyWithTheStallText) {
  pipePair p;
  ASSERT_EQ(::write(p.w, "abc", 3), 3);
  FdSource src(p.r);
  base::StringWriter out;
  // The writer stays open and silent: only the stall limit ends the copy (without it the test
  // holds until ctest's time-out).
  CopyResult got = copyWithStall(out, src, 200ms);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.err.error().message(), "transfer stalled (no data for 200ms)");
  EXPECT_EQ(got.n, 3);
  EXPECT_EQ(out.str(), "abc");
}

}  // namespace
}  // namespace panel::migration
