#pragma once
#include <chrono>
#include <string>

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

// A duration the way operators read it: "5ms", "40ms", "1s".
std::string duration_text(std::chrono::milliseconds d);
