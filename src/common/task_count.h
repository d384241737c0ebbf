#pragma once
// The process-wide count of live tasks, shown by the debug monitor.
#include <cstdint>

#include "common/sharded_counters.h"

// Counts one live task for as long as it exists, on the shard of the thread
// that starts or ends it, so relays on different loops never contend.
class TaskCount {
 public:
  TaskCount() noexcept { counts().add(0, 1); }
  ~TaskCount() { counts().add(0, -1); }
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;

  static int64_t live() noexcept { return counts().sum(0); }

 private:
  static ShardedCounters<1>& counts() {
    // Never destroyed: tasks may end after main returns.
    static auto* all = new ShardedCounters<1>;
    return *all;
  }
};
