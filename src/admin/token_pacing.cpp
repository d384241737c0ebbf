/*
 * Turns a handler's token check into a count and, for a wrong token, a wait. TokenGuesses decides
 * the delay, and the session's coroutine sleeps on a timer while the executor keeps serving
 * others.
 */
#include "admin/token_pacing.h"

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/console.h"
#include "net/accept_backoff.h"
#include "net/use_tuple.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> pace_token_check(tcp::socket& socket, TokenCheck check,
                                       const std::string& source, TokenGuesses& guesses,
                                       AdminRequestCounts& requests) {
  if (check == TokenCheck::kNotAsked) co_return;
  if (check == TokenCheck::kRight) {
    requests.count(TokenOutcome::kRight);
    co_return;
  }
  const TokenGuesses::Verdict verdict = guesses.wrong(source, TokenGuesses::Clock::now());
  if (verdict.delay == TokenGuesses::Clock::duration::zero()) {
    requests.count(TokenOutcome::kWrong);
    co_return;
  }
  requests.count(TokenOutcome::kWrongDelayed);
  // The cast is only for the log text; the timer waits the unrounded delay.
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(verdict.delay);
  if (verdict.report)
    console::log("http: many wrong tokens from " + source +
                 "; answering its wrong tokens late, now after " + duration_text(delay) + "\n");
  // Closing the socket, as a slot's eviction does, ends the wait with it, so
  // that a delayed session never holds its slot past its connection.
  asio::steady_timer timer(socket.get_executor(), verdict.delay);
  // The || operator finishes when either wait does and cancels the other, so an error or close on
  // the socket ends the delay early.
  co_await (timer.async_wait(kUseTuple) || socket.async_wait(tcp::socket::wait_error, kUseTuple));
}

std::string peer_source(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  // A peer that is already gone is counted under the one "unknown" source, together with every
  // other such session.
  return ec ? std::string("unknown") : guess_source(peer.address());
}
