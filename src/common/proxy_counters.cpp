#include "common/proxy_counters.h"

ShardedCounters<kProxyCounterCount>& proxy_counters() {
  // Never destroyed: event loops count until the process ends.
  static auto* counters = new ShardedCounters<kProxyCounterCount>;
  return *counters;
}
