#pragma once
// A fixed number of slots for connections, taken and given back by
// coroutines that all run on one executor. When every slot is held and a
// connection waits for one, the pressure is met by closing the connection
// that has gone longest without completing a request: once the pressure has
// lasted a grace, in which a slot may come free by itself, and then for each
// connection that comes while it lasts. A connection is not closed within
// the grace after it got its slot, so that each has the time to be served
// once. While slots are free no connection is ever closed.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

class ConnectionSlots {
 public:
  using Clock = std::chrono::steady_clock;

  // One taken slot, given back when this is destroyed.
  class Slot {
   public:
    Slot(ConnectionSlots& slots, size_t index) : slots_(&slots), index_(index) {}
    Slot(Slot&& other) noexcept
        : slots_(std::exchange(other.slots_, nullptr)), index_(other.index_) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (slots_) slots_->give_back(index_);
    }

    // How to close the connection in this slot to make room for another.
    void on_eviction(std::function<void()> close);
    // The connection completed a request.
    void answered();

   private:
    ConnectionSlots* slots_;
    size_t index_;
  };

  ConnectionSlots(const boost::asio::any_io_executor& executor, size_t count,
                  Clock::duration grace);

  // For a connection that waits: takes a free slot, or makes one free by
  // closing the stalest connection, and takes it. One taker at a time.
  boost::asio::awaitable<Slot> take();

  // No connection waits any more: the pressure, if any, is over.
  void calm() { pressed_since_.reset(); }

 private:
  struct Entry {
    bool taken = false;
    bool evicted = false;
    Clock::time_point taken_at;
    Clock::time_point last_answered;
    std::function<void()> close;

    bool may_close() const { return taken && !evicted && close; }
  };

  Slot take_free();
  // The entry past its grace that has gone longest without completing a
  // request, not being closed already; null when there is none.
  Entry* stalest(Clock::time_point now);
  // When the next entry still within its grace comes out of it.
  Clock::time_point next_out_of_grace() const;
  void give_back(size_t index);

  std::vector<Entry> entries_;
  size_t free_;
  Clock::duration grace_;
  std::optional<Clock::time_point> pressed_since_;
  // A giving back cancels the wait on it.
  boost::asio::steady_timer given_back_;
};
