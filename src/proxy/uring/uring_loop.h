#pragma once
// An event loop of the data path on io_uring: it accepts clients on its own
// listener and hands each to whoever runs the loop, runs the operations they
// submit to its ring and delivers every completion. It never ends.
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <linux/time_types.h>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "net/accept_backoff.h"
#include "net/unique_fd.h"
#include "proxy/loop/log_writer.h"
#include "proxy/loop/loop_balance.h"
#include "proxy/loop/posted_work.h"
#include "proxy/loop/timer_wheel.h"
#include "proxy/uring/uring.h"
#include "proxy/uring/uring_buffers.h"

// A receive that found no free buffer; it is retried once buffers are back.
// Leaving the wait list is automatic when it is destroyed.
class BufferWaiter
    : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  virtual void buffers_back() = 0;

 protected:
  ~BufferWaiter() = default;
};

// A loop's ring and its buffer ring, made before the loop's thread starts,
// so that the memory of every loop is had before any loop runs.
struct UringRings {
  explicit UringRings(RingSize size) : ring(size), buffers(*ring.get()) {}
  Ring ring;
  BufferRing buffers;
};

// Rings for `connections` at once, halved while a ring and its buffer ring
// cost more locked memory than `locked_budget` bytes, down to the smallest.
RingSize ring_size_for(size_t connections, std::optional<size_t> locked_budget);

// The size for each of `loops` loops: its share of the descriptor limit and
// of the memory this process may lock.
RingSize ring_size_for_loops(size_t loops);

// What `loops` loops' rings of `size` lock in all.
size_t locked_bytes(RingSize size, size_t loops);

class UringLoop {
 public:
  // What the loop does with each client it accepts.
  using AcceptHandler = std::function<void(UniqueFd client)>;

  // The completions one connection may have in the ring at once: its two
  // directions' operations, a watch on its client, and the closes of its
  // sockets should they fail.
  static constexpr unsigned kCompletionsPerConnection = 5;
  // The loop's own operations: the accept or its pause, and the wake-up read.
  static constexpr unsigned kLoopCompletions = 2;

  // Runs on `rings`, made by another thread: the calling thread becomes
  // their one issuer.
  // Access log lines go to `access_log`, when there is one.
  UringLoop(UniqueFd listener, std::unique_ptr<UringRings> rings, const LogStream* access_log);
  UringLoop(const UringLoop&) = delete;
  UringLoop& operator=(const UringLoop&) = delete;

  [[noreturn]] void run(AcceptHandler accepted);

  // Accepts no more clients and closes the listener; connections already
  // accepted go on.
  void stop_accepting() { acceptor_.stop(); }
  // False once the listener is closed: every client accepted before is a
  // connection of the loop by then. Callable from any thread.
  bool accepting() const { return acceptor_.accepting(); }

  // Accepts afresh, taking any client already queued. Another process
  // that shares the listener, as the one before does in an upgrade, can
  // take the wake-up of a client and then stop accepting; the kernel wakes
  // one accept of a listener per client, so that client would wait here
  // for the next one to arrive.
  void look_again_for_clients() { acceptor_.look_again(); }

  Ring& ring() { return ring_; }
  BufferRing& buffers() { return buffers_; }
  TimerWheel& timers() { return timers_; }
  LogWriter& access_log() { return access_log_; }

  // Runs `work` on this loop; callable from any thread.
  void post(std::function<void()> work) { posted_.post(std::move(work)); }
  // Starts a client that another loop accepted as if this one had, once
  // it has a place for it; callable from any thread.
  void hand_in(std::shared_ptr<HandedClient> client);

  void wait_for_buffers(BufferWaiter& waiter) { waiting_for_buffers_.push_back(waiter); }

  // Closes `fd` with the next submission, in the same system call as the
  // rest of the turn.
  void close_later(UniqueFd fd);

  // A connection's place on the loop, taken when it is accepted and given
  // back when it is freed. The loop accepts no more connections than its
  // ring has room for the completions of, so the kernel never has one that
  // it cannot post; further clients wait in the listen backlog.
  class Place {
   public:
    explicit Place(UringLoop& loop);
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    UringLoop& loop_;
  };

 private:
  class Acceptor : public Completion {
   public:
    Acceptor(UringLoop& loop, UniqueFd listener) : loop_(loop), listener_(std::move(listener)) {}
    void arm();
    void stop();
    void look_again();
    bool accepting() const { return accepting_.load(std::memory_order_acquire); }
    void complete(int result, uint32_t flags) override;

   private:
    void pause_for(std::chrono::milliseconds length);

    // Ends the pause after an accept error or while there is no room.
    struct Pause : Completion {
      explicit Pause(Acceptor& acceptor) : acceptor(acceptor) {}
      void complete(int, uint32_t) override {
        acceptor.pausing_ = false;
        acceptor.arm();
      }
      Acceptor& acceptor;
      __kernel_timespec length{};
    };

    UringLoop& loop_;
    UniqueFd listener_;
    AcceptBackoff backoff_;
    Pause pause_{*this};
    bool armed_ = false;
    bool pausing_ = false;
    bool stopped_ = false;
    bool looking_again_ = false;  // the accept armed is being cancelled, to be armed again
    std::atomic<bool> accepting_{true};
  };

  // Reads the posted work's wake-up descriptor in the ring, then runs it.
  class Wakeup : public Completion {
   public:
    explicit Wakeup(UringLoop& loop) : loop_(loop) {}
    void arm();
    void complete(int result, uint32_t flags) override;

   private:
    UringLoop& loop_;
    uint64_t count_ = 0;
  };

  bool has_room() const { return places_ < max_places_; }
  void retry_waiting_receives();
  void start_handed_clients();
  std::optional<std::chrono::nanoseconds> wait_for_timers();

  std::unique_ptr<UringRings> rings_;
  Ring& ring_;
  BufferRing& buffers_;
  TimerWheel timers_{TimerWheel::Clock::now()};
  LogWriter access_log_;
  AcceptHandler accepted_;
  Acceptor acceptor_;
  PostedWork posted_;
  Wakeup wakeup_{*this};
  boost::intrusive::list<BufferWaiter, boost::intrusive::constant_time_size<false>>
      waiting_for_buffers_;
  // Handed in while every place was taken, to start as places free.
  std::deque<std::shared_ptr<HandedClient>> handed_in_;
  size_t places_ = 0;
  const size_t max_places_;
};
