#pragma once
// What Melzo remembers of each backend's recent past, for the status page's
// graphs: its open connections and whether it was failed, once per
// sampling interval, for the last half hour.
#include <cstdint>

#include "backends/history_ring.h"

inline constexpr int64_t kHistoryIntervalSeconds = 10;
inline constexpr size_t kHistoryLength = 180;  // thirty minutes

// Four bytes, so that a backend's ring is under 800 bytes.
struct BackendSample {
  uint32_t open : 31;
  uint32_t failed : 1;
};
static_assert(sizeof(BackendSample) == 4);

using BackendHistory = HistoryRing<BackendSample, kHistoryLength>;

// The slot of a moment in seconds since the epoch.
inline int64_t history_slot(int64_t epoch_seconds) { return epoch_seconds / kHistoryIntervalSeconds; }
