#pragma once
// What a relay direction needs of the relay it belongs to: the engine that
// carries out its operations, the count of its bytes, and word of how
// it ended. A direction knows its relay only through this.
#include <cstdint>

#include "backends/backend_traffic.h"
#include "common/proxy_counters.h"
#include "proxy/relay/relay_io.h"

class RelayDirection;

class DirectionOwner {
 public:
  virtual RelayIo& io() const = 0;
  // `way` has taken `count` bytes from its source.
  virtual void count_bytes(TrafficDirection way, int64_t count) = 0;
  virtual void bytes_moved() = 0;

  // `direction` has ended: its source ended the stream cleanly, or it failed
  // for `reason`. The owner may be freed by what follows.
  virtual void stream_ended(RelayDirection& direction) = 0;
  virtual void failed(RelayDirection& direction, RelayEnd reason) = 0;

 protected:
  ~DirectionOwner() = default;
};
