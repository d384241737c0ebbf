/*
 * Each slot is an entry in one vector, with a count of free slots and a single timer that take()
 * waits on. A Slot's destructor calls give_back, which clears the entry and cancels the timer so a
 * waiting taker looks again.
 */
#include "admin/connection_slots.h"

#include <algorithm>

#include "net/use_tuple.h"

namespace asio = boost::asio;

ConnectionSlots::ConnectionSlots(const asio::any_io_executor& executor, size_t count,
                                 Clock::duration grace)
    : entries_(count), free_(count), grace_(grace), given_back_(executor) {}

void ConnectionSlots::Slot::on_eviction(std::function<void()> close) {
  slots_->entries_[index_].close = std::move(close);
}

void ConnectionSlots::Slot::answered() { slots_->entries_[index_].last_answered = Clock::now(); }

asio::awaitable<ConnectionSlots::Slot> ConnectionSlots::take() {
  if (free_ > 0) {
    calm();
    co_return take_free();
  }
  // Kept until calm(), so once this grace has passed, each later waiter may evict at once.
  if (!pressed_since_) pressed_since_ = Clock::now();
  while (free_ == 0) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point pressure_grace_over = *pressed_since_ + grace_;
    Entry* victim = stalest(now);
    // The evicted flag keeps a closed victim from being chosen again while its session unwinds and
    // gives its slot back.
    if (victim != nullptr && now >= pressure_grace_over) {
      victim->evicted = true;
      victim->close();
      given_back_.expires_at(Clock::time_point::max());  // until it is gone
    } else {
      // Wakes when the pressure's grace ends or, with no victim yet, when the first entry leaves
      // its own grace. For example, pressed at 10s with a 1s grace and one closable entry taken at
      // 10.4s, it wakes at 11.4s.
      given_back_.expires_at(std::max(pressure_grace_over, victim ? now : next_out_of_grace()));
    }
    co_await given_back_.async_wait(kUseTuple);
  }
  co_return take_free();
}

ConnectionSlots::Slot ConnectionSlots::take_free() {
  size_t index = 0;
  while (entries_[index].taken) ++index;
  const Clock::time_point now = Clock::now();
  entries_[index] = {true, false, now, now, nullptr};
  --free_;
  return Slot(*this, index);
}

ConnectionSlots::Entry* ConnectionSlots::stalest(Clock::time_point now) {
  Entry* found = nullptr;
  for (Entry& entry : entries_) {
    if (entry.may_close() && now - entry.taken_at >= grace_ &&
        (found == nullptr || entry.last_answered < found->last_answered)) {
      found = &entry;
    }
  }
  return found;
}

ConnectionSlots::Clock::time_point ConnectionSlots::next_out_of_grace() const {
  Clock::time_point next = Clock::time_point::max();
  for (const Entry& entry : entries_) {
    if (entry.may_close()) next = std::min(next, entry.taken_at + grace_);
  }
  return next;
}

void ConnectionSlots::give_back(size_t index) {
  entries_[index] = {};
  ++free_;
  given_back_.cancel();
}
