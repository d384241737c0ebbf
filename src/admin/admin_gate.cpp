/*
 * Waiters sleep on one timer that never expires by itself; open and shut set the new state, then
 * cancel the timer so every waiter wakes and reads it.
 */
#include "admin/admin_gate.h"

#include "net/use_tuple.h"

AdminGate::AdminGate(const boost::asio::any_io_executor& executor) : wake_(executor) {
  wake_.expires_at(boost::asio::steady_timer::time_point::max());
}

void AdminGate::hold() { state_ = State::kHeld; }

void AdminGate::open() {
  state_ = State::kOpen;
  wake_all();
}

void AdminGate::shut() {
  state_ = State::kShut;
  wake_all();
}

void AdminGate::wake_all() {
  wake_.cancel();
  wake_.expires_at(boost::asio::steady_timer::time_point::max());
}

// It loops because a wake only says that the state changed, so the state is read again after each
// wait.
boost::asio::awaitable<bool> AdminGate::pass() {
  while (state_ == State::kHeld) co_await wake_.async_wait(kUseTuple);
  co_return state_ == State::kOpen;
}
