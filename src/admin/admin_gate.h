#pragma once
// What an upgrade needs of the administration service: its listener's
// descriptor, to hand on, and a gate that holds every new connection and
// every request read while the registry is handed over, so that no change
// falls between the snapshot and the process that takes it. Used on the
// service's own thread only.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

class AdminGate {
 public:
  explicit AdminGate(const boost::asio::any_io_executor& executor);

  void hold();
  // Lets the held requests go on: the handover failed.
  void open();
  // Answers nothing more: another process has taken the service over.
  void shut();

  // Waits while held; true when the request may be answered, false once the
  // gate is shut.
  boost::asio::awaitable<bool> pass();

  void listening(int fd) { listener_ = fd; }
  // The service's listening socket; -1 until it listens.
  int listener() const { return listener_; }

 private:
  enum class State { kOpen, kHeld, kShut };

  void wake_all();

  State state_ = State::kOpen;
  boost::asio::steady_timer wake_;
  int listener_ = -1;
};
