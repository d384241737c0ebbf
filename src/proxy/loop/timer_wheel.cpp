#include "proxy/loop/timer_wheel.h"

#include <algorithm>

void Timer::cancel() {
  if (!is_linked()) return;
  unlink();
  --wheel_->scheduled_;
}

uint64_t TimerWheel::tick_at(Clock::time_point now) const {
  if (now <= start_) return 0;
  return static_cast<uint64_t>((now - start_) / kTick);
}

void TimerWheel::schedule(Timer& timer, std::chrono::milliseconds delay) {
  timer.cancel();
  const auto ticks = static_cast<uint64_t>((delay + kTick - std::chrono::milliseconds(1)) / kTick);
  // A timer is never run in the tick it was scheduled in, so that it waits
  // at least its delay.
  timer.due_tick_ = now_tick_ + std::max<uint64_t>(ticks, 1);
  timer.wheel_ = this;
  slot_of(timer.due_tick_).push_back(timer);
  ++scheduled_;
  earliest_ = std::min(earliest_, timer.due_tick_);
}

void TimerWheel::advance(Clock::time_point now) {
  const uint64_t target = tick_at(now);
  if (target <= now_tick_) return;
  const uint64_t passed_from = now_tick_ + 1;
  now_tick_ = target;
  if (scheduled_ == 0 || earliest_ > target) return;
  // After a sleep of a whole round or more, every slot may hold a timer now
  // due; otherwise only the slots of the ticks passed.
  const uint64_t first = std::max(target - std::min<uint64_t>(target, kSlots - 1), passed_from);
  Slot due;
  for (uint64_t tick = first; tick <= target; ++tick) {
    Slot& slot = slot_of(tick);
    // Timers for later rounds of the wheel stay.
    for (auto it = slot.begin(); it != slot.end();) {
      Timer& timer = *it++;
      if (timer.due_tick_ <= target) due.splice(due.end(), slot, slot.iterator_to(timer));
    }
  }
  // Slots hold the timers of every round, so after a long sleep their order
  // is not the order in which the timers fell due.
  if (target - first == kSlots - 1) {
    due.sort([](const Timer& a, const Timer& b) { return a.due_tick_ < b.due_tick_; });
  }
  earliest_ = target + 1;  // those left are due later; the search starts here
  // A timer that schedules itself again lands in a later slot, so it is not
  // run twice; one destroyed by another's run leaves the list by itself.
  while (!due.empty()) {
    Timer& timer = due.front();
    timer.cancel();
    timer.expired();
  }
}

std::optional<TimerWheel::Clock::time_point> TimerWheel::next_due() {
  if (scheduled_ == 0) return std::nullopt;
  // The first slot ahead that holds a timer, which may be for a later round
  // of the wheel: then the loop merely wakes once in that round for nothing.
  const uint64_t from = std::max(earliest_, now_tick_ + 1);
  for (uint64_t tick = from; tick < from + kSlots; ++tick) {
    if (!slots_[tick & (kSlots - 1)].empty()) {
      earliest_ = tick;
      return start_ + kTick * static_cast<int64_t>(tick);
    }
  }
  return std::nullopt;
}
