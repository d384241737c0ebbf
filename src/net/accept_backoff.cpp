/*
 * Computes the pause after accept errors that signal exhausted resources, and formats such pauses
 * the way operators read them.
 */
#include "net/accept_backoff.h"

#include "net/resource_exhaustion.h"

using namespace std::chrono_literals;

std::chrono::milliseconds AcceptBackoff::next() {
  // From zero the delays run 5, 10, 20 ms and so on up to 640 ms, then 1280 ms is capped to 1000
  // ms and stays there until reset().
  delay_ = delay_ == 0ms ? 5ms : std::min(delay_ * 2, std::chrono::milliseconds(1s));
  return delay_;
}

std::optional<std::chrono::milliseconds> AcceptBackoff::after_error(
    const boost::system::error_code& ec) {
  if (!is_resource_exhaustion(ec)) return std::nullopt;
  note_shortage();
  return next();
}

std::string duration_text(std::chrono::milliseconds d) {
  // Whole seconds print as seconds: 1000 ms gives "1s", while 1500 ms gives "1500ms".
  if (d >= 1s && d % 1s == 0ms) return std::to_string(d / 1s) + "s";
  return std::to_string(d.count()) + "ms";
}
