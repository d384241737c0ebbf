#pragma once
// The metrics as the Prometheus text exposition format (version 0.0.4)
// writes them.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/metrics_snapshot.h"
#include "backends/registry.h"

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The figures of at most `limit` backends in address order, beginning after
// `after` (with the first backend when it is empty).
using BackendPages =
    std::function<std::vector<BackendMetrics>(std::string_view after, size_t limit)>;

// Writes the text a piece at a time, each family of backend series from
// pages read as it goes, so that neither the memory it holds nor the time
// one piece takes grows with the number of backends. Every family comes
// with HELP and TYPE lines, in a fixed order; a family with no series yet
// (no backends, no admin request) is left out whole.
class MetricsText {
 public:
  MetricsText(BackendPages pages, MetricsSnapshot snapshot);

  // The next piece of the text; empty once it is complete.
  std::string next();

 private:
  void next_family();

  BackendPages pages_;
  MetricsSnapshot snapshot_;
  size_t family_ = 0;    // the backend family being written; past them, the rest
  std::string after_;    // the last backend written in this family
  bool begun_ = false;   // whether this family's HELP and TYPE lines are out
  bool done_ = false;
};
