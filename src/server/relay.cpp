#include "server/relay.h"

#include <array>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <tuple>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/tasks.h"
#include "server/buffer_pool.h"
#include "server/pipe.h"
#include "server/spawn.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kSpliceChunk = 64 * 1024;

// Shared by the two directions; the last one to finish destroys it, which
// closes both connections and gives the count back.
struct Relay {
  tcp::socket cli_conn;
  tcp::socket srv_conn;
  ConnLease lease;
  int open_directions = 2;

  void abort() {
    boost::system::error_code ignored;
    cli_conn.close(ignored);
    srv_conn.close(ignored);
  }
};

// How a burst of copying ended: a full buffer says the traffic is bulk and
// the source may hold more; otherwise the source had nothing more for now
// (after much or little data), ended its stream, or something failed.
enum class Burst { full, waiting_bulk, waiting, eof, failed };

// Each direction keeps this much of its own, enough for typical requests and
// replies. An idle relay holds nothing else.
using SmallBuffer = std::array<char, 512>;

Burst read_error(const boost::system::error_code& ec) {
  return ec == asio::error::eof ? Burst::eof : Burst::failed;
}

// Reads whatever is there without waiting.
size_t read_now(tcp::socket& from, char* data, size_t size, boost::system::error_code& ec) {
  ssize_t n = ::recv(from.native_handle(), data, size, MSG_DONTWAIT);
  if (n > 0) return static_cast<size_t>(n);
  ec = n == 0 ? asio::error::eof
              : boost::system::error_code(errno, boost::system::system_category());
  return 0;
}

// Waits for data and copies it. A message that fills the small buffer may
// have more behind it, so the rest of the burst goes through a pooled 32 KiB
// buffer, taken only while bytes flow.
asio::awaitable<Burst> copy_buffered(tcp::socket& from, tcp::socket& to, SmallBuffer& small) {
  auto [ec, n] = co_await from.async_read_some(asio::buffer(small), kUseTuple);
  if (ec) co_return read_error(ec);
  auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(small.data(), n), kUseTuple);
  if (write_ec) co_return Burst::failed;
  if (n < small.size()) co_return Burst::waiting;

  PooledBuffer buffer;
  for (;;) {
    n = read_now(from, buffer.data(), PooledBuffer::kSize, ec);
    if (ec == asio::error::would_block) co_return Burst::waiting;
    if (ec) co_return read_error(ec);
    std::tie(write_ec, written) =
        co_await asio::async_write(to, asio::buffer(buffer.data(), n), kUseTuple);
    if (write_ec) co_return Burst::failed;
    if (n == PooledBuffer::kSize) co_return Burst::full;
  }
}

// Writes everything in the pipe to `to`.
asio::awaitable<bool> drain(Pipe& pipe, size_t pending, tcp::socket& to) {
  while (pending > 0) {
    ssize_t n = splice(pipe.read_end(), nullptr, to.native_handle(), nullptr, pending,
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      pending -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      auto [ec] = co_await to.async_wait(tcp::socket::wait_write, kUseTuple);
      if (ec) co_return false;
    } else if (n < 0 && errno != EINTR) {
      co_return false;
    }
  }
  co_return true;
}

// Bulk data moves socket to pipe to socket inside the kernel.
asio::awaitable<Burst> copy_spliced(tcp::socket& from, tcp::socket& to, Pipe& pipe) {
  size_t moved = 0;
  for (;;) {
    ssize_t n = splice(from.native_handle(), nullptr, pipe.write_end(), nullptr, kSpliceChunk,
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return Burst::eof;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) co_return moved >= PooledBuffer::kSize ? Burst::waiting_bulk : Burst::waiting;
      co_return Burst::failed;
    }
    if (!co_await drain(pipe, static_cast<size_t>(n), to)) co_return Burst::failed;
    moved += static_cast<size_t>(n);
  }
}

// Copies one direction until its source ends (passed on as a half-close) or
// something fails (which ends the whole relay). It switches to splicing while
// the traffic is bulk and back to the small buffer when it thins out.
asio::awaitable<void> copy(std::shared_ptr<Relay> relay, tcp::socket& from, tcp::socket& to) {
  TaskCount task;
  SmallBuffer small;
  std::optional<Pipe> pipe;
  for (;;) {
    Burst burst = pipe ? co_await copy_spliced(from, to, *pipe)
                       : co_await copy_buffered(from, to, small);
    switch (burst) {
      case Burst::eof:
        // The last direction to end needs no half-close: the relay closes
        // both connections as it goes.
        if (--relay->open_directions > 0) {
          boost::system::error_code ignored;
          to.shutdown(tcp::socket::shutdown_send, ignored);
        }
        co_return;
      case Burst::failed:
        relay->abort();
        co_return;
      case Burst::full:
        pipe = Pipe::open();  // stays buffered if no pipe can be had
        break;
      case Burst::waiting:
        pipe.reset();
        break;
      case Burst::waiting_bulk: {
        auto [ec] = co_await from.async_wait(tcp::socket::wait_read, kUseTuple);
        if (ec) {
          relay->abort();
          co_return;
        }
        break;
      }
    }
  }
}

}  // namespace

void start_relay(tcp::socket cli_conn, tcp::socket srv_conn, ConnLease lease) {
  auto relay = std::make_shared<Relay>(std::move(cli_conn), std::move(srv_conn), std::move(lease));
  auto executor = relay->cli_conn.get_executor();
  spawn(executor, copy(relay, relay->srv_conn, relay->cli_conn));
  spawn(executor, copy(relay, relay->cli_conn, relay->srv_conn));
}
