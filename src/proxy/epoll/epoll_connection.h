#pragma once
// A client connection on an epoll loop: its session's connect, then the
// operations of its relay, each tried at once and, when it would block,
// tried again once its socket's readiness allows. The connection owns both
// sockets and the lease; once its session is over it closes both sockets,
// and the loop frees it after the turn, giving the count back.
#include <array>
#include <memory>
#include <optional>

#include "proxy/session/client_session.h"
#include "proxy/epoll/epoll_loop.h"
#include "proxy/session/proxy_settings.h"
#include "proxy/relay/relay_io.h"
#include "proxy/loop/splice_pump.h"

class EpollConnection final : public ClientSession,
                              public Disposable,
                              private RelayIo,
                              private Deferred {
 public:
  // Takes a client that `loop` accepted.
  static void accept(UniqueFd client, Registry& registry, EpollLoop& loop, const ProxySettings& settings);

 private:
  EpollConnection(UniqueFd client, Registry& registry, EpollLoop& loop, const ProxySettings& settings);

  // What the edges of one socket said, until an operation finds otherwise.
  class Side final : public EpollWatch {
   public:
    explicit Side(EpollConnection& connection) : connection_(connection) {}
    void on_events(uint32_t events) override;
    // Back to knowing nothing of the socket.
    void forget() { readable = writable = peer_closed = urgent = broken = drained_to_end = false; }

    int fd = -1;
    bool readable = false;
    bool writable = false;
    bool peer_closed = false;  // the stream's end is queued behind the data
    bool urgent = false;       // an urgent mark stops reads short of the data behind it
    bool broken = false;       // an error or a hang-up
    bool drained_to_end = false;  // read up to the end of stream: the next read gives 0
    bool room_watched = true;  // its room to write is reported, not only assumed

   private:
    EpollConnection& connection_;
  };

  // A connect that ended before it had to wait, reported at the end of the
  // turn, so a run of backends failing at once never recurses.
  class EarlyConnectResult final : public Deferred {
   public:
    explicit EarlyConnectResult(EpollConnection& connection) : connection_(connection) {}
    void run_deferred() override;
    int error = 0;

   private:
    EpollConnection& connection_;
  };

  // ClientSession
  void start_connect(const SocketAddress& address) override;
  bool stop_connect() override;
  boost::system::error_code await_client() override;
  void post(std::function<void()> work) override;
  boost::system::error_code watch_client() override;
  boost::system::error_code prepare_relay() override;
  void close_client() override;
  void resume() override { run_operations(); }
  bool let_go() override;
  void free_session() override { loop_.free_after_turn(this); }

  // RelayIo
  void issue(TrafficDirection way, const Operation& operation) override;
  bool cancel(TrafficDirection way) override;
  void give_back(const ReceiveBuffer&) override {}  // the loop's scratch buffer
  bool open_pipe(TrafficDirection way) override;
  void close_pipe(TrafficDirection way) override;
  PumpRun splice(TrafficDirection way) override;
  void half_close(TrafficDirection way) override;

  void run_deferred() override { run_operations(); }

  void client_changed();
  void header_arrived();
  boost::system::error_code register_client();
  void backend_ready();
  // Carries out the relay's operations while readiness allows, up to a
  // budget per turn; then retires the session if it is over.
  void run_operations();
  std::optional<OperationResult> try_operation(TrafficDirection way, const Operation& operation);
  std::optional<OperationResult> receive(Side& from);
  std::optional<OperationResult> send(Side& to, const Operation& operation, bool may_wait);
  std::optional<OperationResult> await_room(Side& to);
  Side& source(TrafficDirection way) { return way == kToBackend ? client_side_ : backend_side_; }
  Side& destination(TrafficDirection way) { return way == kToBackend ? backend_side_ : client_side_; }

  EpollLoop& loop_;
  Side client_side_{*this};
  Side backend_side_{*this};
  EarlyConnectResult early_result_{*this};
  bool connecting_ = false;
  bool client_watched_ = false;  // registered with the loop
  size_t moved_this_turn_ = 0;  // by run_operations(), toward its budget
  std::array<std::optional<Operation>, 2> pending_;
  std::array<std::unique_ptr<SplicePump>, 2> pumps_;  // while a direction is bulk
};
