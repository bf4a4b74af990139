/*
 * Checks that cancellations, deadlines and stop tokens reach down the tree of contexts and cut a
 * wait short.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace panel::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancellingTheParentEndsEveryChild) {
  auto [parent, cancelParent] = Context().WithCancel();
  auto [child, cancelChild] = parent.WithCancel();
  // A token without a stop source never fires, so this context can only end through its ancestors.
  Context grandchild = child.WithStopToken(std::stop_token());
  EXPECT_FALSE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().message(), "");
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    cancelParent();
  });
  EXPECT_TRUE(grandchild.WaitFor(10s));
  t.join();
  EXPECT_EQ(child.Err().message(), "context canceled");
  (void)cancelChild;
}

TEST(Context, DeadlineEndsTheWaitAndIsInherited) {
  auto [ctx, cancel] = Context().WithTimeout(30ms);
  // Asks for an hour but keeps the parent's earlier deadline.
  auto [child, cancelChild] = ctx.WithTimeout(1h);
  auto start = Context::Clock::now();
  EXPECT_TRUE(child.WaitFor(10s));
  // Proves the parent's deadline (30 ms) ends the child's wait, not the wait's own 10 s.
  EXPECT_LT(Context::Clock::now() - start, 5s);
  EXPECT_EQ(child.Err().message(), "context deadline exceeded");
  (void)cancel;
  (void)cancelChild;
}

TEST(Context, StopTokenAndOnCancel) {
  std::atomic<bool> called = false;
  std::stop_source src;
  Context ctx = Context().WithStopToken(src.get_token());
  // The handle must live until the stop, as dropping it unregisters the function. request_stop
  // runs the callbacks on this thread, so called is already set when it is checked.
  auto reg = ctx.OnCancel([&] { called = true; });
  EXPECT_FALSE(ctx.WaitFor(1ms));
  src.request_stop();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(called);
}

}  // namespace
}  // namespace panel::base
