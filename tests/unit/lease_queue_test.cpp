/*
 * LeaseQueue holds waiters up to a bound, in order of arrival. join adds a waiter with its arrival
 * time or refuses when full, leave removes one from any place with a reason, and serve_first hands
 * back the oldest and records how long it waited. figures() reports the length, the refusals by
 * reason, and a histogram and sum of the waits served.
 */
#include "backends/lease_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <vector>

#include "backends/registry.h"

namespace {

// Grants are ignored; the tests only look at which waiter serve_first returns.
struct Waiter final : LeaseWaiter {
  void granted(ConnLease) override {}
};

using Clock = LeaseQueue::Clock;
using std::chrono::milliseconds;

TEST(LeaseQueue, ServesInOrderOfComingAndSkipsThoseWhoLeft) {
  std::array<Waiter, 5> waiters;
  LeaseQueue queue(10);
  const Clock::time_point now = Clock::now();
  for (Waiter& waiter : waiters) ASSERT_TRUE(queue.join(waiter, now));
  EXPECT_TRUE(queue.leave(waiters[0], QueueExit::kClientLeft));  // the first
  EXPECT_TRUE(queue.leave(waiters[2], QueueExit::kClientLeft));  // one between
  EXPECT_TRUE(queue.leave(waiters[4], QueueExit::kTimedOut));    // the last
  EXPECT_FALSE(queue.leave(waiters[4], QueueExit::kTimedOut));   // gone already
  // Five joined and three left, so two are still waiting.
  EXPECT_EQ(queue.figures().length, 2);
  std::vector<LeaseWaiter*> served;
  while (LeaseWaiter* waiter = queue.serve_first(now)) served.push_back(waiter);
  EXPECT_EQ(served, (std::vector<LeaseWaiter*>{&waiters[1], &waiters[3]}));
  EXPECT_TRUE(queue.empty());
  EXPECT_FALSE(queue.leave(waiters[1], QueueExit::kClientLeft));  // served: its lease is on its way
  // The queue works on as before once emptied.
  ASSERT_TRUE(queue.join(waiters[0], now));
  EXPECT_EQ(queue.serve_first(now), &waiters[0]);
  // Only the kTimedOut leave counts as a refusal. The kClientLeft leaves and the repeated leave
  // that failed add nothing.
  EXPECT_EQ(queue.figures().refused_timeout, 1);
}

TEST(LeaseQueue, RefusesBeyondItsBoundAndTakesAgainOnceThereIsRoom) {
  std::array<Waiter, 3> waiters;
  LeaseQueue queue(2);
  const Clock::time_point now = Clock::now();
  EXPECT_TRUE(queue.join(waiters[0], now));
  EXPECT_TRUE(queue.join(waiters[1], now));
  // The third join finds the bound of 2 reached, so it is refused and counted in refused_full.
  EXPECT_FALSE(queue.join(waiters[2], now));
  EXPECT_EQ(queue.figures().refused_full, 1);
  queue.serve_first(now);
  // Serving one waiter frees a place, so the refused waiter can now join.
  EXPECT_TRUE(queue.join(waiters[2], now));

  LeaseQueue none(0);  // a bound of 0: nobody waits
  EXPECT_FALSE(none.join(waiters[0], now));
}

TEST(LeaseQueue, CountsEachServedWaitInItsBucket) {
  std::array<Waiter, 3> waiters;
  LeaseQueue queue(10);
  const Clock::time_point start = Clock::now();
  for (Waiter& waiter : waiters) queue.join(waiter, start);
  // A wait is the serve time minus the join time. 3 ms falls in bucket 0, 700 ms in bucket 5, and
  // 60 s is past every bound, so it lands in the final bucket.
  queue.serve_first(start + milliseconds(3));       // at most 0.005 s
  queue.serve_first(start + milliseconds(700));     // at most 1 s
  queue.serve_first(start + milliseconds(60'000));  // past every bound
  const QueueFigures& figures = queue.figures();
  EXPECT_EQ(figures.waits_by_bucket[0], 1);
  EXPECT_EQ(figures.waits_by_bucket[5], 1);
  EXPECT_EQ(figures.waits_by_bucket.back(), 1);
  // The seconds add up the three waits: 0.003 + 0.7 + 60 = 60.703.
  EXPECT_NEAR(figures.waited_seconds, 60.703, 1e-9);
}

}  // namespace
