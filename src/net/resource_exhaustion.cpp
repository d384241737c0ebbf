#include "net/resource_exhaustion.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRemembered = std::chrono::seconds(1);

// Since the clock's epoch; zero while no shortage was seen.
std::atomic<Clock::rep> last_shortage{0};

bool descriptors_exhausted() {
  // Standard input is always open (start-up fills a closed one), so a copy
  // of it fails only for want of a descriptor.
  const int copy = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) {
    ::close(copy);
    return false;
  }
  return errno == EMFILE || errno == ENFILE;
}

}  // namespace

bool is_resource_exhaustion(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENOSPC:
    case EADDRNOTAVAIL:
      return true;
    default:
      return false;
  }
}

void note_shortage() {
  last_shortage.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool short_of_resources() {
  const Clock::rep last = last_shortage.load(std::memory_order_relaxed);
  if (last != 0 && Clock::now() - Clock::time_point(Clock::duration(last)) < kRemembered) return true;
  return descriptors_exhausted();
}
