#pragma once
#include <cstddef>
#include <deque>

#include <boost/asio/io_context.hpp>

// The number of cores this process may run on: a taskset or cpuset narrows
// it.
size_t usable_cores();

// One event loop per core. Long-lived tasks live on the first loop; every
// loop accepts relays of its own, which stay on it.
class EventLoops {
 public:
  explicit EventLoops(size_t count);

  boost::asio::io_context& first() { return loops_.front(); }
  std::deque<boost::asio::io_context>& all() { return loops_; }

  // Runs the other loops on threads of their own and the first one on the
  // calling thread; returns only if every loop runs out of work.
  void run();

 private:
  std::deque<boost::asio::io_context> loops_;
};
