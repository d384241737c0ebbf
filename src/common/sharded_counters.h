#pragma once
// Counters that many threads add to without sharing a cache line: each
// event loop of the data path writes a shard of its own, every other thread
// the last one, and a reader sums the shards. So counting costs an
// uncontended add, never a shared atomic written on every message.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

// The cores this process may run on (a taskset or cpuset narrows them), read
// once; the data path runs one event loop on each.
size_t usable_cores();

// Event loop `index` (below usable_cores()) claims its shard when it starts.
void claim_thread_shard(size_t index);
size_t thread_shard();

template <size_t Fields>
class ShardedCounters {
 public:
  ShardedCounters() : shards_(new Shard[usable_cores() + 1]) {}

  void add(size_t field, int64_t amount) {
    shards_[thread_shard()].values[field].fetch_add(amount, std::memory_order_relaxed);
  }

  // The calling thread's own shard, read without touching the others'.
  int64_t own(size_t field) const {
    return shards_[thread_shard()].values[field].load(std::memory_order_relaxed);
  }

  // Shard `shard`'s value, as another thread last wrote it.
  int64_t of_shard(size_t shard, size_t field) const {
    return shards_[shard].values[field].load(std::memory_order_relaxed);
  }

  int64_t sum(size_t field) const {
    int64_t total = 0;
    for (size_t i = 0; i <= usable_cores(); ++i) {
      total += shards_[i].values[field].load(std::memory_order_relaxed);
    }
    return total;
  }

 private:
  struct alignas(64) Shard {
    std::array<std::atomic<int64_t>, Fields> values{};
  };
  static_assert(sizeof(Shard) == 64, "a shard fills one cache line");

  std::unique_ptr<Shard[]> shards_;
};
