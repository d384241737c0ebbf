#pragma once
// A relay between a client and a backend: its two directions and how they
// end together, alike on both engines. A clean end of one direction is
// passed on as a half-close; a failure of either ends both at once. The
// relay has ended once both directions have, and then it says why.
#include <optional>

#include "backends/registry.h"
#include "common/proxy_counters.h"
#include "proxy/relay_direction.h"
#include "proxy/relay_io.h"

class Relay {
 public:
  Relay(RelayIo& io, BackendTraffic& traffic);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  void start();

  // The result of the operation that `way` asked for.
  void complete(TrafficDirection way, const OperationResult& result);

  // Ends both directions at once, for `reason`.
  void stop(RelayEnd reason);

  // Both directions have ended and no operation of the relay is under way:
  // its engine may free it. The end is counted by then.
  bool ended() const { return counted_; }
  RelayEnd end_reason() const { return *reason_; }

  // For the directions.
  void stream_ended(RelayDirection& direction);
  void failed(RelayDirection& direction, RelayEnd reason);
  RelayIo& io() const { return io_; }
  BackendTraffic& traffic() const { return traffic_; }

 private:
  RelayDirection& direction(TrafficDirection way) { return way == kToBackend ? to_backend_ : to_client_; }
  RelayDirection& other(const RelayDirection& direction) {
    return &direction == &to_backend_ ? to_client_ : to_backend_;
  }
  void count_if_ended();

  RelayIo& io_;
  BackendTraffic& traffic_;
  RelayDirection to_backend_;
  RelayDirection to_client_;
  std::optional<RelayEnd> reason_;
  bool failed_ = false;
  bool counted_ = false;
};
