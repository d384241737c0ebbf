/*
 * Drives one relay direction as a state machine whose step records which operation is in the ring:
 * a receive picks a ring buffer, a non-blocking send drains it, any rest is copied to a pooled
 * buffer, and after enough full receives a splice pump woken by polls takes over. Each ending goes
 * through mark_ended before the connection is told.
 */
#include "proxy/uring_direction.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include "proxy/relay_tuning.h"
#include "proxy/uring_connection.h"

namespace {

constexpr size_t kBufferSize = BufferRing::kBufferSize;
static_assert(kBufferSize <= PooledBuffer::kSize, "what a send leaves over fits a held buffer");

bool has_buffer(uint32_t flags) { return flags & IORING_CQE_F_BUFFER; }
uint16_t buffer_id(uint32_t flags) { return static_cast<uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT); }

}  // namespace

UringDirection::UringDirection(UringConnection& relay, UringLoop& loop, int from, int to,
                               BackendTraffic& traffic, TrafficDirection counted_as)
    : relay_(relay), loop_(loop), from_(from), to_(to), traffic_(traffic), counted_as_(counted_as) {}

void UringDirection::receive() {
  step_ = Step::kReceiving;
  io_uring_sqe* entry = loop_.ring().submission(*this);
  // No address is given and the length is a whole buffer: with IOSQE_BUFFER_SELECT the kernel
  // picks a buffer of group kGroup only once data arrives.
  io_uring_prep_recv(entry, from_, nullptr, kBufferSize, 0);
  entry->flags |= IOSQE_BUFFER_SELECT;
  entry->buf_group = BufferRing::kGroup;
  // A source the last receive drained has nothing yet: waiting for it first
  // spares the kernel a receive that could only fail.
  if (source_drained_) entry->ioprio |= IORING_RECVSEND_POLL_FIRST;
}

void UringDirection::retry_receive() { receive(); }

void UringDirection::complete(int result, uint32_t flags) {
  // After stop(), what comes back is the cancelled operation: a buffer it picked, and a ring
  // buffer still being sent, both go back before the connection checks whether it may end.
  if (stopping_) {
    if (has_buffer(flags)) loop_.buffers().give_back(buffer_id(flags));
    if (step_ == Step::kSending) loop_.buffers().give_back(buffer_);
    mark_ended();
    relay_.end_if_done();
    return;
  }
  switch (step_) {
    case Step::kReceiving:
      received(result, flags);
      return;
    case Step::kSending:
      sent(result);
      return;
    case Step::kSendingHeld:
      sent_held(result);
      return;
    case Step::kWaitingForSource:
    case Step::kWaitingForSink:
      if (result < 0) {
        fail();
      } else {
        pump(step_ == Step::kWaitingForSource);
      }
      return;
    case Step::kWaitingForBuffer:
    case Step::kEnded:
      return;
  }
}

