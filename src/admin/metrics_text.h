#pragma once
// The metrics as the Prometheus text exposition format (version 0.0.4)
// writes them.
#include <string>
#include <string_view>

#include "admin/metrics_snapshot.h"

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Every family with HELP and TYPE lines, in a fixed order; a family with no
// series yet (no backends, no admin request) is left out whole.
std::string render_metrics(const MetricsSnapshot& snapshot);
