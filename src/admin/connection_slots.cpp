#include "admin/connection_slots.h"

#include "net/use_tuple.h"

namespace asio = boost::asio;

ConnectionSlots::ConnectionSlots(const asio::any_io_executor& executor, size_t count)
    : free_(count), given_back_(executor) {}

asio::awaitable<ConnectionSlots::Slot> ConnectionSlots::take() {
  while (free_ == 0) {
    given_back_.expires_at(asio::steady_timer::time_point::max());
    co_await given_back_.async_wait(kUseTuple);
  }
  --free_;
  co_return Slot(*this);
}

void ConnectionSlots::give_back() {
  ++free_;
  given_back_.cancel();
}
