/*
 * Carries out one health check: a connect, the configured bytes sent, then exactly as many bytes
 * read as the expected reply, compared as they arrive. check_backend arms a timer that closes the
 * socket at the deadline, which makes any pending operation fail. check_on then tells that timeout
 * from other errors by comparing the clock with the deadline. A failure caused by this host's own
 * shortage is reported as uncounted.
 */
#include "backends/health_probe.h"

#include <memory>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "common/error_text.h"
#include "net/resource_exhaustion.h"
#include "net/use_tuple.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string duration_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  // 5000 ms reads as "5s", and 1500 ms as "1500ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

// What went wrong, unless this host itself was short of something.
CheckResult failure(const error_code& ec, bool timed_out, std::string_view waiting_for,
                    const HealthCheck& check) {
  // A shortage is tested ahead of the deadline, since it says nothing of the backend.
  if (is_resource_exhaustion(ec)) {
    note_shortage();
    return {CheckVerdict::kUncounted, {}};
  }
  if (timed_out) return {CheckVerdict::kFailed, "no " + std::string(waiting_for) + " within " +
                                                    duration_text(check.timeout)};
  if (ec == asio::error::eof) return {CheckVerdict::kFailed, "connection closed before the expected reply"};
  return {CheckVerdict::kFailed, error_text(ec)};
}

bool past(ConnectDeadline deadline) { return ConnectDeadline::clock::now() >= deadline; }

}  // namespace

asio::awaitable<CheckResult> check_on(tcp::socket& socket, const std::string& address,
                                      const HealthCheck& check, ConnectDeadline deadline) {
  error_code ec = co_await connect_backend(socket, address, deadline, LookupPriority::kBackground);
  if (ec) {
    // A lookup that could not open its files may hide the shortage.
    if (!past(deadline) && short_of_resources()) co_return CheckResult{CheckVerdict::kUncounted, {}};
    co_return failure(ec, past(deadline), "connection", check);
  }
  if (!check.send.empty()) {
    std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(check.send), kUseTuple);
    if (ec) co_return failure(ec, past(deadline), "reply", check);
  }
  // With an empty expect the loop reads nothing, and any reply, or none, passes.
  std::string reply(check.expect.size(), '\0');
  for (size_t got = 0; got < reply.size();) {
    size_t n = 0;
    std::tie(ec, n) =
        co_await socket.async_read_some(asio::buffer(reply.data() + got, reply.size() - got), kUseTuple);
    if (ec) co_return failure(ec, past(deadline), "reply", check);
    // Each chunk is compared as soon as it arrives. For example, with expect "+OK", a read of "+E"
    // fails on its second byte without waiting for more.
    if (reply.compare(got, n, check.expect, got, n) != 0) {
      co_return CheckResult{CheckVerdict::kFailed, "the reply did not begin with the expected bytes"};
    }
    got += n;
  }
  // A read that finished just as the timer fired still fails, so a passed check always fits within
  // the timeout.
  if (past(deadline)) co_return failure(asio::error::timed_out, true, "reply", check);
  co_return CheckResult{CheckVerdict::kPassed, {}};
}

asio::awaitable<CheckResult> check_backend(const std::string& address, const HealthCheck& check) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = ConnectDeadline::clock::now() + check.timeout;
  // Shared with the timer's handler, which may run after this coroutine returns.
  auto socket = std::make_shared<tcp::socket>(executor);
  asio::steady_timer limit(executor, deadline);
  limit.async_wait([socket](error_code ec) {
    if (!ec) socket->close(ec);
  });
  CheckResult result = co_await check_on(*socket, address, check, deadline);
  limit.cancel();
  error_code ignored;
  socket->close(ignored);
  co_return result;
}
