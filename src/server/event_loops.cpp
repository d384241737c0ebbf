#include "server/event_loops.h"

#include <thread>
#include <vector>

// At least one loop is made even for a count of zero, and the hint 1 tells each context that it
// runs on a single thread.
EventLoops::EventLoops(size_t count) {
  for (size_t i = 0; i < std::max<size_t>(count, 1); ++i) loops_.emplace_back(1);
}

boost::asio::io_context& EventLoops::next() {
  boost::asio::io_context& loop = loops_[next_];
  // Hands out loops in turn: with three loops, successive calls return loops 0, 1, 2, then 0
  // again.
  next_ = (next_ + 1) % loops_.size();
  return loop;
}

void EventLoops::run() {
  std::vector<std::jthread> threads;
  for (size_t i = 1; i < loops_.size(); ++i) {
    threads.emplace_back([&loop = loops_[i]] {
      auto work = boost::asio::make_work_guard(loop);
      loop.run();
    });
  }
  auto work = boost::asio::make_work_guard(loops_.front());
  loops_.front().run();
}
