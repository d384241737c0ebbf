/*
 * Tracks backends in their slow-start window twice over: a dense vector, each record holding its
 * own slot, for O(1) picks, and a set ordered by entry time so that windows end oldest first.
 * enter and leave keep both in step; take_ended removes one expired member per call; choose weighs
 * a picked member against the least-loaded one by ramp_share.
 */
#include "backends/slow_start.h"

#include <algorithm>
#include <atomic>

#include "backends/backend_record.h"

namespace {

// A backend at the very start of its window is still offered a few
// clients, so that it is seen to work.
constexpr double kFirstShare = 0.01;

std::atomic<bool> g_on{false};

}  // namespace

void note_slow_start_on() { g_on.store(true, std::memory_order_relaxed); }
bool slow_start_on() { return g_on.load(std::memory_order_relaxed); }

double ramp_share(SlowStartClock::duration elapsed, SlowStartClock::duration window) {
  const double share = std::chrono::duration<double>(elapsed) / std::chrono::duration<double>(window);
  // Example: 3 s into a 60 s window the share is 0.05; at 0.2 s it is raised to kFirstShare, and
  // past the window it stays 1.
  return std::clamp(share, kFirstShare, 1.0);
}

void SlowStart::enter(BackendRecord& record, SlowStartClock::time_point now) {
  record.slow_start_slot = members_.size();
  record.slow_start_since = now;
  members_.push_back(&record);
  by_entry_.emplace(now, &record);
}

void SlowStart::leave(BackendRecord& record) {
  by_entry_.erase({record.slow_start_since, &record});
  // The last member fills the hole.
  BackendRecord* last = members_.back();
  // Swap-remove keeps the vector dense in O(1); when record is itself last, it is written over
  // itself and then popped.
  members_[record.slow_start_slot] = last;
  last->slow_start_slot = record.slow_start_slot;
  members_.pop_back();
  record.slow_start_slot = kNotSlowStarting;
}

bool SlowStart::holds(const BackendRecord& record) const {
  return record.slow_start_slot != kNotSlowStarting;
}

BackendRecord* SlowStart::take_ended(SlowStartClock::time_point now) {
  if (by_entry_.empty() || now - by_entry_.begin()->first < window_) return nullptr;
  BackendRecord* ended = by_entry_.begin()->second;
  leave(*ended);
  return ended;
}

BackendRecord* SlowStart::choose(BackendRecord* least_loaded, SlowStartClock::time_point now,
                                 size_t pick, double draw) const {
  if (members_.empty()) return least_loaded;
  BackendRecord* ramping = members_[pick % members_.size()];
  if (least_loaded == nullptr) return ramping;
  if (ramping->connections > least_loaded->connections) return least_loaded;
  return draw < ramp_share(now - ramping->slow_start_since, window_) ? ramping : least_loaded;
}
