#include "server/relay.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/tasks.h"
#include "server/buffer_pool.h"
#include "server/spawn.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Shared by the two directions; the last one to finish destroys it, which
// closes both connections and gives the count back.
struct Relay {
  tcp::socket cli_conn;
  tcp::socket srv_conn;
  ConnLease lease;

  void abort() {
    boost::system::error_code ignored;
    cli_conn.close(ignored);
    srv_conn.close(ignored);
  }
};

// Copies one direction. Reads are tried at once and only fall back to
// waiting when nothing is there, holding a buffer only while data flows.
asio::awaitable<void> copy(std::shared_ptr<Relay> relay, tcp::socket& from, tcp::socket& to) {
  TaskCount task;
  for (;;) {
    auto [wait_ec] = co_await from.async_wait(tcp::socket::wait_read, kUseTuple);
    if (wait_ec) break;
    PooledBuffer buffer;
    boost::system::error_code ec;
    for (;;) {
      size_t n = from.read_some(asio::buffer(buffer.data(), PooledBuffer::kSize), ec);
      if (ec) break;
      auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kUseTuple);
      if (write_ec) {
        ec = write_ec;
        break;
      }
    }
    if (ec == asio::error::would_block) continue;
    if (ec == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    break;
  }
  relay->abort();
}

}  // namespace

void start_relay(tcp::socket cli_conn, tcp::socket srv_conn, ConnLease lease) {
  auto relay = std::make_shared<Relay>(std::move(cli_conn), std::move(srv_conn), std::move(lease));
  relay->cli_conn.non_blocking(true);
  relay->srv_conn.non_blocking(true);
  auto executor = relay->cli_conn.get_executor();
  spawn(executor, copy(relay, relay->srv_conn, relay->cli_conn));
  spawn(executor, copy(relay, relay->cli_conn, relay->srv_conn));
}
