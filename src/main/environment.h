#pragma once
// What the process takes from its environment: the admin token, the data
// path to run, and the opt-in operator controls, each read and checked once
// at start.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backends/registry.h"
#include "backends/health_check.h"
#include "proxy/io_engine.h"
#include "proxy/session/proxy_settings.h"

struct Environment {
  std::string token;  // MELZO_TOKEN, empty when unset
  IoRequest io = IoRequest::kAny;
  ProxySettings proxy;
  // On SIGTERM, relays open go on for at most this long; unset, SIGTERM
  // ends the process at once.
  std::optional<std::chrono::milliseconds> drain_timeout;
  // MELZO_UPGRADE=on: SIGUSR2 hands the listeners and the registry to a
  // new process started from the same path.
  bool upgrade = false;
  // MELZO_BACKEND_MAXCONN, with MELZO_QUEUE_MAX: unset, no backend has a cap.
  std::optional<ConnectionCap> connection_cap;
  // MELZO_HEALTH_CHECK and the variables that shape a check; unset, no
  // backend is checked while online.
  std::optional<HealthCheck> health;
  // MELZO_SLOW_START: a backend that turns online takes a growing share of
  // new clients over this window.
  std::optional<std::chrono::milliseconds> slow_start;
};

struct EnvironmentReading {
  std::optional<Environment> environment;  // empty when a value is bad
  std::string error;  // then the line that says which, without its newline
};

// Reads every variable through `lookup` (getenv, in the process); unset and
// empty are alike. The first bad value gives a line such as
// `invalid value "5x" for MELZO_CONNECT_TIMEOUT: a duration such as 5s or 250ms`.
EnvironmentReading read_environment(const std::function<const char*(const char*)>& lookup);

// A whole number above zero followed by its unit, ms, s, m or h: "250ms",
// "5s", "2m". Nothing else is a duration.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text);
