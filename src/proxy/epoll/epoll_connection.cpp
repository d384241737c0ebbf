#include "proxy/epoll/epoll_connection.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "proxy/loop/receive_buffer_size.h"
#include "proxy/relay/relay_tuning.h"

void EpollConnection::accept(UniqueFd client, Registry& registry, EpollLoop& loop,
                             const ProxySettings& settings) {
  auto* connection = new EpollConnection(std::move(client), registry, loop, settings);
  connection->start();
  connection->run_operations();
}

EpollConnection::EpollConnection(UniqueFd client, Registry& registry, EpollLoop& loop,
                                 const ProxySettings& settings)
    : ClientSession(std::move(client), registry, *this, loop.timers(), settings, &loop.access_log()), loop_(loop) {}

void EpollConnection::Side::on_events(uint32_t events) {
  if (connection_.retired()) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLPRI)) readable = true;
  if (events & EPOLLPRI) urgent = true;
  if (events & (EPOLLRDHUP | EPOLLHUP)) peer_closed = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable = true;
  if (events & (EPOLLHUP | EPOLLERR)) broken = true;
  if (this == &connection_.backend_side_ && connection_.connecting_) {
    connection_.backend_ready();
  } else if (this == &connection_.client_side_ && connection_.reaching_backend()) {
    connection_.client_changed();
  } else if (this == &connection_.client_side_ && connection_.awaiting_header()) {
    connection_.header_arrived();
  } else {
    connection_.run_operations();
  }
}

// The session's connect.

// A socket is registered once, when it is first watched, and the kernel
// then reports its state as it is: a client that left meanwhile is seen at
// once. Nothing has been written to the client yet, so it has room, and its
// room is watched only once a write finds none: otherwise the end of the
// relay's first exchange and a half-close to it would each wake the loop.
boost::system::error_code EpollConnection::register_client() {
  if (client_watched_) return {};
  client_watched_ = true;
  client_side_.fd = client_.get();
  client_side_.writable = true;
  client_side_.room_watched = false;
  return loop_.watch(client_.get(), client_side_, false);
}

boost::system::error_code EpollConnection::watch_client() { return register_client(); }

boost::system::error_code EpollConnection::prepare_relay() {
  // A client first seen now has most likely sent already: it is read at once
  // rather than after the event its registration brings.
  if (!client_watched_) client_side_.readable = client_side_.writable = true;
  return register_client();
}

boost::system::error_code EpollConnection::await_client() { return register_client(); }

// Once the header is read the client is no longer watched, so that it is
// watched again exactly as a client without a header is: when its backend
// is slow to answer, or when the relay starts.
void EpollConnection::header_arrived() {
  client_readable();
  if (!awaiting_header() && client_) {
    loop_.unwatch(client_.get());
    client_watched_ = false;
    client_side_.forget();
  }
  run_operations();
}

void EpollConnection::client_changed() {
  if (client_side_.broken) {
    client_signalled(ClientSignal::kReset);
  } else if (client_side_.peer_closed) {
    client_signalled(ClientSignal::kEndOfStream);
  }
  run_operations();
}

void EpollConnection::close_client() {
  client_side_.fd = -1;
  client_.reset();  // closing it also ends its watch
}

void EpollConnection::start_connect(const SocketAddress& address) {
  backend_side_.fd = backend_.get();
  backend_side_.forget();
  int early = 0;
  if (::connect(backend_.get(), address.data(), address.length) != 0) {
    early = errno == EINPROGRESS ? 0 : errno;
    if (early == 0) {
      if (const boost::system::error_code error = loop_.watch(backend_.get(), backend_side_)) {
        early = error.value();
      } else {
        connecting_ = true;
        return;
      }
    }
  } else if (const boost::system::error_code error = loop_.watch(backend_.get(), backend_side_)) {
    early = error.value();
  }
  early_result_.error = early;
  loop_.defer(early_result_);
}

void EpollConnection::EarlyConnectResult::run_deferred() {
  connection_.connect_done(error);
  connection_.run_operations();
}

