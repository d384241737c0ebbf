/*
 * Picks a backend for one client, connects to it and hands both sockets to a relay. While connects
 * fail for reasons not local to this host, it marks that backend failed and tries another.
 */
#include "server/handle_connection.h"

#include "backends/backends.h"
#include "common/console.h"
#include "common/error_text.h"
#include "common/quote.h"
#include "common/tasks.h"
#include "server/accept_backoff.h"
#include "server/connect.h"
#include "server/relay.h"

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<void> handleConnection(tcp::socket cli_conn, Backends& backends) {
  TaskCount task;
  for (;;) {
    ConnLease lease = backends.NextAddress();
    // Without a lease no backend can take the client, so the client is closed at once.
    if (!lease) {
      boost::system::error_code ignored;
      cli_conn.close(ignored);
      console::println({"Can not find available backend host!!!"});
      co_return;
    }
    tcp::socket srv_conn(cli_conn.get_executor());
    boost::system::error_code ec = co_await connect_backend(srv_conn, lease.address());
    if (!ec) {
      set_no_delay(srv_conn);
      // The relay takes both sockets and the lease, so this coroutine owns none of them
      // afterwards.
      start_relay(std::move(cli_conn), std::move(srv_conn), std::move(lease));
      co_return;
    }
    if (is_resource_exhaustion(ec)) {
      // This host ran out of something; the backend is not to blame.
      console::print("Can not connect to backend(" + quote(lease.address()) +
                     ") for a local reason, backend state unchanged: " + error_text(ec) + "\n");
      // Returning drops the client socket without trying another backend.
      co_return;
    }
    console::print("Can not connect to backend(" + quote(lease.address()) +
                   "), set backend state to failed!\n");
    backends.SetState(lease.address(), StateFailed);
    // The lease is given up before the loop asks for the next address.
    lease.release();
  }
}
