#pragma once
// One io_uring, owned by the event loop thread that alone submits to it and
// reaps its completions.
#include <chrono>
#include <cstdint>
#include <liburing.h>
#include <optional>
#include <string>

// Whatever handles the completion of one submitted operation. An operation
// names its Completion in the submission, so the Completion must outlive it.
class Completion {
 public:
  virtual void complete(int result, uint32_t flags) = 0;

 protected:
  ~Completion() = default;
};

class Ring {
 public:
  // Sets the ring up for a single issuer whose completions run only when it
  // asks for them. Throws std::system_error when the kernel refuses.
  Ring();
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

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
};

// Why io_uring cannot carry the data path here, or empty when it can.
std::string io_uring_unavailable_reason();
