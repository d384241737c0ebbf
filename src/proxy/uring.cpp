#include "proxy/uring.h"

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "common/error_text.h"

namespace {

constexpr unsigned kSubmissionEntries = 1024;
// As many as the kernel allows (it clamps the number to its bound), so that
// a loop can keep many connections' operations under way.
constexpr unsigned kCompletionEntries = 64 * kSubmissionEntries;
constexpr unsigned kBatch = 256;

io_uring_params ring_params() {
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                 IORING_SETUP_CQSIZE | IORING_SETUP_CLAMP | IORING_SETUP_SUBMIT_ALL;
  params.cq_entries = kCompletionEntries;
  return params;
}

// The operations the data path uses, all of which the kernel must carry out
// without a worker thread of its own.
constexpr int kNeededOps[] = {IORING_OP_ACCEPT, IORING_OP_CONNECT,      IORING_OP_RECV,
                              IORING_OP_SEND,   IORING_OP_POLL_ADD,     IORING_OP_ASYNC_CANCEL,
                              IORING_OP_CLOSE,  IORING_OP_READ,         IORING_OP_TIMEOUT};

}  // namespace

Ring::Ring() {
  io_uring_params params = ring_params();
  if (int error = io_uring_queue_init_params(kSubmissionEntries, &ring_, &params); error < 0) {
    throw std::system_error(-error, std::system_category(), "io_uring_setup");
  }
  // Saves the kernel a descriptor lookup on every turn.
  io_uring_register_ring_fd(&ring_);
}

Ring::~Ring() { io_uring_queue_exit(&ring_); }

io_uring_sqe* Ring::next_entry() {
  io_uring_sqe* entry = io_uring_get_sqe(&ring_);
  while (!entry) {
    io_uring_submit(&ring_);
    entry = io_uring_get_sqe(&ring_);
  }
  return entry;
}

io_uring_sqe* Ring::submission(Completion& completion) {
  io_uring_sqe* entry = next_entry();
  io_uring_sqe_set_data(entry, &completion);
  return entry;
}

void Ring::submit_and_wait(std::optional<std::chrono::nanoseconds> wait) {
  if (wait) {
    __kernel_timespec length{};
    length.tv_sec = wait->count() / 1'000'000'000;
    length.tv_nsec = wait->count() % 1'000'000'000;
    io_uring_cqe* first = nullptr;
    io_uring_submit_and_wait_timeout(&ring_, &first, 1, &length, nullptr);
  } else {
    io_uring_submit_and_wait(&ring_, 1);
  }
}

void Ring::dispatch() {
  // Completions are copied out before any is handled: a handler may submit,
  // and the kernel may then post into the slots just read.
  struct Reaped {
    uint64_t user_data;
    int result;
    uint32_t flags;
  };
  std::array<Reaped, kBatch> reaped;
  std::array<io_uring_cqe*, kBatch> entries;
  for (;;) {
    const unsigned count = io_uring_peek_batch_cqe(&ring_, entries.data(), kBatch);
    if (count == 0) return;
    for (unsigned i = 0; i < count; ++i) {
      reaped[i] = {entries[i]->user_data, entries[i]->res, entries[i]->flags};
    }
    io_uring_cq_advance(&ring_, count);
    for (unsigned i = 0; i < count; ++i) {
      if (reaped[i].user_data == 0) continue;
      reinterpret_cast<Completion*>(reaped[i].user_data)->complete(reaped[i].result, reaped[i].flags);
    }
  }
}

std::string io_uring_unavailable_reason() {
  io_uring ring{};
  io_uring_params params = ring_params();
  if (int error = io_uring_queue_init_params(8, &ring, &params); error < 0) {
    return "io_uring_setup: " + error_text({-error, boost::system::system_category()});
  }
  std::unique_ptr<io_uring_probe, decltype(&io_uring_free_probe)> probe(
      io_uring_get_probe_ring(&ring), io_uring_free_probe);
  std::string reason;
  if (!probe) {
    reason = "the kernel cannot tell which operations it supports";
  } else if (!(params.features & IORING_FEAT_FAST_POLL)) {
    reason = "the kernel lacks fast polling";
  } else if (!(params.features & IORING_FEAT_EXT_ARG)) {
    reason = "the kernel cannot bound a wait without a submission of its own";
  } else {
    for (int op : kNeededOps) {
      if (!io_uring_opcode_supported(probe.get(), op)) reason = "an operation is missing";
    }
  }
  io_uring_queue_exit(&ring);
  return reason;
}
