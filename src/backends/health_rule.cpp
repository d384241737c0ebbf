#include "backends/health_rule.h"

#include <algorithm>

HealthTurn note_check(int32_t& streak, bool online, bool passed, const HealthRule& rule) {
  streak = passed ? std::max(streak, 0) + 1 : std::min(streak, 0) - 1;
  if (online && -streak >= rule.fall) {
    streak = 0;
    return HealthTurn::kFell;
  }
  if (!online && streak >= rule.rise) {
    streak = 0;
    return HealthTurn::kRose;
  }
  // An online backend's passes, or a failed one's failures, turn nothing:
  // they only keep the streak from growing without bound.
  streak = std::clamp(streak, -rule.fall, rule.rise);
  return HealthTurn::kNone;
}
