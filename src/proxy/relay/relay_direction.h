#pragma once
// One direction of a relay, from its source socket to its destination, as a
// state machine driven by the results of the operations it asks its engine
// for. A message is received into a buffer the engine lends and sent on at
// once from it; what the destination cannot take moves to a pooled buffer of
// the direction and is sent from there once it has room, so no lent buffer
// waits on a slow reader. A stream that keeps filling whole buffers is bulk
// and moves through a pipe with splice instead, a bounded amount per
// wake-up. At most one operation of a direction is under way at any time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "backends/backend_traffic.h"
#include "common/proxy_counters.h"
#include "common/task_count.h"
#include "proxy/relay/buffer_pool.h"
#include "proxy/relay/relay_io.h"
#include "proxy/relay/relay_operation.h"

class DirectionOwner;

class RelayDirection {
 public:
  RelayDirection(DirectionOwner& relay, TrafficDirection way);
  RelayDirection(const RelayDirection&) = delete;
  RelayDirection& operator=(const RelayDirection&) = delete;

  // Sends `preamble` on first, if any, then relays.
  void start(std::string_view preamble);
  void complete(const OperationResult& result);

  // Ends the direction at once, or once the operation under way is back.
  void stop();

  bool ended() const { return state_ == State::kEnded; }
  TrafficDirection way() const { return way_; }

 private:
  enum class State : uint8_t {
    kReceiving,
    kSending,          // from the buffer a receive lent
    kSendingHeld,      // from the direction's own buffer
    kAwaitingBuffers,
    kAwaitingSource,   // bulk
    kAwaitingSink,     // bulk
    kStopping,         // stopped; the operation under way is still to come back
    kEnded,
  };

  void issue(State state, Operation operation);
  void receive();
  void received(const OperationResult& result);
  void sent(const OperationResult& result);
  void hold_rest(size_t from_offset);
  void send_held();
  void sent_held(const OperationResult& result);
  void start_bulk();
  void end_bulk();
  // `source_woke`: the splice follows the source's readiness.
  void splice(bool source_woke);
  void spliced(const PumpRun& run, bool source_woke);
  void give_back_buffer();

  // Why a failure of the source or of the destination ends the relay.
  RelayEnd source_failure(int error) const;
  RelayEnd destination_failure(int error) const;

  // The relay may be freed by what follows, so each of these is the last
  // thing a completion does. The source's stream ended cleanly
  // (end_stream), or the direction failed (fail); either way, or once
  // stopped, it ends (end) and gives back what it held.
  void end_stream();
  void fail(RelayEnd reason);
  void end();

  RelayIo& io() const;

  // Packed, since an idle relay holds two of these and little else.
  DirectionOwner& relay_;
  ReceiveBuffer buffer_{};  // lent by the last receive until sent on, when `data` is set
  std::optional<PooledBuffer> held_;
  uint32_t length_ = 0;
  uint32_t held_length_ = 0;
  uint32_t held_sent_ = 0;
  const TrafficDirection way_;
  State state_ = State::kReceiving;
  uint8_t full_receives_ = 0;
  bool bulk_ = false;          // a pipe is open
  // A direction counts as a task while it runs.
  std::optional<TaskCount> task_{std::in_place};
};
