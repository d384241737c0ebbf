#pragma once
// A client connection on an io_uring loop: its session's connect, then the
// relay of both directions through the ring. The connection owns both
// sockets and the lease; it frees itself once both directions have ended and
// no operation of its own is left in the ring, and only then are the sockets
// closed and the count given back.
#include <optional>

#include "proxy/client_session.h"
#include "proxy/relay_ends.h"
#include "proxy/uring.h"
#include "proxy/uring_direction.h"
#include "proxy/uring_loop.h"

class UringConnection final : public ClientSession,
                              public RelayEnds<UringConnection, UringDirection>,
                              private Completion {
 public:
  UringConnection(UniqueFd client, Registry& registry, UringLoop& loop);

 private:
  friend class RelayEnds<UringConnection, UringDirection>;

  void start_connect(const SocketAddress& address) override;
  void post(std::function<void()> work) override;
  void start_relay() override;
  void finished() override { delete this; }

  // The connect's completion.
  void complete(int result, uint32_t flags) override;

  void relay_ended() { delete this; }
  ~UringConnection() override;

  UringLoop& loop_;
};
