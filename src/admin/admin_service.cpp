#include "admin/admin_service.h"

#include <poll.h>

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "admin/admin_requests.h"
#include "admin/connection_slots.h"
#include "admin/handlers.h"
#include "admin/history_sampler.h"
#include "admin/http_session.h"
#include "common/console.h"
#include "common/error_text.h"
#include "common/task_count.h"
#include "net/accept_backoff.h"
#include "net/inherited_sockets.h"
#include "net/listener.h"
#include "net/socket_options.h"
#include "net/use_tuple.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::chrono::seconds kKeepAlivePeriod{180};
// Connections served at once. Further ones wait in the listen backlog,
// unaccepted, so that however many clients come, the admin port holds a
// bounded number of descriptors and buffers and cannot starve the proxy.
constexpr size_t kMaxConnections = 64;
// How long connections that wait may find every slot held before the
// stalest connection is closed for them: long enough for a slot to come free
// by itself in ordinary use, short enough for an operator to get in at once.
constexpr std::chrono::seconds kEvictionGrace{1};

// What every connection borrows from the service: the routes, the counts
// of the requests answered, which the metrics route reads, and the sources
// of wrong tokens, and the process's recent past, which the history route
// reads.
struct Site {
  explicit Site(AdminGate& gate) : gate(gate) {}
  AdminGate& gate;
  AdminRequestCounts requests;
  ProcessHistory history;
  Routes routes;
  TokenGuesses guesses;
};

// The session holds its slot, and gives it back however it ends; to make
// room the slot closes the socket under it.
asio::awaitable<void> serve_in_slot(tcp::socket socket, Site& site, ConnectionSlots::Slot slot) {
  slot.on_eviction([&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  co_await serve_http_session(socket, site.routes, site.gate, site.requests, site.guesses,
                              [&slot] { slot.answered(); });
}

// A fault while serving one connection ends that connection only; the
// operator retries, and the proxy goes on relaying.
void serve(tcp::socket socket, Site& site, ConnectionSlots::Slot slot) {
  enable_keep_alive(socket, kKeepAlivePeriod);
  auto executor = socket.get_executor();
  asio::co_spawn(executor, serve_in_slot(std::move(socket), site, std::move(slot)),
                 [](std::exception_ptr) {});
}

// Waits until a connection is there to accept; true when none was at first.
// The reactor reports only connections that arrive while it waits, so one
// that came earlier is looked for first.
asio::awaitable<bool> connection_arrives(tcp::acceptor& acceptor) {
  pollfd waiting{acceptor.native_handle(), POLLIN, 0};
  if (::poll(&waiting, 1, 0) == 1) co_return false;
  co_await acceptor.async_wait(tcp::acceptor::wait_read, kUseTuple);
  co_return true;
}

// Running out of descriptors or memory is worth a pause and a retry; any
// other accept error means the service cannot go on.
void report(const boost::system::error_code& ec, std::optional<std::chrono::milliseconds> pause) {
  if (!pause) console::fatal("Web Listen error: accept: " + error_text(ec));
  console::log("http: Accept error: " + error_text(ec) + "; retrying in " + duration_text(*pause));
}

// Another process serves the port now: this one accepts nothing more, and
// its sessions still borrow the slots and the site, so the task waits for
// the end of the process.
asio::awaitable<void> stand_down(tcp::acceptor& acceptor) {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  asio::steady_timer never(acceptor.get_executor(), asio::steady_timer::time_point::max());
  co_await never.async_wait(kUseTuple);
}

// A slot is taken for each connection that waits, before it is accepted, so
// that nothing is accepted while every slot is held. Sessions hold their
// slots past any one turn of the loop, which ends only with the process.
asio::awaitable<void> accept_in_slots(tcp::acceptor acceptor, Site& site) {
  ConnectionSlots slots(acceptor.get_executor(), kMaxConnections, kEvictionGrace);
  AcceptBackoff backoff;
  asio::steady_timer timer(acceptor.get_executor());
  for (;;) {
    if (co_await connection_arrives(acceptor)) slots.calm();
    if (!co_await site.gate.pass()) co_return co_await stand_down(acceptor);
    ConnectionSlots::Slot slot = co_await slots.take();
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (!ec) {
      backoff.reset();
      serve(std::move(socket), site, std::move(slot));
      continue;
    }
    const std::optional<std::chrono::milliseconds> pause = backoff.after_error(ec);
    report(ec, pause);
    if (pause) {
      timer.expires_after(*pause);
      co_await timer.async_wait(kUseTuple);
    }
  }
}

asio::io_context& io_context_of(const asio::any_io_executor& executor) {
  return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

}  // namespace

asio::awaitable<void> serve_admin(std::string token, int64_t port, Registry& registry,
                                  std::string data_path, AdminGate& gate, UniqueFd inherited) {
  TaskCount task;
  // Connections borrow the site: this task outlives them all, as it ends
  // only with the process.
  Site site(gate);
  site.routes = admin_routes(token, registry, site.requests, site.history,
                             {MELZO_VERSION, std::move(data_path)});
  console::print("Start web server on port " + std::to_string(port) + "\n");
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, sample_history(registry, site.history), [](std::exception_ptr) {});
  asio::io_context& io = io_context_of(executor);
  if (inherited) {
    tcp::acceptor acceptor = adopt_listener(io, std::move(inherited));
    gate.listening(acceptor.native_handle());
    co_await accept_in_slots(std::move(acceptor), site);
    co_return;
  }
  Listener listener = open_listener(io, port);
  if (!listener.acceptor) console::fatal("Web Listen error: " + listener.error);
  gate.listening(listener.acceptor->native_handle());
  co_await accept_in_slots(std::move(*listener.acceptor), site);
}
