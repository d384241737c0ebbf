#pragma once
// The clients waiting for a connection while every backend that may take
// one is at its cap: one queue, first come first served, of bounded length,
// and the figures of its waits. The registry keeps it under its lock.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

class ConnLease;

// One place in the queue, held by whoever waits in it.
class LeaseWaiter {
 public:
  LeaseWaiter() = default;
  LeaseWaiter(const LeaseWaiter&) = delete;
  LeaseWaiter& operator=(const LeaseWaiter&) = delete;

  // The wait is over, with `lease`: called once for each wait that is not
  // left first, on whichever thread freed the connection, outside the
  // registry lock.
  virtual void granted(ConnLease lease) = 0;

 protected:
  ~LeaseWaiter() = default;

 private:
  friend class LeaseQueue;
  LeaseWaiter* next_ = nullptr;
  LeaseWaiter* previous_ = nullptr;
  bool queued_ = false;
  std::chrono::steady_clock::time_point since_;
};

// How a wait ended without a lease.
enum class QueueExit { kClientLeft, kTimedOut };

// The upper bounds of the wait histogram's buckets, in seconds.
inline constexpr std::array<double, 10> kQueueWaitBounds = {0.005, 0.01, 0.05, 0.1, 0.5,
                                                            1,     2.5,  5,    10,  30};

struct QueueFigures {
  int64_t length = 0;
  int64_t refused_full = 0;
  int64_t refused_timeout = 0;
  // The waits that ended with a lease: how many took at most each bound
  // (each counted once, in its own bucket), and their sum.
  std::array<int64_t, kQueueWaitBounds.size() + 1> waits_by_bucket{};  // the last past every bound
  double waited_seconds = 0;
};

class LeaseQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LeaseQueue(size_t bound = 0) : bound_(bound) {}
  void set_bound(size_t bound) { bound_ = bound; }

  // `waiter` takes the last place; false, and counted, when the queue is full.
  bool join(LeaseWaiter& waiter, Clock::time_point now);
  // The first waiter, taken out and its wait counted; null when none waits.
  LeaseWaiter* serve_first(Clock::time_point now);
  // `waiter` gives up its place; false when it holds none (it was served).
  bool leave(LeaseWaiter& waiter, QueueExit exit);

  bool empty() const { return first_ == nullptr; }
  const QueueFigures& figures() const { return figures_; }

 private:
  void unlink(LeaseWaiter& waiter);

  size_t bound_;
  LeaseWaiter* first_ = nullptr;
  LeaseWaiter* last_ = nullptr;
  QueueFigures figures_;
};
