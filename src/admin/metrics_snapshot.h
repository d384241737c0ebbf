#pragma once
// The process-wide figures the metrics show, taken at one moment, so that
// rendering them is pure. The backends' figures are read a page at a time
// as the text is written (metrics_text.h).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin_requests.h"
#include "admin/process_figures.h"
#include "backends/recovery.h"
#include "backends/registry.h"
#include "common/proxy_counters.h"

struct BuildInfo {
  std::string version;
  std::string data_path;  // "io_uring" or "epoll"
};

// Upgrades in place, by this process and those before it.
struct HandoverFigures {
  int64_t succeeded = 0;
  int64_t failed = 0;
};

struct MetricsSnapshot {
  int64_t relays_open = 0;
  bool draining = false;
  int64_t clients_accepted = 0;
  int64_t accept_errors = 0;
  int64_t refused_no_backend = 0;
  int64_t refused_local_shortage = 0;
  std::array<int64_t, kRelayEndCount> relays_ended{};  // by RelayEnd
  std::optional<int64_t> access_log_dropped;  // only while the access log is on
  // Clients closed for their PROXY header, only while one is asked for.
  struct ProxyHeaderRefusals {
    int64_t invalid = 0;
    int64_t missing = 0;
    int64_t late = 0;
  };
  std::optional<ProxyHeaderRefusals> refused_proxy_header;
  RecoveryMetrics recovery;
  bool health_checks = false;  // the per-backend check figures are shown only then
  bool slow_start = false;  // and the slow-start windows only with this
  std::vector<AdminRequestCount> admin_requests;
  TokenOutcomeCounts token_outcomes{};
  BuildInfo build;
  std::optional<HandoverFigures> handovers;  // only where upgrades are on
  std::optional<ProcessFigures> process;  // empty where /proc cannot be read
  std::optional<CapFigures> connection_cap;  // only while backends have a cap
  bool backend_controls_used = false;  // a backend was drained or weighted
};
