/*
 * Checks that contexts pass their end down to the contexts made from them, whether by cancel or by
 * deadline, and that sleeps and callbacks react to it. The last test covers the wait function
 * carried by Seams, which may be replaced or left real.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/context.h"
#include "core/seams.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParents) {
  Context root = Context::background().withCancel();
  Context child = root.withCancel();
  Context grandchild = child.withTimeout(1h);
  Context sibling = root.withCancel();

  child.cancel();
  ASSERT_TRUE(grandchild.err());
  EXPECT_TRUE(grandchild.err()->is(errCanceled()));
  EXPECT_EQ(errorKind(*grandchild.err()), ErrorKind::cancelled);
  EXPECT_FALSE(root.err());
  EXPECT_FALSE(sibling.err());

  root.cancel();
  EXPECT_TRUE(sibling.err()->is(errCanceled()));
  // A child made after its parent ended starts ended.
  EXPECT_TRUE(root.withCancel().err()->is(errCanceled()));
  EXPECT_FALSE(Context::background().err());
}

TEST(Context, DeadlineIsInheritedAndNeverExtended) {
  Context parent = Context::background().withTimeout(20ms);
  Context child = parent.withTimeout(1h);
  ASSERT_TRUE(child.deadline());
  // The hour asked for gives way to the parent's 20 ms, so the 10 second sleep below ends early,
  // with the deadline error and not the cancel error.
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  auto st = child.sleep(10s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errDeadlineExceeded()));
  EXPECT_TRUE(parent.err()->is(errDeadlineExceeded()));
}

TEST(Context, SleepEndsAtOnceOnCancelAndCallbacksRun) {
  Context ctx = Context::background().withCancel();
  std::atomic<int> calls = 0;
  // The returned registration keeps the callback in place, so it is held in a variable; the one in
  // the block below ends with its scope.
  auto reg = ctx.onDone([&] { ++calls; });
  {
    auto gone = ctx.onDone([&] { calls += 100; });  // unregistered before the cancel
  }
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  auto st = ctx.sleep(30s);
  t.join();
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errCanceled()));
  // Exactly 1: the joined thread has finished cancelling, and the dropped callback would have
  // added 100.
  EXPECT_EQ(calls, 1);
  // Registering on an ended context runs the callback at once.
  auto late = ctx.onDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(Context::background().sleep(1ms));
}

TEST(Context, WaitFunctionComesWithTheOperationsSeams) {
  std::vector<Clock::duration> waits;
  const Seams replaced{.wait = [&](const Context&, Clock::duration d) -> Status {
    waits.push_back(d);
    return {};
  }};
  EXPECT_TRUE(replaced.waitFor(Context::background(), 1h));
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0], Clock::duration(1h));
  // Other seams keep the real wait, which ends with the context.
  const Seams real;
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  // A real hour's wait would hang the test; the ended context makes it fail at once.
  EXPECT_FALSE(real.waitFor(cancelled, 1h));
  EXPECT_EQ(waits.size(), 1u);
}

}  // namespace
}  // namespace cv
