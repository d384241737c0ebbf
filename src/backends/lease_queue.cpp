/*
 * Keeps the waiters in a doubly linked list threaded through the waiters themselves, so joining,
 * serving and leaving never allocate. Each waiter records when it joined, and serving it files its
 * wait into one histogram bucket.
 */
#include "backends/lease_queue.h"

#include <algorithm>

bool LeaseQueue::join(LeaseWaiter& waiter, Clock::time_point now) {
  if (static_cast<size_t>(figures_.length) >= bound_) {
    ++figures_.refused_full;
    return false;
  }
  waiter.queued_ = true;
  waiter.since_ = now;
  waiter.next_ = nullptr;
  waiter.previous_ = last_;
  (last_ ? last_->next_ : first_) = &waiter;
  last_ = &waiter;
  ++figures_.length;
  return true;
}

LeaseWaiter* LeaseQueue::serve_first(Clock::time_point now) {
  LeaseWaiter* served = first_;
  if (served == nullptr) return nullptr;
  unlink(*served);
  const double waited = std::chrono::duration<double>(now - served->since_).count();
  // lower_bound picks the first bound not below the wait: 0.07 s lands in the 0.1 bucket, and 40 s
  // in the extra last one.
  const auto bucket = std::lower_bound(kQueueWaitBounds.begin(), kQueueWaitBounds.end(), waited);
  ++figures_.waits_by_bucket[static_cast<size_t>(bucket - kQueueWaitBounds.begin())];
  figures_.waited_seconds += waited;
  return served;
}

bool LeaseQueue::leave(LeaseWaiter& waiter, QueueExit exit) {
  if (!waiter.queued_) return false;
  unlink(waiter);
  if (exit == QueueExit::kTimedOut) ++figures_.refused_timeout;
  return true;
}

void LeaseQueue::unlink(LeaseWaiter& waiter) {
  (waiter.previous_ ? waiter.previous_->next_ : first_) = waiter.next_;
  (waiter.next_ ? waiter.next_->previous_ : last_) = waiter.previous_;
  waiter.queued_ = false;
  waiter.next_ = waiter.previous_ = nullptr;
  --figures_.length;
}
