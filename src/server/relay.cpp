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

// How a burst of copying ended: the source has nothing more for now, a full
// buffer says the traffic is bulk, the source ended its stream, or something
// failed.
enum class Burst { waiting, full, eof, failed };

// Each direction keeps this much of its own, enough for typical requests and
// replies. An idle relay holds nothing else.
using SmallBuffer = std::array<char, 256>;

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

// Copies through a pooled 32 KiB buffer, taken only while bytes flow, until
// the source has nothing more, or, with `stop_when_full`, until a read fills
// the whole buffer.
asio::awaitable<Burst> copy_pooled(tcp::socket& from, tcp::socket& to, bool stop_when_full) {
  PooledBuffer buffer;
  for (;;) {
    boost::system::error_code ec;
    size_t n = read_now(from, buffer.data(), PooledBuffer::kSize, ec);
    if (ec == asio::error::would_block) co_return Burst::waiting;
    if (ec) co_return read_error(ec);
    auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kUseTuple);
    if (write_ec) co_return Burst::failed;
    if (stop_when_full && n == PooledBuffer::kSize) co_return Burst::full;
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

// Bulk data moves socket to pipe to socket inside the kernel, for as long as
// each wake-up brings at least a buffer's worth.
asio::awaitable<Burst> copy_spliced(tcp::socket& from, tcp::socket& to, Pipe& pipe) {
  for (;;) {
    size_t moved = 0;
    for (;;) {
      ssize_t n = splice(from.native_handle(), nullptr, pipe.write_end(), nullptr, kSpliceChunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) co_return Burst::eof;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || !co_await drain(pipe, static_cast<size_t>(n), to)) co_return Burst::failed;
      moved += static_cast<size_t>(n);
    }
    if (moved < PooledBuffer::kSize) co_return Burst::waiting;
    auto [ec] = co_await from.async_wait(tcp::socket::wait_read, kUseTuple);
    if (ec) co_return Burst::failed;
  }
}

// Passes on the `n` bytes just read and whatever follows them at once: a
// message that fills the small buffer may have more behind it, and a full
// 32 KiB read says the traffic is bulk.
asio::awaitable<Burst> pass_on(tcp::socket& from, tcp::socket& to, SmallBuffer& small, size_t n) {
  auto [ec, written] = co_await asio::async_write(to, asio::buffer(small.data(), n), kUseTuple);
  if (ec) co_return Burst::failed;
  if (n < small.size()) co_return Burst::waiting;
  Burst burst = co_await copy_pooled(from, to, true);
  if (burst != Burst::full) co_return burst;
  if (std::optional<Pipe> pipe = Pipe::open()) co_return co_await copy_spliced(from, to, *pipe);
  co_return co_await copy_pooled(from, to, false);
}

// Copies one direction until its source ends (passed on as a half-close) or
// something fails (which ends the whole relay). While idle it waits here, in
// the one coroutine frame that holds its small buffer.
asio::awaitable<void> copy(std::shared_ptr<Relay> relay, tcp::socket& from, tcp::socket& to) {
  TaskCount task;
  SmallBuffer small;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(small), kUseTuple);
    Burst burst = ec ? read_error(ec) : co_await pass_on(from, to, small, n);
    if (burst == Burst::eof) {
      // The last direction to end needs no half-close: the relay closes
      // both connections as it goes.
      if (--relay->open_directions > 0) {
        boost::system::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
      }
      co_return;
    }
    if (burst == Burst::failed) {
      relay->abort();
      co_return;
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
