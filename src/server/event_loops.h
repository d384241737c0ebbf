#pragma once
#include <cstddef>
#include <deque>

#include <boost/asio/io_context.hpp>

// One event loop per core. Listeners and long-lived tasks live on the first
// loop; each accepted relay goes to the next loop in turn, and stays there.
class EventLoops {
 public:
  explicit EventLoops(size_t count);

  boost::asio::io_context& first() { return loops_.front(); }
  boost::asio::io_context& next();

  // Runs the other loops on threads of their own and the first one on the
  // calling thread; returns only if every loop runs out of work.
  void run();

 private:
  std::deque<boost::asio::io_context> loops_;
  size_t next_ = 0;
};
