// The project's own ring against the kernel's: skipped where the kernel or a
// sandbox refuses io_uring.
#include "proxy/uring.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

class RingAgainstTheKernel : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string reason = io_uring_unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
    ring_.emplace();
  }

  unsigned posted() {
    io_uring_submit(ring_->get());
    return io_uring_cq_ready(ring_->get());
  }

  std::optional<Ring> ring_;
};

// A close that succeeds posts nothing, so a relay's end costs the loop no
// completion to reap; one that fails still says so.
TEST_F(RingAgainstTheKernel, AnUnwatchedOperationPostsACompletionOnlyWhenItFails) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ring_->submit_unwatched([&](io_uring_sqe* entry) { io_uring_prep_close(entry, fds[0]); });
  ring_->submit_unwatched([&](io_uring_sqe* entry) { io_uring_prep_close(entry, fds[1]); });
  EXPECT_EQ(posted(), 0u);
  ring_->submit_unwatched([&](io_uring_sqe* entry) { io_uring_prep_close(entry, fds[0]); });
  EXPECT_EQ(posted(), 1u);
}

}  // namespace
