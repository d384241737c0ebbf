#pragma once
// Health checks of the online backends, opt-in.
#include <boost/asio/awaitable.hpp>

#include "backends/health_check.h"

class Registry;

// Checks every online backend once per interval, for the rest of the
// process's life, the checks of one round spread evenly over it and a
// bounded number under way at once. A backend that fails `check.fall` in a
// row is marked failed, with a line that says why; the recovery sweep then
// checks it back. A backend deleted, or marked failed otherwise, is not
// checked from then on.
boost::asio::awaitable<void> health_loop(Registry& registry, HealthCheck check);

// Whether health checks run in this process, for the metrics.
bool health_checks_on();
