#pragma once
// The accept loop that both listeners run.
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/accept_backoff.h"
#include "net/resource_exhaustion.h"
#include "net/use_tuple.h"

// Accepts connections for ever and hands each to `serve(socket)`. Every
// accept error goes to `report(error, pause)` first: after an error that says
// this host ran out of descriptors or memory, the next accept would fail
// alike, so the loop pauses (AcceptBackoff) instead of burning the CPU that
// relays need; after any other error `pause` is empty and the loop goes
// straight on. `report` may end the process.
template <typename Serve, typename Report>
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor, Serve serve,
                                         Report report) {
  AcceptBackoff backoff;
  boost::asio::steady_timer timer(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (!ec) {
      backoff.reset();
      serve(std::move(socket));
      continue;
    }
    std::optional<std::chrono::milliseconds> pause;
    if (is_resource_exhaustion(ec)) pause = backoff.next();
    report(ec, pause);
    if (pause) {
      timer.expires_after(*pause);
      co_await timer.async_wait(kUseTuple);
    }
  }
}
