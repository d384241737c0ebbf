#pragma once
// A relay between a client and a backend: its two directions and how they
// end together, alike on both engines. A clean end of one direction is
// passed on as a half-close; a failure of either ends both at once. The
// relay has ended once both directions have, and then it says why.
#include <cstdint>
#include <optional>
#include <string_view>

#include "backends/backend_traffic.h"
#include "common/proxy_counters.h"
#include "proxy/relay/direction_owner.h"
#include "proxy/relay/relay_direction.h"
#include "proxy/relay/relay_io.h"
#include "proxy/loop/timer_wheel.h"

class Relay final : private DirectionOwner {
 public:
  // With a `clock`, the relay notes when bytes last moved.
  Relay(RelayIo& io, BackendTraffic& traffic, const TimerWheel* clock = nullptr);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Starts both directions; `preamble` goes to the backend ahead of every
  // client byte, counted nowhere.
  void start(std::string_view preamble = {});

  // The tick at which bytes last came in or went out, either way (or the
  // relay started), on the clock it was given.
  uint64_t last_activity() const { return last_activity_; }

  // Bytes came in or went out just now: the directions say so as they move
  // them, and the session for those the kernel hands on while both wait.
  void bytes_moved() override {
    if (clock_) last_activity_ = clock_->now_tick();
  }

  // The result of the operation that `way` asked for.
  void complete(TrafficDirection way, const OperationResult& result);

  // Ends both directions at once, for `reason`.
  void stop(RelayEnd reason);

  // Both directions have ended and no operation of the relay is under way:
  // its engine may free it. The end is counted by then.
  bool ended() const { return counted_; }
  RelayEnd end_reason() const { return *reason_; }

  // The bytes taken from `way`'s source so far.
  uint64_t bytes(TrafficDirection way) const { return bytes_[way]; }

 private:
  // For the directions.
  RelayIo& io() const override { return io_; }
  void count_bytes(TrafficDirection way, int64_t count) override {
    traffic_.add(way, count);
    bytes_[way] += static_cast<uint64_t>(count);
  }
  void stream_ended(RelayDirection& direction) override;
  void failed(RelayDirection& direction, RelayEnd reason) override;

  RelayDirection& direction(TrafficDirection way) { return way == kToBackend ? to_backend_ : to_client_; }
  RelayDirection& other(const RelayDirection& direction) {
    return &direction == &to_backend_ ? to_client_ : to_backend_;
  }
  void count_if_ended();

  RelayIo& io_;
  BackendTraffic& traffic_;
  const TimerWheel* clock_;
  uint64_t last_activity_ = 0;
  uint64_t bytes_[2] = {0, 0};
  RelayDirection to_backend_;
  RelayDirection to_client_;
  std::optional<RelayEnd> reason_;
  bool failed_ = false;
  bool counted_ = false;
};
