#include "proxy/loop/posted_work.h"

#include <sys/eventfd.h>
#include <unistd.h>

// Left blocking: the io_uring loop's read of it waits in the ring, and the
// epoll loop reads it only once epoll says it is readable.
PostedWork::PostedWork() : event_(eventfd(0, EFD_CLOEXEC)) {}

void PostedWork::post(std::function<void()> work) {
  bool was_empty;
  {
    std::lock_guard lock(mutex_);
    was_empty = work_.empty();
    work_.push_back(std::move(work));
  }
  if (was_empty) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(event_.get(), &one, sizeof one);
  }
}

void PostedWork::run_all() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    due.swap(work_);
  }
  for (auto& work : due) work();
}
