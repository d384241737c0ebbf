#pragma once
// One io_uring, owned by the event loop thread that alone submits to it and
// reaps its completions.
#include <cstdint>
#include <liburing.h>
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

  // A submission entry for an operation whose success needs no handling and
  // whose failure changes nothing, such as a close or a cancel.
  io_uring_sqe* unwatched_submission();

  // Submits what is queued, waits for at least one completion and hands
  // every completion to its Completion: one system call per turn.
  void run_turn();

  io_uring* get() { return &ring_; }

 private:
  io_uring_sqe* next_entry();

  io_uring ring_{};
};

// Why io_uring cannot carry the data path here, or empty when it can.
std::string io_uring_unavailable_reason();
