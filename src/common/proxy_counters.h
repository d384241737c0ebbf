#pragma once
// What the data path counts for the whole process, read by the metrics.
#include "common/sharded_counters.h"

enum ProxyCounter : size_t {
  kClientsAccepted,
  kAcceptErrors,
  kRefusedNoBackend,     // closed because no backend was online
  kRefusedLocalShortage, // a connect failed for a local reason
  kRelaysOpen,           // a gauge: up at a relay's start, down at its end
  kProxyCounterCount,
};

ShardedCounters<kProxyCounterCount>& proxy_counters();
