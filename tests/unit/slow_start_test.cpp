#include "backends/slow_start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "backends/backend_record.h"

namespace {

using namespace std::chrono_literals;

constexpr SlowStartClock::duration kWindow = 10s;
const SlowStartClock::time_point kStart{};  // the fake clock's times are kStart + something

TEST(RampShare, GrowsFromNearNothingToAllOverTheWindow) {
  EXPECT_DOUBLE_EQ(ramp_share(0s, kWindow), 0.01);
  EXPECT_DOUBLE_EQ(ramp_share(50ms, kWindow), 0.01);
  EXPECT_DOUBLE_EQ(ramp_share(1s, kWindow), 0.1);
  EXPECT_DOUBLE_EQ(ramp_share(5s, kWindow), 0.5);
  EXPECT_DOUBLE_EQ(ramp_share(10s, kWindow), 1.0);
  EXPECT_DOUBLE_EQ(ramp_share(1h, kWindow), 1.0);
}

TEST(SlowStart, OffersABackendInItsWindowItsShareWhileItHoldsNoMore) {
  SlowStart window(kWindow);
  BackendRecord least("least:1", 1), fresh("fresh:1", 2);
  least.connections = 100;
  window.enter(fresh, kStart);
  const auto at = kStart + 3s;  // a share of 0.3
  EXPECT_EQ(window.choose(&least, at, 0, 0.29), &fresh);
  EXPECT_EQ(window.choose(&least, at, 0, 0.31), &least);
  fresh.connections = 100;  // as many: still offered
  EXPECT_EQ(window.choose(&least, at, 0, 0.0), &fresh);
  fresh.connections = 101;  // more: never
  EXPECT_EQ(window.choose(&least, at, 0, 0.0), &least);
  // With nobody outside its window, it takes every client.
  EXPECT_EQ(window.choose(nullptr, at, 0, 0.99), &fresh);
  window.leave(fresh);
  EXPECT_EQ(window.choose(&least, at, 0, 0.0), &least);
  EXPECT_EQ(window.choose(nullptr, at, 0, 0.0), nullptr);
}

TEST(SlowStart, LetsBackendsGoInTheOrderTheirWindowsEnd) {
  SlowStart window(kWindow);
  BackendRecord a("a:1", 1), b("b:1", 2), c("c:1", 3);
  window.enter(a, kStart);
  window.enter(b, kStart + 1s);
  window.enter(c, kStart + 2s);
  window.leave(b);
  EXPECT_FALSE(window.holds(b));
  EXPECT_EQ(window.take_ended(kStart + 9s), nullptr);
  EXPECT_EQ(window.take_ended(kStart + 11s), &a);
  EXPECT_EQ(window.take_ended(kStart + 11s), nullptr);
  // The one left is the one any pick names.
  for (size_t pick : {0, 1, 7}) EXPECT_EQ(window.choose(nullptr, kStart + 11s, pick, 0.0), &c);
  EXPECT_EQ(window.take_ended(kStart + 12s), &c);
  EXPECT_EQ(window.size(), 0u);
  EXPECT_FALSE(window.holds(a));
}

// Four backends holding 100 long connections each and a fifth just back,
// 50 new long clients a second for the window, on the fake clock: the fifth
// takes few in the first second, more as the window goes on (most of them
// by its seventh second), and once it has caught up, its least-connections
// share: at the end it holds about as many as each of the others.
TEST(SlowStart, RampsAReturningBackendUpToItsShareOverTheWindow) {
  SlowStart window(kWindow);
  std::array<BackendRecord, 4> steady{BackendRecord("a:1", 1), BackendRecord("b:1", 2),
                                      BackendRecord("c:1", 3), BackendRecord("d:1", 4)};
  for (BackendRecord& backend : steady) backend.connections = 100;
  BackendRecord fresh("fresh:1", 5);
  window.enter(fresh, kStart);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  std::array<int, 10> fresh_by_second{};
  for (int client = 0; client < 500; ++client) {
    const auto now = kStart + client * 20ms;
    BackendRecord* least = &*std::min_element(steady.begin(), steady.end(), [](auto& x, auto& y) {
      return x.connections < y.connections;
    });
    BackendRecord* chosen = window.choose(least, now, 0, draw(rng));
    ++chosen->connections;
    if (chosen == &fresh) ++fresh_by_second[client / 50];
  }
  EXPECT_LE(fresh_by_second[0], 10);  // of 50
  EXPECT_GT(fresh_by_second[6], 25);
  for (const BackendRecord& backend : steady) EXPECT_NEAR(fresh.connections, backend.connections, 5);
}

}  // namespace
