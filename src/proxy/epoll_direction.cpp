#include "proxy/epoll_direction.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "proxy/epoll_connection.h"
#include "proxy/relay_tuning.h"

static_assert(EpollLoop::kScratchSize <= PooledBuffer::kSize,
              "what a send leaves over fits a held buffer");

EpollDirection::EpollDirection(EpollConnection& relay, EpollLoop& loop, SocketReadiness& from,
                               SocketReadiness& to, BackendTraffic& traffic,
                               TrafficDirection counted_as)
    : relay_(relay), loop_(loop), from_(from), to_(to), traffic_(traffic), counted_as_(counted_as) {}

void EpollDirection::pump() {
  if (ended_) return;
  if (pump_) {
    pump_bulk();
  } else {
    pump_messages();
  }
}

// The relay may be freed by what follows a failure or an end, so each of
// those is the last thing a pump does.
void EpollDirection::pump_messages() {
  size_t moved = 0;
  while (moved < kBulkBudget) {
    if (held_ && !send_held()) return;
    if (!from_.readable) return;
    char* buffer = loop_.scratch();
    const ssize_t n = ::recv(from_.fd, buffer, EpollLoop::kScratchSize, 0);
    if (n == 0) {
      end_stream();
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        fail();
        return;
      }
      from_.readable = false;
      return;
    }
    const auto length = static_cast<size_t>(n);
    moved += length;
    traffic_.add(counted_as_, n);
    // A short read drained the socket; the next edge says when there is more.
    // Only an end of stream already signalled is worth reading on for.
    if (length < EpollLoop::kScratchSize && !from_.peer_closed) from_.readable = false;
    full_receives_ = length == EpollLoop::kScratchSize ? full_receives_ + 1 : 0;
    const ssize_t sent = ::send(to_.fd, buffer, length, MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN) {
      fail();
      return;
    }
    const size_t done = sent < 0 ? 0 : static_cast<size_t>(sent);
    if (done < length) {
      hold(buffer + done, length - done);
      return;
    }
    if (full_receives_ >= kBulkAfter && (pump_ = SplicePump::open())) {
      pump_waits_for_sink_ = false;
      pump_bulk();
      return;
    }
  }
  // The budget is spent: the other relays of the loop go first.
  loop_.defer(*this);
}

void EpollDirection::hold(const char* data, size_t length) {
  to_.writable = false;
  held_.emplace();
  std::memcpy(held_->data(), data, length);
  held_length_ = length;
  held_sent_ = 0;
}

// False while some of the held bytes still wait for the destination.
bool EpollDirection::send_held() {
  while (to_.writable) {
    const ssize_t n = ::send(to_.fd, held_->data() + held_sent_, held_length_ - held_sent_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        fail();
        return false;
      }
      to_.writable = false;
      return false;
    }
    held_sent_ += static_cast<size_t>(n);
    if (held_sent_ == held_length_) {
      held_.reset();
      return true;
    }
  }
  return false;
}

void EpollDirection::pump_bulk() {
  const bool source_woke = !pump_waits_for_sink_;
  if (pump_waits_for_sink_ ? !to_.writable : !from_.readable) return;
  size_t moved = 0;
  const PumpStop stop = pump_->run(from_.fd, to_.fd, kBulkBudget, moved);
  traffic_.add(counted_as_, static_cast<int64_t>(moved));
  switch (stop) {
    case PumpStop::kSourceDry:
      from_.readable = false;
      pump_waits_for_sink_ = false;
      if (source_woke && moved < kBulkAtLeast) {
        // The stream has calmed down to messages again.
        pump_.reset();
        full_receives_ = 0;
      }
      return;
    case PumpStop::kSinkFull:
      to_.writable = false;
      pump_waits_for_sink_ = true;
      return;
    case PumpStop::kBudgetSpent:
      pump_waits_for_sink_ = false;
      loop_.defer(*this);
      return;
    case PumpStop::kEnded:
      end_stream();
      return;
    case PumpStop::kFailed:
      fail();
      return;
  }
}

void EpollDirection::end_stream() {
  mark_ended();
  relay_.stream_ended(*this);
}

void EpollDirection::fail() {
  mark_ended();
  relay_.fail();
}

void EpollDirection::mark_ended() {
  ended_ = true;
  unlink();
  held_.reset();
  pump_.reset();
  task_.reset();
}
