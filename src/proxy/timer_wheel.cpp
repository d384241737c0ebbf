#include "proxy/timer_wheel.h"

uint64_t TimerWheel::tick_at(Clock::time_point now) const {
  if (now <= start_) return 0;
  return static_cast<uint64_t>((now - start_) / kTick);
}

void TimerWheel::schedule(Timer& timer, std::chrono::milliseconds delay) {
  timer.unlink();
  const auto ticks = static_cast<uint64_t>((delay + kTick - std::chrono::milliseconds(1)) / kTick);
  // A timer is never run in the tick it was scheduled in, so that it waits
  // at least its delay.
  timer.due_tick_ = now_tick_ + std::max<uint64_t>(ticks, 1);
  slot_of(timer.due_tick_).push_back(timer);
}

void TimerWheel::advance(Clock::time_point now) {
  const uint64_t target = tick_at(now);
  if (target <= now_tick_) return;
  // After a sleep of a whole round or more, every slot may hold a timer now
  // due; otherwise only the slots of the ticks passed.
  const uint64_t first = target - now_tick_ >= kSlots ? target - kSlots + 1 : now_tick_ + 1;
  Slot due;
  for (uint64_t tick = first; tick <= target; ++tick) {
    Slot& slot = slot_of(tick);
    // Timers for later rounds of the wheel stay.
    for (auto it = slot.begin(); it != slot.end();) {
      Timer& timer = *it++;
      if (timer.due_tick_ <= target) {
        timer.unlink();
        due.push_back(timer);
      }
    }
  }
  // Slots hold the timers of every round, so after a long sleep their order
  // is not the order in which the timers fell due.
  if (first + kSlots - 1 == target) {
    due.sort([](const Timer& a, const Timer& b) { return a.due_tick_ < b.due_tick_; });
  }
  now_tick_ = target;
  // A timer that schedules itself again lands in a later slot, so it is not
  // run twice; one destroyed by another's run leaves the list by itself.
  while (!due.empty()) {
    Timer& timer = due.front();
    timer.unlink();
    timer.expired();
  }
}

std::optional<TimerWheel::Clock::time_point> TimerWheel::next_due() const {
  // The first slot ahead that holds a timer, which may be for a later round
  // of the wheel: then the loop merely wakes once in that round for nothing.
  for (uint64_t tick = now_tick_ + 1; tick <= now_tick_ + kSlots; ++tick) {
    if (!slots_[tick & (kSlots - 1)].empty()) return start_ + kTick * static_cast<int64_t>(tick);
  }
  return std::nullopt;
}
