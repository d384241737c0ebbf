#pragma once
// An event loop of the data path on epoll, for kernels or sandboxes without
// io_uring: it accepts clients on its own listener and hands each to whoever
// runs the loop, and reports the readiness of the sockets watched, each
// registered once, edge-triggered. It never ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/intrusive/list.hpp>
#include <boost/system/error_code.hpp>

#include "net/accept_backoff.h"
#include "net/unique_fd.h"
#include "proxy/loop/log_writer.h"
#include "proxy/loop/loop_balance.h"
#include "proxy/loop/posted_work.h"
#include "proxy/loop/receive_buffer_size.h"
#include "proxy/loop/timer_wheel.h"

// Something whose descriptor's readiness epoll reports.
class EpollWatch {
 public:
  virtual void on_events(uint32_t events) = 0;

 protected:
  ~EpollWatch() = default;
};

// Work left for the end of the loop turn, after the events of the turn: a
// relay whose budget ran out, a connect that failed at once. Leaving the
// list is automatic when it is destroyed.
class Deferred
    : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  virtual void run_deferred() = 0;

 protected:
  ~Deferred() = default;
};

// Something the loop owns once it is done, to free it after the turn.
class Disposable {
 public:
  virtual ~Disposable() = default;
};

class EpollLoop {
 public:
  // What the loop does with each client it accepts.
  using AcceptHandler = std::function<void(UniqueFd client)>;

  // Access log lines go to `access_log`, when there is one.
  EpollLoop(UniqueFd listener, const LogStream* access_log);
  ~EpollLoop();
  EpollLoop(const EpollLoop&) = delete;
  EpollLoop& operator=(const EpollLoop&) = delete;

  [[noreturn]] void run(AcceptHandler accepted);

  // Accepts no more clients and closes the listener; connections already
  // accepted go on.
  void stop_accepting() { acceptor_.stop(); }
  // False once the listener is closed: every client accepted before is a
  // connection of the loop by then. Callable from any thread.
  bool accepting() const { return acceptor_.accepting(); }

  // Nothing to do here: every epoll set watching a listener hears of each
  // client queued, however many processes share it.
  void look_again_for_clients() {}

  // Reports every change of `fd`'s readiness to `watch` (edge-triggered),
  // urgent data included; room to write only with `room`, since a socket
  // reports room at every change of its state, so that a socket written to
  // only while it has room would wake the loop for nothing. Fails only when
  // the kernel has no room for one more watch (ENOSPC, ENOMEM).
  [[nodiscard]] boost::system::error_code watch(int fd, EpollWatch& watch, bool room = true);
  // Reports room to write on `fd`, watched without, from now on; at once
  // when it has room now.
  [[nodiscard]] boost::system::error_code watch_room(int fd, EpollWatch& watch);
  // Reports nothing more of `fd`, until it is watched again.
  void unwatch(int fd);
  void defer(Deferred& work);
  // Runs `work` on this loop; callable from any thread.
  void post(std::function<void()> work) { posted_.post(std::move(work)); }
  // Starts a client that another loop accepted as if this one had;
  // callable from any thread.
  void hand_in(std::shared_ptr<HandedClient> client);
  // Frees `done` once the events of this turn are handled, since one of
  // them may still name it.
  void free_after_turn(Disposable* done);

  TimerWheel& timers() { return timers_; }
  LogWriter& access_log() { return access_log_; }
  // The receive buffer, of kReceiveBufferSize, that every relay of the loop
  // reads into and sends from at once, so that an idle relay holds no buffer
  // of its own.
  char* scratch() { return scratch_.get(); }

 private:
  class Acceptor : public EpollWatch {
   public:
    Acceptor(EpollLoop& loop, UniqueFd listener) : loop_(loop), listener_(std::move(listener)) {}
    void start();
    void stop();
    bool accepting() const { return accepting_.load(std::memory_order_acquire); }
    void on_events(uint32_t events) override;
    // The wait before accepting again after a shortage; -1 for none.
    int pause_left_ms();

   private:
    void accept_some();
    void pause_for(std::chrono::milliseconds length);

    EpollLoop& loop_;
    UniqueFd listener_;
    AcceptBackoff backoff_;
    std::chrono::steady_clock::time_point paused_until_{};
    uint64_t last_accept_turn_ = 0;
    bool paused_ = false;
    std::atomic<bool> accepting_{true};
  };

  // Reads the posted work's wake-up descriptor once epoll reports it, then
  // runs the work.
  class Wakeup : public EpollWatch {
   public:
    explicit Wakeup(EpollLoop& loop) : loop_(loop) {}
    void on_events(uint32_t events) override;

   private:
    EpollLoop& loop_;
  };

  int wait_ms();
  void run_deferred();
  boost::system::error_code control(int operation, int fd, uint32_t events, EpollWatch* watch);

  UniqueFd epoll_;
  AcceptHandler accepted_;
  Acceptor acceptor_;
  PostedWork posted_;
  Wakeup wakeup_{*this};
  TimerWheel timers_{TimerWheel::Clock::now()};
  LogWriter access_log_;
  std::unique_ptr<char[]> scratch_{new char[kReceiveBufferSize]};
  boost::intrusive::list<Deferred, boost::intrusive::constant_time_size<false>> deferred_;
  std::vector<std::unique_ptr<Disposable>> finished_;
  uint64_t turn_ = 0;  // the loop's turns so far
};
