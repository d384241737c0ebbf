/*
 * Keeps a process-wide atomic count of orphaned connects below a bound read once from the
 * open-files limit; each held OrphanedConnect adds one and gives it back when released.
 */
#include "proxy/loop/orphaned_connect.h"

#include <algorithm>
#include <atomic>
#include <sys/resource.h>

namespace {

std::atomic<size_t> orphans{0};

size_t bound() {
  // Read once the process has raised its own limit at start.
  static const size_t limit = [] {
    rlimit files{};
    // 1024 is used when the limit cannot be read.
    const rlim_t soft = getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
    // For example a soft limit of 1024 gives 64.
    return std::max<size_t>(16, static_cast<size_t>(soft / 16));
  }();
  return limit;
}

}  // namespace

std::optional<OrphanedConnect> OrphanedConnect::take() {
  size_t now = orphans.load(std::memory_order_relaxed);
  do {
    if (now >= bound()) return std::nullopt;
  } while (!orphans.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return OrphanedConnect();
}

size_t OrphanedConnect::held() { return orphans.load(std::memory_order_relaxed); }

OrphanedConnect& OrphanedConnect::operator=(OrphanedConnect&& other) noexcept {
  if (this != &other) {
    release();
    // Gives back this place first, then takes over the other's.
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

void OrphanedConnect::release() {
  if (std::exchange(held_, false)) orphans.fetch_sub(1, std::memory_order_relaxed);
}
