#pragma once
// How checks in a row turn a backend's state, kept as one signed streak:
// above zero the passes in a row, below zero the failures in a row. A
// backend that changes state by other means (a client's connect failed)
// keeps its streak, and the sign makes the next check start a fresh one.
#include <cstdint>

enum class HealthTurn { kNone, kFell, kRose };

struct HealthRule {
  int fall;
  int rise;
};

// Notes one check of a backend that is `online` or not in `streak` and
// says whether it turns; a turn starts the streak afresh.
HealthTurn note_check(int32_t& streak, bool online, bool passed, const HealthRule& rule);
