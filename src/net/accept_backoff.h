#pragma once
#include <chrono>
#include <optional>
#include <string>

#include <boost/system/error_code.hpp>

// The pause after accept errors that signal exhausted resources: 5 ms after
// the first, doubling with each further one in a row, at most 1 s; a
// successful accept starts again from the bottom. Every accept loop, of the
// proxy and of the admin port, runs on one.
class AcceptBackoff {
 public:
  std::chrono::milliseconds next();
  void reset() { delay_ = std::chrono::milliseconds(0); }

  // The pause after accept error `ec`. Out of descriptors or memory the next
  // accept would fail alike, and retrying at full speed would only burn the
  // CPU that relays need; after any other error there is none.
  std::optional<std::chrono::milliseconds> after_error(const boost::system::error_code& ec);

 private:
  std::chrono::milliseconds delay_{0};
};

// A duration the way operators read it: "5ms", "40ms", "1s".
std::string duration_text(std::chrono::milliseconds d);
