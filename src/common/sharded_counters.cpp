/*
 * Counts usable cores once from the CPU affinity mask, and keeps each thread's shard index
 * thread-locally.
 */
#include "common/sharded_counters.h"

#include <sched.h>
#include <thread>

namespace {

// Unclaimed threads use the spare last shard.
thread_local size_t t_shard = usable_cores();

}  // namespace

size_t usable_cores() {
  static const size_t cores = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
    return std::max<size_t>(1, std::thread::hardware_concurrency());
  }();
  return cores;
}

void claim_thread_shard(size_t index) { t_shard = index; }

size_t thread_shard() { return t_shard; }
