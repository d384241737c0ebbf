#include "proxy/relay/relay.h"

Relay::Relay(RelayIo& io, BackendTraffic& traffic, const TimerWheel* clock)
    : io_(io),
      traffic_(traffic),
      clock_(clock),
      last_activity_(clock ? clock->now_tick() : 0),
      to_backend_(*this, kToBackend),
      to_client_(*this, kToClient) {}

void Relay::start(std::string_view preamble) {
  to_backend_.start(preamble);
  to_client_.start({});
}

void Relay::complete(TrafficDirection way, const OperationResult& result) {
  direction(way).complete(result);
  count_if_ended();
}

void Relay::stop(RelayEnd reason) {
  if (counted_) return;
  if (!failed_) {
    reason_ = reason;
    failed_ = true;
  }
  to_backend_.stop();
  to_client_.stop();
  count_if_ended();
}

void Relay::stream_ended(RelayDirection& direction) {
  if (!reason_) reason_ = direction.way() == kToBackend ? RelayEnd::kClientEnded : RelayEnd::kBackendEnded;
  // The last direction to end needs no half-close: both sockets close.
  if (!other(direction).ended()) io_.half_close(direction.way());
}

void Relay::failed(RelayDirection& direction, RelayEnd reason) {
  // A failure, not the clean end of the other direction before it, is what
  // ended the relay.
  if (!failed_) {
    reason_ = reason;
    failed_ = true;
  }
  other(direction).stop();
}

void Relay::count_if_ended() {
  if (counted_ || !to_backend_.ended() || !to_client_.ended()) return;
  counted_ = true;
  relay_ends().add(static_cast<size_t>(*reason_), 1);
}
