/*
 * Creates each process-wide counter set on first use and never frees it, and maps each relay end
 * reason to its metric name.
 */
#include "common/proxy_counters.h"

// Never destroyed: event loops count until the process ends.
ShardedCounters<kProxyCounterCount>& proxy_counters() {
  static auto* counters = new ShardedCounters<kProxyCounterCount>;
  return *counters;
}

ShardedCounters<kRelayEndCount>& relay_ends() {
  static auto* counters = new ShardedCounters<kRelayEndCount>;
  return *counters;
}

ShardedCounters<kAccessLogCounterCount>& access_log_counts() {
  static auto* counters = new ShardedCounters<kAccessLogCounterCount>;
  return *counters;
}

ShardedCounters<kProxyHeaderCounterCount>& proxy_header_counts() {
  static auto* counters = new ShardedCounters<kProxyHeaderCounterCount>;
  return *counters;
}

std::string_view relay_end_name(RelayEnd reason) {
  // In the order of RelayEnd.
  constexpr std::string_view kNames[kRelayEndCount] = {
      "client_ended", "backend_ended", "client_reset", "backend_reset", "send_failed", "local_failure", "idle"};
  // Indexes by the enum's value, so kIdle (6) gives "idle"; a new RelayEnd needs its name here and
  // kRelayEndCount raised.
  return kNames[static_cast<size_t>(reason)];
}
