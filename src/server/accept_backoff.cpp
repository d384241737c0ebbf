/*
 * Computes the pause sequence after accept errors, sorts error codes into local shortages or not,
 * and prints durations.
 */
#include "server/accept_backoff.h"

#include <cerrno>

using namespace std::chrono_literals;

std::chrono::milliseconds AcceptBackoff::next() {
  // From zero the first step is 5 ms; after that it doubles and clamps, so 640 ms becomes 1000 ms
  // rather than 1280 ms.
  delay_ = delay_ == 0ms ? 5ms : std::min(delay_ * 2, std::chrono::milliseconds(1s));
  return delay_;
}

bool is_resource_exhaustion(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EADDRNOTAVAIL:
      return true;
    default:
      return false;
  }
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d >= 1s && d % 1s == 0ms) return std::to_string(d / 1s) + "s";
  return std::to_string(d.count()) + "ms";
}
