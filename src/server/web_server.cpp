#include "server/web_server.h"

#include <exception>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/console.h"
#include "common/error_text.h"
#include "common/tasks.h"
#include "server/accept_backoff.h"
#include "server/admin_handlers.h"
#include "server/http_connection.h"
#include "server/listener.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Probes find administration clients that vanished without a word, so their
// connections do not stay open forever.
void keep_alive(tcp::socket& socket) {
  int on = 1;
  int period = 180;
  int fd = socket.native_handle();
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// A fault while serving one connection ends that connection only; the
// operator retries, and the proxy goes on relaying.
void serve(tcp::socket socket, const Routes& routes) {
  auto executor = socket.get_executor();
  asio::co_spawn(executor, serveConnection(std::move(socket), routes), [](std::exception_ptr) {});
}

asio::io_context& io_context_of(const asio::any_io_executor& executor) {
  return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

}  // namespace

asio::awaitable<void> webServer(std::string token, int64_t webPort, Backends& backends) {
  TaskCount task;
  // Connections borrow the routes: this task outlives them all, as it ends
  // only with the process.
  const Routes routes = adminRoutes(token, backends);
  console::print("Start web server on port " + std::to_string(webPort) + "\n");
  Listener listener = open_listener(io_context_of(co_await asio::this_coro::executor), webPort);
  if (!listener.acceptor) console::fatal("Web Listen error: " + listener.error);

  AcceptBackoff backoff;
  asio::steady_timer pause(listener.acceptor->get_executor());
  for (;;) {
    auto [ec, socket] = co_await listener.acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      backoff.reset();
      keep_alive(socket);
      serve(std::move(socket), routes);
      continue;
    }
    if (!is_resource_exhaustion(ec)) console::fatal("Web Listen error: accept: " + error_text(ec));
    std::chrono::milliseconds wait = backoff.next();
    console::log("http: Accept error: " + error_text(ec) + "; retrying in " +
                 duration_text(wait));
    pause.expires_after(wait);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}
