#pragma once
// Work that other threads hand to an event loop, such as the outcome of a
// name lookup, run on the loop in the order it came. The first piece posted
// since the loop last ran them makes the wake-up descriptor readable; the
// loop watches it, reads it and runs everything posted so far.
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "net/unique_fd.h"

class PostedWork {
 public:
  PostedWork();
  PostedWork(const PostedWork&) = delete;
  PostedWork& operator=(const PostedWork&) = delete;

  // Readable when work waits; an eventfd, read as 8 bytes.
  int wake_fd() const { return event_.get(); }

  // Callable from any thread.
  void post(std::function<void()> work);

  // On the loop, once wake_fd() has been read.
  void run_all();

 private:
  UniqueFd event_;
  std::mutex mutex_;
  std::vector<std::function<void()>> work_;
};
