#pragma once
// A client connection on an io_uring loop: its session's connect, then the
// operations of its relay, submitted to the loop's ring and completed from
// it. The connection owns both sockets and the lease; it frees itself once
// its session is over and no operation of its own is left in the ring, and
// only then are the sockets closed and the count given back.
#include <array>
#include <memory>
#include <optional>

#include "proxy/session/client_session.h"
#include "proxy/session/proxy_settings.h"
#include "proxy/relay/relay_io.h"
#include "proxy/loop/splice_pump.h"
#include "proxy/uring/uring.h"
#include "proxy/uring/uring_loop.h"

class UringConnection final : public ClientSession, private RelayIo {
 public:
  // Takes a client that `loop` accepted.
  static void accept(UniqueFd client, Registry& registry, UringLoop& loop, const ProxySettings& settings);

 private:
  UringConnection(UniqueFd client, Registry& registry, UringLoop& loop, const ProxySettings& settings);
  ~UringConnection() override;

  // One direction's operation in the ring, or its wait for buffers.
  class Side final : public Completion, public BufferWaiter {
   public:
    Side(UringConnection& connection, TrafficDirection way) : connection_(connection), way_(way) {}
    void complete(int result, uint32_t flags) override;
    void buffers_back() override;

    Operation::Kind kind = Operation::Kind::kReceive;
    bool in_ring = false;
    bool source_drained = false;  // the last receive took all there was
    std::unique_ptr<SplicePump> pump;  // while the direction is bulk

   private:
    UringConnection& connection_;
    const TrafficDirection way_;
  };

  // The connect under way.
  class Connect final : public Completion {
   public:
    explicit Connect(UringConnection& connection) : connection_(connection) {}
    void complete(int result, uint32_t flags) override;
    bool in_ring = false;

   private:
    UringConnection& connection_;
  };

  // A client whose PROXY header has not come whole is waited for until it
  // sends more.
  class HeaderWait final : public Completion {
   public:
    explicit HeaderWait(UringConnection& connection) : connection_(connection) {}
    void complete(int result, uint32_t flags) override;
    bool in_ring = false;

   private:
    UringConnection& connection_;
  };

  // A client whose backend is slow to reach is watched, so that one that
  // gives up is let go at once. The watch is armed only once the client's
  // patience counts, so most connections never need one. It fires once,
  // unless the client ended its stream after sending bytes: such a client
  // waits to be relayed and may still reset, which only a watch of every
  // change then sees, since the end of stream it has seen stays.
  class ClientWatch final : public Completion {
   public:
    explicit ClientWatch(UringConnection& connection) : connection_(connection) {}
    void complete(int result, uint32_t flags) override;
    bool in_ring = false;
    bool every_change = false;  // in the ring until it is stopped
    bool stopping = false;

   private:
    UringConnection& connection_;
  };

  // ClientSession
  void start_connect(const SocketAddress& address) override;
  bool stop_connect() override;
  boost::system::error_code await_client() override;
  void post(std::function<void()> work) override;
  boost::system::error_code watch_client() override;
  boost::system::error_code prepare_relay() override;
  void close_client() override;
  void resume() override { retire(); }
  bool let_go() override;
  void free_session() override { delete this; }

  void follow_client();
  void stop_following();
  void stop_watch();

  // RelayIo
  void issue(TrafficDirection way, const Operation& operation) override;
  bool cancel(TrafficDirection way) override;
  void give_back(const ReceiveBuffer& buffer) override;
  bool open_pipe(TrafficDirection way) override;
  void close_pipe(TrafficDirection way) override;
  PumpRun splice(TrafficDirection way) override;
  void half_close(TrafficDirection way) override;

  // Hands a result to the relay.
  void deliver(TrafficDirection way, const OperationResult& result);
  int source(TrafficDirection way) const { return way == kToBackend ? client_.get() : backend_.get(); }
  int destination(TrafficDirection way) const { return way == kToBackend ? backend_.get() : client_.get(); }

  UringLoop& loop_;
  UringLoop::Place place_;
  Connect connect_{*this};
  ClientWatch watch_{*this};
  HeaderWait header_wait_{*this};
  std::array<Side, 2> sides_{Side(*this, kToBackend), Side(*this, kToClient)};
};
