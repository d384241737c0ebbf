#pragma once
// One direction of a relay on an epoll loop. A message is received into the
// loop's shared buffer and sent on at once in one send; what the destination
// cannot take moves to a pooled buffer of the direction. There is no
// speculative read: a short read means the source is drained until its next
// edge. A stream that keeps filling the buffer is bulk and moves through a
// pipe with splice(2), a bounded amount per wake-up.
#include <cstddef>
#include <optional>

#include "backends/registry.h"
#include "common/task_count.h"
#include "proxy/buffer_pool.h"
#include "proxy/epoll_loop.h"
#include "proxy/splice_pump.h"

class EpollConnection;

// What the edges of one socket said, until an operation finds otherwise.
struct SocketReadiness {
  int fd = -1;
  bool readable = false;
  bool writable = false;
  bool peer_closed = false;  // the stream's end is queued behind the data
};

class EpollDirection final : public Deferred {
 public:
  EpollDirection(EpollConnection& relay, EpollLoop& loop, SocketReadiness& from,
                 SocketReadiness& to, BackendTraffic& traffic, TrafficDirection counted_as);

  // Moves what readiness allows, up to a budget per wake-up.
  void pump();
  bool ended() const { return ended_; }
  int destination() const { return to_.fd; }
  void stop() { mark_ended(); }

  void run_deferred() override { pump(); }

 private:
  void pump_messages();
  void pump_bulk();
  bool send_held();
  void hold(const char* data, size_t length);
  void end_stream();
  void fail();
  void mark_ended();

  EpollConnection& relay_;
  EpollLoop& loop_;
  SocketReadiness& from_;
  SocketReadiness& to_;
  BackendTraffic& traffic_;
  const TrafficDirection counted_as_;
  std::optional<PooledBuffer> held_;
  size_t held_length_ = 0;
  size_t held_sent_ = 0;
  std::optional<SplicePump> pump_;
  bool pump_waits_for_sink_ = false;
  unsigned full_receives_ = 0;
  bool ended_ = false;
  // A direction counts as a task while it runs.
  std::optional<TaskCount> task_{std::in_place};
};
