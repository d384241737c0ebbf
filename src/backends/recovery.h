#pragma once
// The recovery of failed backends.
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "backends/health_check.h"

class Registry;

// What the recovery loop has done so far, for the metrics.
struct RecoveryMetrics {
  int64_t sweeps = 0;
  double last_sweep_seconds = 0;
};
RecoveryMetrics recovery_metrics();

// A sweep every ten seconds, counted from the end of the previous one, for
// the rest of the process's life. A sweep notes the failed backends (the
// registry is locked only to read and to mark, never while probing), probes
// each with a TCP connect of at most one second, a bounded number at a time,
// and returns those that accept to service. A backend whose last probe has
// not ended (its name lookup can outlast the second) is not probed again
// until it has. With health checks on, a probe is a check of their kind
// within their time limit, and a backend comes back only after their
// number of passes in a row.
boost::asio::awaitable<void> recovery_loop(Registry& registry,
                                           std::optional<HealthCheck> check = std::nullopt);
