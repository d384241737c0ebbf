#pragma once
// An event loop of the data path on io_uring: it accepts clients on its own
// listener, connects and relays them, and reaps every completion of its
// ring. It never ends.
#include <functional>
#include <linux/time_types.h>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "net/accept_backoff.h"
#include "net/unique_fd.h"
#include "proxy/posted_work.h"
#include "proxy/uring.h"
#include "proxy/uring_buffers.h"

class Registry;

// A relay direction whose receive found no free buffer; it tries again once
// buffers are back. Leaving the wait list is automatic when it is destroyed.
class BufferWaiter
    : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  virtual void retry_receive() = 0;

 protected:
  ~BufferWaiter() = default;
};

class UringLoop {
 public:
  UringLoop(UniqueFd listener, Registry& registry);
  UringLoop(const UringLoop&) = delete;
  UringLoop& operator=(const UringLoop&) = delete;

  [[noreturn]] void run();

  Ring& ring() { return ring_; }
  BufferRing& buffers() { return buffers_; }

  // Runs `work` on this loop; callable from any thread.
  void post(std::function<void()> work) { posted_.post(std::move(work)); }

  void wait_for_buffers(BufferWaiter& waiter) { waiting_for_buffers_.push_back(waiter); }

  // Closes `fd` with the next submission, in the same system call as the
  // rest of the turn.
  void close_later(UniqueFd fd);

 private:
  class Acceptor : public Completion {
   public:
    Acceptor(UringLoop& loop, UniqueFd listener) : loop_(loop), listener_(std::move(listener)) {}
    void arm();
    void complete(int result, uint32_t flags) override;

   private:
    // Ends the pause after an accept error.
    struct Pause : Completion {
      explicit Pause(Acceptor& acceptor) : acceptor(acceptor) {}
      void complete(int, uint32_t) override { acceptor.arm(); }
      Acceptor& acceptor;
      __kernel_timespec length{};
    };

    UringLoop& loop_;
    UniqueFd listener_;
    AcceptBackoff backoff_;
    Pause pause_{*this};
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

  void retry_waiting_receives();

  Ring ring_;
  BufferRing buffers_{*ring_.get()};
  Registry& registry_;
  Acceptor acceptor_;
  PostedWork posted_;
  Wakeup wakeup_{*this};
  boost::intrusive::list<BufferWaiter, boost::intrusive::constant_time_size<false>>
      waiting_for_buffers_;
};
