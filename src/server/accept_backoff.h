#pragma once
#include <chrono>
#include <string>

#include <boost/system/error_code.hpp>

// The pause after accept errors that signal exhausted resources: 5 ms after
// the first, doubling with each further one in a row, at most 1 s; a
// successful accept starts again from the bottom.
class AcceptBackoff {
 public:
  std::chrono::milliseconds next();
  void reset() { delay_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds delay_{0};
};

// Errors that say this host ran out of something (descriptors, memory,
// buffers, local ports) rather than that a peer misbehaved.
bool is_resource_exhaustion(const boost::system::error_code& ec);

// A duration the way operators read it: "5ms", "40ms", "1s".
std::string duration_text(std::chrono::milliseconds d);
