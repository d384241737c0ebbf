#pragma once
// Coarse timers for an event loop: a hashed wheel of slots, one per tick,
// each a list of the timers due in it. Scheduling or cancelling a timer is a
// few pointer moves, so a connection can keep one at no measurable cost; the
// loop asks when the next one is due and wakes for it.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/intrusive/list.hpp>

class TimerWheel;

// Something to do once its time has come. Destroying it cancels it.
class Timer
    : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  bool scheduled() const { return is_linked(); }
  void cancel();

  virtual void expired() = 0;

 protected:
  Timer() = default;
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  friend class TimerWheel;
  TimerWheel* wheel_ = nullptr;
  uint64_t due_tick_ = 0;
};

class TimerWheel {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kTick{10};

  explicit TimerWheel(Clock::time_point now) : start_(now) {}
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;

  // Runs `timer` once `delay` has passed since the last advance(), rounded
  // up to whole ticks; a timer already scheduled moves. A loop advances the
  // wheel as soon as it wakes, so that delays count from then.
  void schedule(Timer& timer, std::chrono::milliseconds delay);

  // Runs every timer whose time has come by `now`, in tick order. A timer
  // may schedule itself or others again as it runs.
  void advance(Clock::time_point now);

  // When the earliest timer may be due (never earlier than it is); empty
  // when none is scheduled.
  std::optional<Clock::time_point> next_due();

  // The tick the last advance() reached: a clock that costs nothing to read.
  uint64_t now_tick() const { return now_tick_; }

 private:
  friend class Timer;
  static constexpr size_t kSlots = 1024;  // a power of two: about ten seconds
  using Slot = boost::intrusive::list<Timer, boost::intrusive::constant_time_size<false>>;

  Slot& slot_of(uint64_t tick) { return slots_[tick & (kSlots - 1)]; }
  uint64_t tick_at(Clock::time_point now) const;

  Clock::time_point start_;
  uint64_t now_tick_ = 0;
  size_t scheduled_ = 0;
  // No timer is due before this tick: where the search for the next starts.
  uint64_t earliest_ = UINT64_MAX;
  std::array<Slot, kSlots> slots_;
};