// The first event after the connect began says that it has ended; how, only
// the socket's error says. A backend may have sent and even closed by then,
// and then its bytes and its end of stream wait to be relayed. The kernel
// reports an error with every event while the socket holds one, so a
// writable socket reported without one has connected: SO_ERROR would say 0,
// and is asked only when there is an error to name.
void EpollConnection::backend_ready() {
  connecting_ = false;
  int error = 0;
  if (backend_side_.broken || !backend_side_.writable) {
    socklen_t length = sizeof error;
    if (::getsockopt(backend_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  }
  connect_done(error);
  run_operations();
}

bool EpollConnection::stop_connect() {
  connecting_ = false;
  early_result_.unlink();
  backend_.reset();  // closing it also ends its watch
  return false;
}

void EpollConnection::post(std::function<void()> work) {
  loop_.post([this, work = std::move(work)] {
    work();
    run_operations();
  });
}

// The relay's operations.

void EpollConnection::issue(TrafficDirection way, const Operation& operation) { pending_[way] = operation; }

bool EpollConnection::cancel(TrafficDirection way) {
  pending_[way].reset();
  return false;
}

bool EpollConnection::open_pipe(TrafficDirection way) {
  pumps_[way] = SplicePump::open();
  return pumps_[way] != nullptr;
}

void EpollConnection::close_pipe(TrafficDirection way) { pumps_[way].reset(); }

void EpollConnection::half_close(TrafficDirection way) { ::shutdown(destination(way).fd, SHUT_WR); }

void EpollConnection::run_operations() {
  if (retired()) return;
  if (relay_ && !relay_->ended()) {
    moved_this_turn_ = 0;
    for (TrafficDirection way : {kToBackend, kToClient}) {
      // A send from the loop's scratch buffer goes at once, before another
      // receive overwrites it; the budget stops only what would read more.
      while (pending_[way] &&
             (moved_this_turn_ < kBulkBudget || pending_[way]->kind == Operation::Kind::kSend)) {
        const Operation operation = *pending_[way];
        const std::optional<OperationResult> result = try_operation(way, operation);
        if (!result) break;  // waits for an edge
        pending_[way].reset();
        if (operation.kind == Operation::Kind::kReceive && result->value > 0) moved_this_turn_ += result->value;
        relay_->complete(way, *result);
        if (relay_->ended()) break;
      }
      if (relay_->ended()) break;
    }
    // The budget is spent: the other relays of the loop go first.
    if (!relay_->ended() && moved_this_turn_ >= kBulkBudget) loop_.defer(*this);
  }
  retire();
}

std::optional<OperationResult> EpollConnection::try_operation(TrafficDirection way, const Operation& operation) {
  Side& from = source(way);
  Side& to = destination(way);
  switch (operation.kind) {
    case Operation::Kind::kReceive:
      return receive(from);
    case Operation::Kind::kSend:
      return send(to, operation, false);
    case Operation::Kind::kSendAll:
      return send(to, operation, true);
    case Operation::Kind::kAwaitBuffers:  // never asked: a receive here always has the scratch buffer
      return OperationResult{};
    case Operation::Kind::kAwaitSource:
      if (!from.readable) return std::nullopt;
      return OperationResult{};
    case Operation::Kind::kAwaitSink:
      if (!to.writable) return await_room(to);
      return OperationResult{};
  }
  return std::nullopt;
}

std::optional<OperationResult> EpollConnection::receive(Side& from) {
  if (from.drained_to_end) return OperationResult{0};
  if (!from.readable) return std::nullopt;
  for (;;) {
    const ssize_t n = ::recv(from.fd, loop_.scratch(), kReceiveBufferSize, 0);
    if (n >= 0) {
      // A short read drained the socket, unless it stopped at an urgent
      // mark: then there is more to read, and no edge will say so. Once a
      // clean end of stream has been signalled every byte before it is
      // queued, so a short read has reached it, and no read is needed to
      // learn so; after an error the read must still tell which.
      if (n > 0 && static_cast<size_t>(n) < kReceiveBufferSize && !from.urgent) {
        if (!from.peer_closed) {
          from.readable = false;
        } else if (!from.broken) {
          from.drained_to_end = true;
        }
      }
      OperationResult result{static_cast<int>(n)};
      result.buffer = {loop_.scratch(), 0};
      result.has_buffer = true;
      return result;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      from.readable = false;
      from.urgent = false;  // a read that finds nothing has passed any mark
      return std::nullopt;
    }
    return OperationResult{-errno};
  }
}

std::optional<OperationResult> EpollConnection::send(Side& to, const Operation& operation, bool may_wait) {
  if (may_wait && !to.writable) return await_room(to);
  for (;;) {
    const ssize_t n = ::send(to.fd, operation.data, operation.length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // Taking less than all means the socket's buffer is full.
      if (static_cast<size_t>(n) < operation.length) to.writable = false;
      return OperationResult{static_cast<int>(n)};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      to.writable = false;
      if (may_wait) return await_room(to);
      return OperationResult{-EAGAIN};
    }
    return OperationResult{-errno};
  }
}

// Waits for the edge that says `to` has room again, watching for it from
// the first wait on; a watch the kernel refuses fails the wait.
std::optional<OperationResult> EpollConnection::await_room(Side& to) {
  if (to.room_watched) return std::nullopt;
  to.room_watched = true;
  if (const boost::system::error_code error = loop_.watch_room(to.fd, to)) return OperationResult{-error.value()};
  return std::nullopt;
}

PumpRun EpollConnection::splice(TrafficDirection way) {
  Side& from = source(way);
  Side& to = destination(way);
  // A turn that has spent its budget only passes on what the pipe holds,
  // and the stream goes on in the next turn.
  const PumpRun run = pumps_[way]->run(from.fd, to.fd, moved_this_turn_ < kBulkBudget ? kBulkBudget : 0);
  moved_this_turn_ += run.moved;
  // At an urgent mark a splice stops with data still queued behind it; the
  // source stays readable, so the stream turns to receives, which step over
  // the mark.
  if (run.stop == PumpStop::kSourceDry) from.readable = from.urgent;
  if (run.stop == PumpStop::kSinkFull) to.writable = false;
  return run;
}

// Nothing of an epoll connection is under way in the kernel: closing both
// sockets also ends their watches. The count goes back with the lease when
// the loop frees the connection.
bool EpollConnection::let_go() {
  client_.reset();
  backend_.reset();
  Deferred::unlink();
  early_result_.unlink();
  return true;
}
