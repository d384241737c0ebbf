#include "admin/admin_service.h"

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "admin/handlers.h"
#include "admin/http_session.h"
#include "common/console.h"
#include "common/error_text.h"
#include "common/task_count.h"
#include "net/accept_backoff.h"
#include "net/accept_loop.h"
#include "net/listener.h"
#include "net/socket_options.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kKeepAlivePeriod{180};

// A fault while serving one connection ends that connection only; the
// operator retries, and the proxy goes on relaying.
void serve(tcp::socket socket, const Routes& routes) {
  enable_keep_alive(socket, kKeepAlivePeriod);
  auto executor = socket.get_executor();
  asio::co_spawn(executor, serve_http_session(std::move(socket), routes), [](std::exception_ptr) {});
}

// Running out of descriptors or memory is worth a pause and a retry; any
// other accept error means the service cannot go on.
void report(const boost::system::error_code& ec, std::optional<std::chrono::milliseconds> pause) {
  if (!pause) console::fatal("Web Listen error: accept: " + error_text(ec));
  console::log("http: Accept error: " + error_text(ec) + "; retrying in " + duration_text(*pause));
}

asio::io_context& io_context_of(const asio::any_io_executor& executor) {
  return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

}  // namespace

asio::awaitable<void> serve_admin(std::string token, int64_t port, Registry& registry) {
  TaskCount task;
  // Connections borrow the routes: this task outlives them all, as it ends
  // only with the process.
  const Routes routes = admin_routes(token, registry);
  console::print("Start web server on port " + std::to_string(port) + "\n");
  Listener listener = open_listener(io_context_of(co_await asio::this_coro::executor), port);
  if (!listener.acceptor) console::fatal("Web Listen error: " + listener.error);
  co_await accept_loop(
      std::move(*listener.acceptor), [&routes](tcp::socket socket) { serve(std::move(socket), routes); },
      report);
}
