#pragma once
// What a health check of a backend is, as the operator set it: checked
// once at start, then trusted.
#include <chrono>
#include <cstdint>
#include <string>

struct HealthCheck {
  std::chrono::milliseconds interval;  // each online backend is checked once per interval
  std::chrono::milliseconds timeout;   // for the whole check, connect included
  std::string send;    // sent once connected; nothing when empty
  std::string expect;  // the reply must begin with these bytes; any reply, or none, when empty
  int fall = 3;  // failures in a row that mark an online backend failed
  int rise = 2;  // passes in a row that bring a failed one back
};
