#include "proxy/uring/uring.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <linux/capability.h>
#include <memory>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/error_text.h"

namespace {

constexpr unsigned kBatch = 256;
constexpr size_t kPage = 4096;
// The kernel's ring header, ahead of the completion entries, at most.
constexpr size_t kRingHeader = 1024;
// A turn with more submissions than the queue holds submits early: one
// system call more per this many, whatever the ring's size.
constexpr unsigned kFewestSubmissions = 256;
constexpr unsigned kMostSubmissions = 1024;

size_t pages(size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

io_uring_params ring_params(RingSize size) {
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_R_DISABLED |
                 IORING_SETUP_CQSIZE | IORING_SETUP_CLAMP | IORING_SETUP_SUBMIT_ALL;
  params.cq_entries = size.completions;
  return params;
}

// The operations the data path uses, all of which the kernel must carry out
// without a worker thread of its own.
constexpr int kNeededOps[] = {IORING_OP_ACCEPT, IORING_OP_CONNECT,      IORING_OP_RECV,
                              IORING_OP_SEND,   IORING_OP_POLL_ADD,     IORING_OP_ASYNC_CANCEL,
                              IORING_OP_CLOSE,  IORING_OP_READ,         IORING_OP_TIMEOUT};

}  // namespace

RingSize RingSize::with_completions(unsigned completions) {
  return {std::clamp(completions / 16, kFewestSubmissions, kMostSubmissions), completions};
}

size_t RingSize::locked_bytes() const {
  const size_t entries = pages(submissions * sizeof(io_uring_sqe));
  const size_t queues = pages(kRingHeader + completions * sizeof(io_uring_cqe) + submissions * sizeof(unsigned));
  return entries + queues;
}

bool may_lock_any_amount() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_IPC_LOCK / 32].effective & (1U << (CAP_IPC_LOCK % 32))) != 0;
}

RingRefused::RingRefused(const char* call, int error)
    : std::system_error(error, std::system_category(), call),
      reason_(std::string(call) + ": " + error_text({error, boost::system::system_category()})) {}

Ring::Ring(RingSize size) {
  io_uring_params params = ring_params(size);
  if (int error = io_uring_queue_init_params(size.submissions, &ring_, &params); error < 0) {
    throw RingRefused("io_uring_setup", -error);
  }
  features_ = params.features;
}

void Ring::enable() {
  // liburing 2.3 declares io_uring_enable_rings but does not export it.
  if (syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) != 0) {
    throw RingRefused("io_uring_register", errno);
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

std::string Ring::missing_feature() {
  std::unique_ptr<io_uring_probe, decltype(&io_uring_free_probe)> probe(
      io_uring_get_probe_ring(&ring_), io_uring_free_probe);
  if (!probe) return "the kernel cannot tell which operations it supports";
  if (!(features_ & IORING_FEAT_FAST_POLL)) return "the kernel lacks fast polling";
  if (!(features_ & IORING_FEAT_EXT_ARG)) return "the kernel cannot bound a wait without a submission of its own";
  for (int op : kNeededOps) {
    if (!io_uring_opcode_supported(probe.get(), op)) return "an operation is missing";
  }
  return "";
}
