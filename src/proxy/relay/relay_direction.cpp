#include "proxy/relay/relay_direction.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/resource_exhaustion.h"
#include "proxy/relay/direction_owner.h"
#include "proxy/loop/receive_buffer_size.h"
#include "proxy/relay/relay_tuning.h"

namespace {

bool is_local(int error) {
  return is_resource_exhaustion({error, boost::system::system_category()});
}

}  // namespace

RelayDirection::RelayDirection(DirectionOwner& relay, TrafficDirection way) : relay_(relay), way_(way) {}

RelayIo& RelayDirection::io() const { return relay_.io(); }

void RelayDirection::issue(State state, Operation operation) {
  state_ = state;
  io().issue(way_, operation);
}

void RelayDirection::start(std::string_view preamble) {
  if (preamble.empty()) {
    receive();
    return;
  }
  // Sent as held bytes are, and never counted: only received bytes are.
  held_.emplace();
  std::memcpy(held_->data(), preamble.data(), preamble.size());
  held_length_ = static_cast<uint32_t>(preamble.size());
  held_sent_ = 0;
  send_held();
}

void RelayDirection::receive() { issue(State::kReceiving, {Operation::Kind::kReceive}); }

void RelayDirection::complete(const OperationResult& result) {
  switch (state_) {
    case State::kReceiving:
      received(result);
      return;
    case State::kSending:
      sent(result);
      return;
    case State::kSendingHeld:
      sent_held(result);
      return;
    case State::kAwaitingBuffers:
      receive();
      return;
    case State::kAwaitingSource:
    case State::kAwaitingSink:
      if (result.value < 0) {
        fail(RelayEnd::kLocalFailure);
      } else {
        splice(state_ == State::kAwaitingSource);
      }
      return;
    case State::kStopping:
      // A receive may have taken a buffer just before it was stopped.
      if (result.has_buffer) io().give_back(result.buffer);
      end();
      return;
    case State::kEnded:
      return;
  }
}

void RelayDirection::received(const OperationResult& result) {
  if (result.value == -ENOBUFS) {
    issue(State::kAwaitingBuffers, {Operation::Kind::kAwaitBuffers});
    return;
  }
  if (result.value <= 0 || !result.has_buffer) {
    if (result.has_buffer) io().give_back(result.buffer);
    if (result.value == -EAGAIN || result.value == -EINTR) {
      receive();
    } else if (result.value == 0) {
      end_stream();
    } else {
      // Data without a buffer to read it from is no data at all.
      fail(result.value < 0 ? source_failure(-result.value) : RelayEnd::kLocalFailure);
    }
    return;
  }
  relay_.count_bytes(way_, result.value);
  relay_.bytes_moved();
  buffer_ = result.buffer;
  length_ = static_cast<uint32_t>(result.value);
  full_receives_ = length_ == kReceiveBufferSize ? full_receives_ + 1 : 0;
  // Without waiting: what the destination cannot take now is held apart.
  issue(State::kSending, {Operation::Kind::kSend, buffer_.data, length_});
}

void RelayDirection::sent(const OperationResult& result) {
  if (result.value < 0 && result.value != -EAGAIN) {
    give_back_buffer();
    fail(destination_failure(-result.value));
    return;
  }
  const size_t sent = static_cast<size_t>(std::max(result.value, 0));
  if (sent > 0) relay_.bytes_moved();
  if (sent < length_) {
    hold_rest(sent);
    return;
  }
  give_back_buffer();
  if (full_receives_ >= kBulkAfter) {
    start_bulk();
  } else {
    receive();
  }
}

void RelayDirection::hold_rest(size_t from_offset) {
  held_.emplace();
  held_length_ = length_ - static_cast<uint32_t>(from_offset);
  held_sent_ = 0;
  std::memcpy(held_->data(), buffer_.data + from_offset, held_length_);
  give_back_buffer();
  send_held();
}

