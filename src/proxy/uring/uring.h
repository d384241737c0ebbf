#pragma once
// One io_uring, owned by the event loop thread that alone submits to it and
// reaps its completions.
#include <chrono>
#include <cstdint>
#include <liburing.h>
#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

// Whatever handles the completion of one submitted operation. An operation
// names its Completion in the submission, so the Completion must outlive it.
class Completion {
 public:
  virtual void complete(int result, uint32_t flags) = 0;

 protected:
  ~Completion() = default;
};

// How large a loop's ring is. The kernel charges a ring's memory to the
// user's RLIMIT_MEMLOCK unless the process holds CAP_IPC_LOCK, so a ring is
// made for the connections its loop can hold, not the largest the kernel
// allows.
struct RingSize {
  // The smallest ring, for 818 connections. Below it epoll serves better.
  static constexpr unsigned kFewestCompletions = 4096;
  static constexpr unsigned kMostCompletions = 65536;  // the kernel's bound

  // A submission queue in proportion, within bounds.
  static RingSize with_completions(unsigned completions);

  unsigned submissions;
  unsigned completions;

  // What the kernel charges for the ring.
  size_t locked_bytes() const;

  bool operator==(const RingSize&) const = default;
};

// Whether this process may lock memory beyond RLIMIT_MEMLOCK (CAP_IPC_LOCK).
bool may_lock_any_amount();

// A ring the kernel refused: the call and its error.
class RingRefused : public std::system_error {
 public:
  RingRefused(const char* call, int error);
  // Such as "io_uring_setup: cannot allocate memory".
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

class Ring {
 public:
  // Sets the ring up, disabled, for a single issuer whose completions run
  // only when it asks for them. Throws RingRefused.
  explicit Ring(RingSize size);
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Makes the calling thread the ring's one issuer. Throws RingRefused.
  void enable();

  // Why the kernel behind this ring cannot carry the data path, or empty
  // when it can.
  std::string missing_feature();

  // A submission entry whose completion goes to `completion`. When the queue
  // is full, what it holds is submitted first, so this never fails.
  io_uring_sqe* submission(Completion& completion);

  // Submits an operation whose success needs no handling and whose failure
  // changes nothing, such as a close: `prepare` fills the entry, and its
  // completion is posted only if it fails.
  template <typename Prepare>
  void submit_unwatched(Prepare prepare) {
    io_uring_sqe* entry = next_entry();
    prepare(entry);
    // After the preparation, which clears the flags.
    io_uring_sqe_set_data64(entry, 0);
    entry->flags |= IOSQE_CQE_SKIP_SUCCESS;
  }

  // A loop turn is one system call: submits what is queued and waits for at
  // least one completion, or until `wait` has passed.
  void submit_and_wait(std::optional<std::chrono::nanoseconds> wait);

  // Hands every completion to its Completion.
  void dispatch();

  // How many completions the ring holds at once. The loop keeps no more
  // operations under way than that, so the kernel never has one it cannot
  // post.
  unsigned completion_capacity() const { return ring_.cq.ring_entries; }

  io_uring* get() { return &ring_; }

 private:
  io_uring_sqe* next_entry();

  io_uring ring_{};
  uint32_t features_ = 0;
};
