#pragma once
// The process-wide count of live tasks, shown by the debug monitor.
#include <atomic>
#include <cstdint>

// Counts one live task for as long as it exists.
class TaskCount {
 public:
  TaskCount() noexcept { live_.fetch_add(1, std::memory_order_relaxed); }
  ~TaskCount() { live_.fetch_sub(1, std::memory_order_relaxed); }
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;

  static int64_t live() noexcept { return live_.load(std::memory_order_relaxed); }

 private:
  static inline std::atomic<int64_t> live_{0};
};
