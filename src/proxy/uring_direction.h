#pragma once
// One direction of a relay on an io_uring loop. Messages are received into a
// buffer of the loop's buffer ring and sent on from it in one send; what the
// destination cannot take at once moves to a pooled buffer of the direction,
// so no ring buffer waits on a slow reader. A stream that keeps filling whole
// buffers is bulk and moves through a pipe with splice(2) instead, a bounded
// amount per wake-up so that one stream cannot hold the loop. At most one
// operation of a direction is in the ring at any time.
#include <cstdint>
#include <optional>

#include "backends/registry.h"
#include "common/task_count.h"
#include "proxy/buffer_pool.h"
#include "proxy/splice_pump.h"
#include "proxy/uring.h"
#include "proxy/uring_loop.h"

class UringConnection;

class UringDirection final : public Completion, public BufferWaiter {
 public:
  UringDirection(UringConnection& relay, UringLoop& loop, int from, int to,
                 BackendTraffic& traffic, TrafficDirection counted_as);

  void start() { receive(); }
  bool ended() const { return step_ == Step::kEnded; }
  int destination() const { return to_; }

  // Ends the direction at once. An operation of it still in the ring is
  // cancelled, and the direction counts as ended once that has come back.
  void stop();

  void complete(int result, uint32_t flags) override;
  void retry_receive() override;

 private:
  enum class Step {
    kReceiving,
    kSending,           // from a ring buffer
    kSendingHeld,       // from the direction's own buffer
    kWaitingForBuffer,  // no operation in the ring
    kWaitingForSource,  // bulk: the source is to become readable
    kWaitingForSink,    // bulk: the destination is to take more
    kEnded,
  };

  void receive();
  void received(int result, uint32_t flags);
  void sent(int result);
  void sent_held(int result);
  void hold_rest(size_t from_offset);
  void send_held();
  void start_bulk();
  void pump(bool source_woke);
  void wait_for(int fd, unsigned events, Step step);
  void end_stream();
  void fail();
  void mark_ended();

  UringConnection& relay_;
  UringLoop& loop_;
  const int from_;
  const int to_;
  BackendTraffic& traffic_;
  const TrafficDirection counted_as_;
  Step step_ = Step::kReceiving;
  bool stopping_ = false;
  uint16_t buffer_ = 0;  // the ring buffer being sent
  uint32_t length_ = 0;
  std::optional<PooledBuffer> held_;
  size_t held_length_ = 0;
  size_t held_sent_ = 0;
  std::optional<SplicePump> pump_;
  unsigned full_receives_ = 0;
  bool source_drained_ = false;  // the client has most likely sent already at the start
  // A direction counts as a task while it runs.
  std::optional<TaskCount> task_{std::in_place};
};
