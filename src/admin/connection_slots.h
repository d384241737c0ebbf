#pragma once
// A fixed number of slots, taken and given back by coroutines that all run on
// one executor: taking one waits while none is free.
#include <cstddef>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

class ConnectionSlots {
 public:
  // One taken slot, given back when this is destroyed.
  class Slot {
   public:
    explicit Slot(ConnectionSlots& slots) : slots_(&slots) {}
    Slot(Slot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (slots_) slots_->give_back();
    }

   private:
    ConnectionSlots* slots_;
  };

  ConnectionSlots(const boost::asio::any_io_executor& executor, size_t count);

  // Waits until a slot is free and takes it. One taker at a time.
  boost::asio::awaitable<Slot> take();

 private:
  void give_back();

  size_t free_;
  // Never expires: a giving back cancels the wait on it.
  boost::asio::steady_timer given_back_;
};
