#include "backends/health_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr HealthRule kRule{3, 2};

// Feeds checks written as "+" (passed) and "-" (failed) to a backend that
// starts `online`, following its turns, and tells where it turned: "F" for
// a fall, "R" for a rise, "." for no turn.
std::string turns(bool online, std::string_view checks, HealthRule rule = kRule) {
  int32_t streak = 0;
  std::string seen;
  for (char check : checks) {
    const HealthTurn turn = note_check(streak, online, check == '+', rule);
    if (turn == HealthTurn::kFell) online = false;
    if (turn == HealthTurn::kRose) online = true;
    seen += turn == HealthTurn::kFell ? 'F' : turn == HealthTurn::kRose ? 'R' : '.';
  }
  return seen;
}

TEST(HealthRule, AnOnlineBackendFallsAfterFallFailuresInARow) {
  EXPECT_EQ(turns(true, "+++--"), ".....");
  EXPECT_EQ(turns(true, "---"), "..F");
  EXPECT_EQ(turns(true, "--+---"), ".....F");
  EXPECT_EQ(turns(true, "-", {1, 1}), "F");
}

TEST(HealthRule, AFailedBackendRisesAfterRisePassesInARow) {
  EXPECT_EQ(turns(false, "-----"), ".....");
  EXPECT_EQ(turns(false, "++"), ".R");
  EXPECT_EQ(turns(false, "+-+-++"), ".....R");
}

TEST(HealthRule, EachTurnStartsAFreshStreak) {
  EXPECT_EQ(turns(true, "---++---"), "..F.R..F");
  EXPECT_EQ(turns(false, "++-+---"), ".R....F");
}

TEST(HealthRule, AStreakOfTheOtherStateCountsForNothing) {
  // Failures of an online backend, then a client's failed connect marks it
  // failed: its first pass starts its rise from nothing.
  int32_t streak = 0;
  note_check(streak, true, false, kRule);
  note_check(streak, true, false, kRule);
  EXPECT_EQ(note_check(streak, false, true, kRule), HealthTurn::kNone);
  EXPECT_EQ(note_check(streak, false, true, kRule), HealthTurn::kRose);
  // Passes without end never reach a bound.
  for (int i = 0; i < 1000; ++i) note_check(streak, true, true, kRule);
  EXPECT_LE(streak, kRule.rise);
}

}  // namespace
