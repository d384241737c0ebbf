// The project's own ring against the kernel's: skipped where the kernel or a
// sandbox refuses io_uring.
#include "proxy/uring/uring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include "proxy/uring/uring_loop.h"

namespace {

class RingAgainstTheKernel : public testing::Test {
 protected:
  void SetUp() override {
    try {
      ring_.emplace(RingSize::with_completions(RingSize::kFewestCompletions));
    } catch (const RingRefused& refused) {
      GTEST_SKIP() << refused.reason();
    }
    if (const std::string missing = ring_->missing_feature(); !missing.empty()) GTEST_SKIP() << missing;
    ring_->enable();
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

// A ring is made for the connections its loop can hold: its completion
// queue holds every operation they may have under way, and no more than the
// locked memory it may take, down to the smallest ring.
TEST(RingSizeFor, HoldsTheConnectionsWithinTheLockedMemoryBudget) {
  struct Case {
    size_t connections;
    std::optional<size_t> budget;
    RingSize size;
  };
  const Case cases[] = {
      {10, std::nullopt, {256, 4096}},
      {818, std::nullopt, {256, 4096}},
      {819, std::nullopt, {512, 8192}},
      {2500, std::nullopt, {1024, 16384}},
      {13'106, std::nullopt, {1024, 65536}},
      {1'000'000, std::nullopt, {1024, 65536}},
      {1'000'000, size_t{8} << 20, {1024, 65536}},
      {1'000'000, size_t{1} << 20, {1024, 32768}},
      {1'000'000, size_t{128} << 10, {256, 4096}},
      {1'000'000, size_t{4} << 10, {256, 4096}},
  };
  for (const Case& c : cases) {
    const RingSize size = ring_size_for(c.connections, c.budget);
    EXPECT_EQ(size, c.size) << c.connections << " connections";
    if (!c.budget) {
      EXPECT_GE((size.completions - UringLoop::kLoopCompletions) / UringLoop::kCompletionsPerConnection,
                std::min<size_t>(c.connections, 13'106))
          << c.connections << " connections";
    }
    if (c.budget && size.completions > RingSize::kFewestCompletions) {
      EXPECT_LE(locked_bytes(size, 1), *c.budget) << c.connections << " connections";
    }
  }
}

// The default limit of 8 MiB holds the rings of 64 loops.
TEST(RingSizeFor, TheSmallestRingsOfSixtyFourLoopsFitTheDefaultLimit) {
  EXPECT_LE(locked_bytes(ring_size_for(1'000'000, (size_t{8} << 20) / 64), 64), size_t{8} << 20);
}

}  // namespace
