/*
 * Tests a timer wheel through a fixture that advances it to fixed offsets from a start time rather
 * than following real time. Each timer appends its name to a shared log when it expires. The
 * checks cover the order timers fall due, cancellation and destruction, rescheduling, delays
 * longer than one round, long gaps between advances, a timer rescheduling itself from its own
 * expiry, and the reported next due time.
 */
#include "proxy/loop/timer_wheel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = TimerWheel::Clock;

// Logs its name on expiry and then runs an optional follow-up, which lets a test schedule the same
// timer again from inside expired().
struct Recorded : Timer {
  Recorded(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
  void expired() override {
    log.push_back(name);
    if (then) then();
  }
  std::vector<std::string>& log;
  std::string name;
  std::function<void()> then;
};

class Wheel : public testing::Test {
 protected:
  void advance_to(std::chrono::milliseconds since_start) { wheel_.advance(start_ + since_start); }

  // The wheel is built at this same time point, so the offsets given to advance_to line up with
  // the delays given to schedule.
  const Clock::time_point start_ = Clock::now();
  TimerWheel wheel_{start_};
  std::vector<std::string> log_;
};

TEST_F(Wheel, RunsATimerOnceItsDelayHasPassedAndNotBefore) {
  Recorded timer(log_, "t");
  wheel_.schedule(timer, 25ms);
  // 25ms have passed, yet nothing runs until 30ms: expiry waits for a later tick boundary.
  advance_to(29ms);
  EXPECT_TRUE(log_.empty());
  advance_to(30ms);
  EXPECT_EQ(log_, std::vector<std::string>{"t"});
  EXPECT_FALSE(timer.scheduled());
  advance_to(1s);
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(Wheel, RunsTimersInTheOrderTheyAreDue) {
  Recorded late(log_, "late"), early(log_, "early"), middle(log_, "middle");
  wheel_.schedule(late, 300ms);
  wheel_.schedule(early, 10ms);
  wheel_.schedule(middle, 100ms);
  advance_to(500ms);
  EXPECT_EQ(log_, (std::vector<std::string>{"early", "middle", "late"}));
}

TEST_F(Wheel, ACancelledOrDestroyedTimerNeverRuns) {
  Recorded cancelled(log_, "cancelled");
  wheel_.schedule(cancelled, 10ms);
  cancelled.cancel();
  {
    Recorded destroyed(log_, "destroyed");
    // The timer leaves scope while still scheduled; the test expects it never to run and next_due
    // to report nothing afterwards.
    wheel_.schedule(destroyed, 10ms);
  }
  advance_to(1s);
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(wheel_.next_due());
}

TEST_F(Wheel, SchedulingAgainMovesTheTimer) {
  Recorded timer(log_, "t");
  wheel_.schedule(timer, 10ms);
  wheel_.schedule(timer, 200ms);
  advance_to(100ms);
  EXPECT_TRUE(log_.empty());
  advance_to(200ms);
  EXPECT_EQ(log_.size(), 1u);
}

// Delays beyond one turn of the wheel wait out their rounds, and a long
// sleep of the loop still runs everything that fell due meanwhile.
TEST_F(Wheel, TimersBeyondOneRoundAndAfterALongSleep) {
  Recorded far(log_, "far"), near(log_, "near");
  wheel_.schedule(far, 25s);
  wheel_.schedule(near, 15s);
  advance_to(10s);
  EXPECT_TRUE(log_.empty());
  advance_to(10min);
  EXPECT_EQ(log_, (std::vector<std::string>{"near", "far"}));
}

TEST_F(Wheel, ATimerMayScheduleItselfAgainAsItRuns) {
  Recorded timer(log_, "t");
  int runs = 0;
  timer.then = [&] {
    // Rescheduling happens from inside expired(), while the wheel is mid-advance; the counter
    // stops the chain after three runs.
    if (++runs < 3) wheel_.schedule(timer, 10ms);
  };
  wheel_.schedule(timer, 10ms);
  for (auto at = 10ms; at <= 100ms; at += 10ms) advance_to(at);
  EXPECT_EQ(runs, 3);
}

TEST_F(Wheel, TellsWhenTheNextTimerIsDue) {
  EXPECT_FALSE(wheel_.next_due());
  Recorded timer(log_, "t");
  wheel_.schedule(timer, 45ms);
  ASSERT_TRUE(wheel_.next_due());
  // The due time may lie up to one tick past the exact delay, matching the rounding seen in the
  // first test.
  EXPECT_GE(*wheel_.next_due(), start_ + 45ms);
  EXPECT_LE(*wheel_.next_due(), start_ + 45ms + TimerWheel::kTick);
}

}  // namespace
