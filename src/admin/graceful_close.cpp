/*
 * Half-closes the socket, then races a bounded drain of incoming bytes against a timer, and closes
 * once either ends; the `||` operator cancels whichever side is still pending.
 */
#include "admin/graceful_close.h"

#include <array>
#include <chrono>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/use_tuple.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// The drain stops at whichever limit comes first: this time or this many dropped bytes.
constexpr std::chrono::milliseconds kDiscardTime{500};
constexpr size_t kMaxDiscarded = 256 * 1024;

asio::awaitable<void> discard_input(tcp::socket& socket) {
  std::array<char, 16 * 1024> scratch;
  // The limit is checked before each read, so the total can pass it by up to one buffer's worth.
  for (size_t discarded = 0; discarded < kMaxDiscarded;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kUseTuple);
    // Any read error ends the drain, and so does the end of stream that the peer's own shutdown
    // produces.
    if (ec) co_return;
    discarded += n;
  }
}

}  // namespace

asio::awaitable<void> close_gracefully(tcp::socket& socket) {
  boost::system::error_code ignored;
  // Errors are ignored because the peer may already be gone, and the socket is closed regardless.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer deadline(socket.get_executor(), kDiscardTime);
  co_await (discard_input(socket) || deadline.async_wait(kUseTuple));
  socket.close(ignored);
}
