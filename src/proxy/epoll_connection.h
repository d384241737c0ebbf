#pragma once
// A client connection on an epoll loop: its session's connect, then the
// relay of both directions. The connection owns both sockets and the lease;
// when the relay ends it closes both sockets and gives the count back.
#include <optional>

#include "proxy/client_session.h"
#include "proxy/epoll_direction.h"
#include "proxy/relay_ends.h"
#include "proxy/epoll_loop.h"

class EpollConnection final : public ClientSession,
                              public RelayEnds<EpollConnection, EpollDirection> {
 public:
  EpollConnection(UniqueFd client, Registry& registry, EpollLoop& loop);

 private:
  friend class RelayEnds<EpollConnection, EpollDirection>;

  // The readiness of one of the two sockets, kept between edges.
  class Side final : public EpollWatch {
   public:
    explicit Side(EpollConnection& connection) : connection_(connection) {}
    void on_events(uint32_t events) override;

    SocketReadiness readiness;

   private:
    EpollConnection& connection_;
  };

  // A connect that ended before it had to wait is reported at the end of
  // the turn, so a run of backends failing at once never recurses.
  class EarlyConnectResult final : public Deferred {
   public:
    explicit EarlyConnectResult(EpollConnection& connection) : connection_(connection) {}
    void run_deferred() override { connection_.connect_done(error); }
    int error = 0;

   private:
    EpollConnection& connection_;
  };

  void start_connect(const SocketAddress& address) override;
  void post(std::function<void()> work) override;
  void start_relay() override;
  void finished() override { loop_.free_after_turn(this); }

  void backend_ready();
  void pump_both();
  void relay_ended();

  EpollLoop& loop_;
  Side client_side_{*this};
  Side backend_side_{*this};
  EarlyConnectResult early_result_{*this};
  bool connecting_ = false;
};
