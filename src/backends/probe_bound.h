#pragma once
// How many probes of backends (recovery probes, health checks) may be under
// way at once, and a count of those that are, to wait on.
#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

// Recovery probes, and health checks apart, each hold at most a quarter of
// the descriptor limit at once, so that probes that hang leave the rest to
// clients; a sweep takes longer instead.
size_t probes_at_once();

// Lives on one loop, with the probes it counts.
class ProbesUnderWay {
 public:
  explicit ProbesUnderWay(const boost::asio::any_io_executor& executor);

  void begin() { ++count_; }
  void end();
  boost::asio::awaitable<void> wait_until_fewer_than(size_t bound);

 private:
  size_t count_ = 0;
  boost::asio::steady_timer changed_;  // never expires; cancelled whenever a probe ends
};
