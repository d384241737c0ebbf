/*
 * Chooses the process's I/O engine from MELZO_IO: epoll when it is asked for, otherwise io_uring
 * if every loop's ring can be made and the kernel has every needed feature. When rings cannot be
 * had, the reason, with a locked-memory explanation for ENOMEM, either ends the process (io_uring
 * asked for) or is logged before falling back to epoll.
 */
#include "proxy/io_engine.h"

#include <cerrno>
#include <string>
#include <sys/resource.h>

#include "common/console.h"
#include "proxy/uring/uring_loop.h"

namespace {

// Rounded up, so 1025 bytes reads as 2 KiB.
std::string kib(size_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KiB"; }

// Where the kernel charged the rings to RLIMIT_MEMLOCK, what they need
// against what it allows, and the ways out.
std::string locked_memory_shortage(RingSize size, size_t loops) {
  rlimit locked{};
  getrlimit(RLIMIT_MEMLOCK, &locked);
  // No shortage is reported when locked memory is unlimited or may_lock_any_amount() allows any
  // amount.
  if (locked.rlim_cur == RLIM_INFINITY || may_lock_any_amount()) return "";
  return "; " + std::to_string(loops) + " rings need " + kib(locked_bytes(size, loops)) +
         " of locked memory, RLIMIT_MEMLOCK is " + kib(locked.rlim_cur) +
         ": raise LimitMEMLOCK=, grant CAP_IPC_LOCK, run on fewer CPUs or set MELZO_IO=epoll";
}

// The rings of every loop, or why they cannot be had.
std::string make_rings(size_t loops, std::vector<std::unique_ptr<UringRings>>& rings) {
  const RingSize size = ring_size_for_loops(loops);
  try {
    while (rings.size() < loops) rings.push_back(std::make_unique<UringRings>(size));
  } catch (const RingRefused& refused) {
    // Rings made before the refusal are dropped, so epoll runs with none.
    rings.clear();
    // Only ENOMEM gets the locked-memory account appended.
    if (refused.code().value() != ENOMEM) return refused.reason();
    return refused.reason() + locked_memory_shortage(size, loops);
  }
  // Features are checked on the first ring only; a missing one discards all rings and becomes the
  // reason.
  std::string missing = rings.front()->ring.missing_feature();
  if (!missing.empty()) rings.clear();
  return missing;
}

}  // namespace

ChosenEngine::ChosenEngine(IoEngine engine, std::vector<std::unique_ptr<UringRings>> rings)
    : engine(engine), rings(std::move(rings)) {}
ChosenEngine::ChosenEngine(ChosenEngine&&) noexcept = default;
ChosenEngine::~ChosenEngine() = default;

std::optional<IoRequest> parse_io_request(std::string_view value) {
  if (value.empty()) return IoRequest::kAny;
  if (value == "io_uring") return IoRequest::kIoUring;
  if (value == "epoll") return IoRequest::kEpoll;
  return std::nullopt;
}

ChosenEngine choose_io_engine(IoRequest request, size_t loops) {
  std::vector<std::unique_ptr<UringRings>> rings;
  // An explicit epoll request makes no rings at all.
  if (request == IoRequest::kEpoll) return {IoEngine::kEpoll, {}};
  const std::string unavailable = make_rings(loops, rings);
  if (unavailable.empty()) return {IoEngine::kIoUring, std::move(rings)};
  if (request == IoRequest::kIoUring) console::fatal("MELZO_IO=io_uring, but " + unavailable);
  console::log("io_uring is unavailable (" + unavailable + "); relaying with epoll");
  return {IoEngine::kEpoll, {}};
}