void RelayDirection::send_held() {
  issue(State::kSendingHeld,
        {Operation::Kind::kSendAll, held_->data() + held_sent_, held_length_ - held_sent_});
}

void RelayDirection::sent_held(const OperationResult& result) {
  if (result.value <= 0) {
    // A send that waits takes some bytes or fails; taking none is no reset.
    fail(result.value < 0 ? destination_failure(-result.value) : RelayEnd::kSendFailed);
    return;
  }
  relay_.bytes_moved();
  held_sent_ += static_cast<uint32_t>(result.value);
  if (held_sent_ < held_length_) {
    send_held();
    return;
  }
  held_.reset();
  receive();
}

void RelayDirection::start_bulk() {
  if (!io().open_pipe(way_)) {
    // Out of descriptors for a pipe: messages still get through, by
    // copying, and the stream counts as bulk again only after as many full
    // receives as before.
    full_receives_ = 0;
    receive();
    return;
  }
  bulk_ = true;
  splice(true);
}

void RelayDirection::end_bulk() {
  io().close_pipe(way_);
  bulk_ = false;
  full_receives_ = 0;
}

void RelayDirection::splice(bool source_woke) { spliced(io().splice(way_), source_woke); }

void RelayDirection::spliced(const PumpRun& run, bool source_woke) {
  relay_.count_bytes(way_, static_cast<int64_t>(run.moved));
  if (run.moved > 0 || run.passed_on > 0) relay_.bytes_moved();
  switch (run.stop) {
    case PumpStop::kSourceDry:
      if (source_woke && run.moved < kBulkAtLeast) {
        // The stream has calmed down to messages again.
        end_bulk();
        receive();
      } else {
        issue(State::kAwaitingSource, {Operation::Kind::kAwaitSource});
      }
      return;
    case PumpStop::kSinkFull:
      issue(State::kAwaitingSink, {Operation::Kind::kAwaitSink});
      return;
    case PumpStop::kBudgetSpent:
      // The source is readable still, so the wait ends at once, but after
      // the other relays of the loop have had their turn.
      issue(State::kAwaitingSource, {Operation::Kind::kAwaitSource});
      return;
    case PumpStop::kNothingRead:
      // A splice stops at an urgent mark, and finds nothing there once the
      // stream's end is queued behind the data past it. Only a receive steps
      // over the mark: it brings that data, or a true end of stream.
      end_bulk();
      receive();
      return;
    case PumpStop::kSourceFailed:
      fail(source_failure(run.error));
      return;
    case PumpStop::kSinkFailed:
      fail(destination_failure(run.error));
      return;
  }
}

void RelayDirection::give_back_buffer() {
  if (buffer_.data) io().give_back(buffer_);
  buffer_ = {};
}

RelayEnd RelayDirection::source_failure(int error) const {
  if (is_local(error)) return RelayEnd::kLocalFailure;
  return way_ == kToBackend ? RelayEnd::kClientReset : RelayEnd::kBackendReset;
}

RelayEnd RelayDirection::destination_failure(int error) const {
  if (is_local(error)) return RelayEnd::kLocalFailure;
  // A send fails so once the destination has reset, whether it is the send
  // that learns of the reset or one after it.
  if (error == ECONNRESET || error == EPIPE) {
    return way_ == kToBackend ? RelayEnd::kBackendReset : RelayEnd::kClientReset;
  }
  return RelayEnd::kSendFailed;
}

void RelayDirection::stop() {
  if (state_ == State::kEnded || state_ == State::kStopping) return;
  if (io().cancel(way_)) {
    state_ = State::kStopping;
    return;
  }
  end();
}

void RelayDirection::end_stream() {
  end();
  relay_.stream_ended(*this);
}

void RelayDirection::fail(RelayEnd reason) {
  end();
  relay_.failed(*this, reason);
}

void RelayDirection::end() {
  state_ = State::kEnded;
  give_back_buffer();
  held_.reset();
  if (bulk_) end_bulk();
  task_.reset();
}