void UringDirection::received(int result, uint32_t flags) {
  // No buffer was free, so no operation stays in the ring; the direction waits on the loop's list
  // until the loop retries it once buffers are back.
  if (result == -ENOBUFS) {
    step_ = Step::kWaitingForBuffer;
    loop_.wait_for_buffers(*this);
    return;
  }
  // A buffer picked for an end of stream or an error carries no data and goes straight back.
  if (has_buffer(flags) && result <= 0) loop_.buffers().give_back(buffer_id(flags));
  if (result == 0) {
    end_stream();
    return;
  }
  if (result < 0 || !has_buffer(flags)) {
    fail();
    return;
  }
  buffer_ = buffer_id(flags);
  length_ = static_cast<uint32_t>(result);
  // With IORING_CQE_F_SOCK_NONEMPTY unset the socket had nothing more, so the next receive polls
  // first.
  source_drained_ = !(flags & IORING_CQE_F_SOCK_NONEMPTY);
  traffic_.add(counted_as_, result);
  // Counts receives in a row that filled a whole buffer: three of 16384 bytes give 3, and one
  // shorter receive resets it to 0.
  full_receives_ = length_ == kBufferSize ? full_receives_ + 1 : 0;
  step_ = Step::kSending;
  io_uring_sqe* entry = loop_.ring().submission(*this);
  // Without waiting: what the destination cannot take now is held apart.
  io_uring_prep_send(entry, to_, loop_.buffers().data(buffer_), length_, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void UringDirection::sent(int result) {
  // -EAGAIN means the destination took nothing; it is handled as zero bytes sent, so everything is
  // held.
  if (result < 0 && result != -EAGAIN) {
    loop_.buffers().give_back(buffer_);
    fail();
    return;
  }
  const size_t sent = result < 0 ? 0 : static_cast<size_t>(result);
  // For example, 16384 received and 10000 sent: the 6384 bytes left are copied out and the ring
  // buffer goes back at once.
  if (sent < length_) {
    hold_rest(sent);
    return;
  }
  loop_.buffers().give_back(buffer_);
  if (full_receives_ >= kBulkAfter) {
    start_bulk();
  } else {
    receive();
  }
}

void UringDirection::hold_rest(size_t from_offset) {
  held_.emplace();
  held_length_ = length_ - from_offset;
  held_sent_ = 0;
  std::memcpy(held_->data(), loop_.buffers().data(buffer_) + from_offset, held_length_);
  loop_.buffers().give_back(buffer_);
  send_held();
}

void UringDirection::send_held() {
  step_ = Step::kSendingHeld;
  io_uring_sqe* entry = loop_.ring().submission(*this);
  // MSG_WAITALL keeps this send going until the whole rest is taken, since it holds only the
  // direction's own buffer.
  io_uring_prep_send(entry, to_, held_->data() + held_sent_, held_length_ - held_sent_,
                     MSG_WAITALL | MSG_NOSIGNAL);
}

void UringDirection::sent_held(int result) {
  if (result <= 0) {
    fail();
    return;
  }
  held_sent_ += static_cast<size_t>(result);
  if (held_sent_ < held_length_) {
    send_held();
    return;
  }
  held_.reset();
  receive();
}

void UringDirection::start_bulk() {
  pump_ = SplicePump::open();
  if (!pump_) {
    // Out of descriptors for a pipe: messages still get through, by copying.
    full_receives_ = 0;
    receive();
    return;
  }
  pump(true);
}

void UringDirection::pump(bool source_woke) {
  size_t moved = 0;
  // run moves at most kBulkBudget bytes and reports them in moved, which is counted even when the
  // pump stops on an end or failure.
  const PumpStop stop = pump_->run(from_, to_, kBulkBudget, moved);
  traffic_.add(counted_as_, static_cast<int64_t>(moved));
  switch (stop) {
    case PumpStop::kSourceDry:
      if (source_woke && moved < kBulkAtLeast) {
        // The stream has calmed down to messages again.
        pump_.reset();
        full_receives_ = 0;
        receive();
      } else {
        wait_for(from_, POLLIN, Step::kWaitingForSource);
      }
      return;
    case PumpStop::kSinkFull:
      wait_for(to_, POLLOUT, Step::kWaitingForSink);
      return;
    case PumpStop::kBudgetSpent:
      // The source is readable still, so the poll comes back at once, but
      // after the other completions of the turn.
      wait_for(from_, POLLIN, Step::kWaitingForSource);
      return;
    case PumpStop::kEnded:
      end_stream();
      return;
    case PumpStop::kFailed:
      fail();
      return;
  }
}

void UringDirection::wait_for(int fd, unsigned events, Step step) {
  step_ = step;
  io_uring_prep_poll_add(loop_.ring().submission(*this), fd, events);
}

// The relay may be freed by what follows, so each of these is the last
// thing a completion does.
void UringDirection::end_stream() {
  mark_ended();
  relay_.stream_ended(*this);
}

void UringDirection::fail() {
  mark_ended();
  relay_.fail();
}

void UringDirection::stop() {
  if (step_ == Step::kEnded || stopping_) return;
  // A direction waiting for buffers has nothing in the ring, so leaving the wait list ends it at
  // once.
  if (step_ == Step::kWaitingForBuffer) {
    unlink();
    mark_ended();
    return;
  }
  stopping_ = true;
  // The cancel posts nothing to this direction; the cancelled operation's own completion comes
  // back and finds stopping_ set.
  io_uring_prep_cancel(loop_.ring().unwatched_submission(), this, 0);
}

void UringDirection::mark_ended() {
  step_ = Step::kEnded;
  held_.reset();
  pump_.reset();
  task_.reset();
}
