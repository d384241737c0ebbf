#pragma once
// The bytes relays carry to and from one backend record, counted by every
// event loop on a shard of its own. Relays still open to a deleted backend
// keep theirs until they end; a backend added again starts from zero.
#include <cstddef>

#include "common/sharded_counters.h"

enum TrafficDirection : size_t { kToBackend, kToClient };
using BackendTraffic = ShardedCounters<2>;
