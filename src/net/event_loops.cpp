/*
 * Creates one single-threaded io_context for each requested loop and runs them all, each on a
 * thread of its own except the first, which runs on the caller's thread.
 */
#include "net/event_loops.h"

#include <sched.h>
#include <thread>
#include <vector>

size_t usable_cores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) return static_cast<size_t>(CPU_COUNT(&cores));
  // hardware_concurrency may return 0, and the constructor then still makes one loop.
  return std::thread::hardware_concurrency();
}

EventLoops::EventLoops(size_t count) {
  // The hint 1 tells each io_context that only one thread runs it.
  for (size_t i = 0; i < std::max<size_t>(count, 1); ++i) loops_.emplace_back(1);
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
