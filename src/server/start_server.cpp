#include "server/start_server.h"

#include <sched.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backends/backends.h"
#include "common/console.h"
#include "common/error_text.h"
#include "server/accept_backoff.h"
#include "server/backends_check.h"
#include "server/event_loops.h"
#include "server/handle_connection.h"
#include "server/listener.h"
#include "server/spawn.h"
#include "server/web_server.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One loop per core this process may run on: a taskset or cpuset narrows it.
size_t usable_cores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) == 0) return static_cast<size_t>(CPU_COUNT(&cores));
  return std::thread::hardware_concurrency();
}

// Every event loop accepts on the one listening socket, through a duplicate
// descriptor of its own: whichever loop is free takes the next client, and no
// connection has to cross threads.
asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, Backends& backends) {
  AcceptBackoff backoff;
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, cli_conn] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      console::println({"Error occured accepting a connection", error_text(ec)});
      // Out of descriptors or memory the next accept fails alike; retrying at
      // full speed would only burn the CPU that relays need.
      if (is_resource_exhaustion(ec)) {
        pause.expires_after(backoff.next());
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    backoff.reset();
    spawn(acceptor.get_executor(), handleConnection(std::move(cli_conn), backends));
  }
}

}  // namespace

void startServer(const std::string& token, int64_t listenPort, int64_t webPort, Backends& backends) {
  EventLoops loops(usable_cores());
  spawn(loops.first(), webServer(token, webPort, backends));

  console::println({"Starting server on port ", std::to_string(listenPort)});
  Listener listener = open_listener(loops.first(), listenPort);
  if (!listener.acceptor) {
    console::println({"Could not listen on port:", listener.error});
    return;
  }
  spawn(loops.first(), BackendsCheck(backends));
  tcp::acceptor& first = *listener.acceptor;
  // Accepted connections inherit no-delay from the listener.
  boost::system::error_code ignored;
  first.set_option(tcp::no_delay(true), ignored);
  for (size_t i = 1; i < loops.all().size(); ++i) {
    asio::io_context& loop = loops.all()[i];
    tcp::acceptor acceptor(loop, first.local_endpoint().protocol(), ::dup(first.native_handle()));
    spawn(loop, acceptLoop(std::move(acceptor), backends));
  }
  spawn(loops.first(), acceptLoop(std::move(first), backends));
  loops.run();
}
