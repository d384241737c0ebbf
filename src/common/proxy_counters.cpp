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
