#pragma once
// How the two directions of a relay end together, alike on both engines: a
// clean end of one is passed on as a half-close, an error in either ends both
// at once, and once both have ended the connection closes both sockets and
// gives the count back (Connection::relay_ended).
#include <optional>
#include <sys/socket.h>

template <typename Connection, typename Direction>
class RelayEnds {
 public:
  // `direction` reached the end of its source's stream.
  void stream_ended(Direction& direction) {
    if (!both_ended()) {
      // The last direction to end needs no half-close: both sockets close.
      ::shutdown(direction.destination(), SHUT_WR);
      return;
    }
    connection().relay_ended();
  }

  void fail() {
    to_backend_->stop();
    to_client_->stop();
    end_if_done();
  }

  // A direction may end some time after it was stopped (an operation of it
  // had to come back first).
  void end_if_done() {
    if (both_ended()) connection().relay_ended();
  }

 protected:
  bool both_ended() const { return to_backend_->ended() && to_client_->ended(); }

  std::optional<Direction> to_backend_;
  std::optional<Direction> to_client_;

 private:
  Connection& connection() { return static_cast<Connection&>(*this); }
};
