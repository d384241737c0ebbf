/*
 * Runs one client connection on an epoll loop: a nonblocking connect to the backend, then two
 * relay directions that share the two sockets' recorded readiness. Each Side records its socket's
 * edges and then pumps both directions, except that backend edges during the connect only settle
 * it. A connect that fails at once is reported through the deferred result instead.
 */
#include "proxy/epoll_connection.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>

EpollConnection::EpollConnection(UniqueFd client, Registry& registry, EpollLoop& loop)
    : ClientSession(std::move(client), registry), loop_(loop) {}

void EpollConnection::Side::on_events(uint32_t events) {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readiness.readable = true;
  if (events & (EPOLLRDHUP | EPOLLHUP)) readiness.peer_closed = true;
  if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) readiness.writable = true;
  // The flags are set first, so that backend_ready can judge the connect from them.
  if (connection_.connecting_ && this == &connection_.backend_side_) {
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) connection_.backend_ready();
    return;
  }
  connection_.pump_both();
}

void EpollConnection::start_connect(const SocketAddress& address) {
  backend_side_.readiness = {backend_.get()};
  if (::connect(backend_.get(), address.data(), address.length) != 0 && errno != EINPROGRESS) {
    early_result_.error = errno;
    loop_.defer(early_result_);
    return;
  }
  connecting_ = true;
  loop_.watch(backend_.get(), backend_side_);
}

void EpollConnection::backend_ready() {
  connecting_ = false;
  int error = 0;
  // A connect counts as failed without room to write or once the peer closed; an SO_ERROR of zero
  // then still becomes ECONNREFUSED.
  if (!backend_side_.readiness.writable || backend_side_.readiness.peer_closed) {
    socklen_t length = sizeof error;
    if (::getsockopt(backend_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) error = ECONNREFUSED;
  }
  connect_done(error);
}

void EpollConnection::post(std::function<void()> work) { loop_.post(std::move(work)); }

void EpollConnection::start_relay() {
  // The client has most likely sent already: it is read once without
  // waiting for its first edge.
  client_side_.readiness = {client_.get(), true, true, false};
  to_backend_.emplace(*this, loop_, client_side_.readiness, backend_side_.readiness,
                      lease_.traffic(), kToBackend);
  to_client_.emplace(*this, loop_, backend_side_.readiness, client_side_.readiness,
                     lease_.traffic(), kToClient);
  loop_.watch(client_.get(), client_side_);
  pump_both();
}

void EpollConnection::pump_both() {
  // Empty until start_relay, so edges that come before the relay pump nothing.
  if (!to_backend_) return;
  to_backend_->pump();
  to_client_->pump();
}

void EpollConnection::relay_ended() {
  // Closing removes both sockets from epoll; the count goes back with the
  // lease when the connection is freed.
  client_.reset();
  backend_.reset();
  // Freed only after the turn, since later events of this turn may still name its Sides.
  loop_.free_after_turn(this);
}
