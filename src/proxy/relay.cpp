#include "proxy/relay.h"

#include <array>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/socket.h>

#include <boost/asio/write.hpp>

#include "common/task_count.h"
#include "net/spawn.h"
#include "net/use_tuple.h"
#include "proxy/buffer_pool.h"
#include "proxy/pipe.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kSpliceChunk = 64 * 1024;

// How a burst of copying ended: the source has nothing more for now, a full
// buffer says the traffic is bulk, the source ended its stream, or something
// failed.
enum class Burst { kWaiting, kFull, kEnd, kFailed };

// Each direction keeps this much of its own, enough for typical requests and
// replies. An idle relay holds no other buffer.
using SmallBuffer = std::array<char, 256>;

Burst read_error(const error_code& ec) {
  return ec == asio::error::eof ? Burst::kEnd : Burst::kFailed;
}

// Reads whatever is there without waiting.
size_t read_now(tcp::socket& from, char* data, size_t size, error_code& ec) {
  ssize_t n = ::recv(from.native_handle(), data, size, MSG_DONTWAIT);
  if (n > 0) return static_cast<size_t>(n);
  ec = n == 0 ? asio::error::eof
              : error_code(errno, boost::system::system_category());
  return 0;
}

// Copies through a pooled 32 KiB buffer, taken only while bytes flow, until
// the source has nothing more, or, with `stop_when_full`, until a read fills
// the whole buffer.
asio::awaitable<Burst> copy_pooled(tcp::socket& from, tcp::socket& to, bool stop_when_full) {
  PooledBuffer buffer;
  for (;;) {
    error_code ec;
    size_t n = read_now(from, buffer.data(), PooledBuffer::kSize, ec);
    if (ec == asio::error::would_block) co_return Burst::kWaiting;
    if (ec) co_return read_error(ec);
    auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kUseTuple);
    if (write_ec) co_return Burst::kFailed;
    if (stop_when_full && n == PooledBuffer::kSize) co_return Burst::kFull;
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
    } else if (n == 0 || errno != EINTR) {
      co_return false;  // a failure, or a pipe that lost what it held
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
      if (n == 0) co_return Burst::kEnd;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || !co_await drain(pipe, static_cast<size_t>(n), to)) co_return Burst::kFailed;
      moved += static_cast<size_t>(n);
    }
    if (moved < PooledBuffer::kSize) co_return Burst::kWaiting;
    auto [ec] = co_await from.async_wait(tcp::socket::wait_read, kUseTuple);
    if (ec) co_return Burst::kFailed;
  }
}

// Carries on a burst that outgrew the small buffer: a full 32 KiB read says
// the traffic is bulk, which then moves through a pipe.
asio::awaitable<Burst> copy_burst(tcp::socket& from, tcp::socket& to) {
  Burst burst = co_await copy_pooled(from, to, true);
  if (burst != Burst::kFull) co_return burst;
  if (std::optional<Pipe> pipe = Pipe::open()) co_return co_await copy_spliced(from, to, *pipe);
  co_return co_await copy_pooled(from, to, false);
}

// The two directions of one relay. Each idles as nothing but a pending read
// into its small buffer and is carried from message to message by completion
// handlers; a coroutine takes over only for a burst that outgrows the small
// buffer. Every handler holds the relay, so the last one to finish destroys
// it, which closes both connections and then gives the count back.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(tcp::socket client, tcp::socket backend, ConnLease lease)
      : lease_(std::move(lease)),
        client_(std::move(client)),
        backend_(std::move(backend)),
        to_backend_{client_, backend_},
        to_client_{backend_, client_} {}

  void start() {
    read(to_client_);
    read(to_backend_);
  }

 private:
  struct Direction {
    tcp::socket& from;
    tcp::socket& to;
    SmallBuffer small{};
    std::optional<TaskCount> task{std::in_place};
  };

  void read(Direction& d) {
    d.from.async_read_some(asio::buffer(d.small),
                           [self = shared_from_this(), &d](const error_code& ec, size_t n) {
                             if (ec) {
                               self->end(d, read_error(ec));
                             } else {
                               self->write(d, n);
                             }
                           });
  }

  void write(Direction& d, size_t n) {
    const bool full = n == d.small.size();
    asio::async_write(d.to, asio::buffer(d.small.data(), n),
                      [self = shared_from_this(), &d, full](const error_code& ec, size_t) {
                        if (ec) {
                          self->end(d, Burst::kFailed);
                        } else if (full) {
                          spawn(d.from.get_executor(), burst(self, d));
                        } else {
                          self->read(d);
                        }
                      });
  }

  static asio::awaitable<void> burst(std::shared_ptr<Relay> self, Direction& d) {
    Burst burst = co_await copy_burst(d.from, d.to);
    if (burst == Burst::kWaiting) {
      self->read(d);
    } else {
      self->end(d, burst);
    }
  }

  void end(Direction& d, Burst how) {
    d.task.reset();
    error_code ignored;
    if (how == Burst::kFailed) {
      client_.close(ignored);
      backend_.close(ignored);
    } else if (--open_directions_ > 0) {
      // The last direction to end needs no half-close: the relay closes both
      // connections as it goes.
      d.to.shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  ConnLease lease_;
  tcp::socket client_;
  tcp::socket backend_;
  int open_directions_ = 2;
  Direction to_backend_;
  Direction to_client_;
};

}  // namespace

void start_relay(tcp::socket client, tcp::socket backend, ConnLease lease) {
  std::make_shared<Relay>(std::move(client), std::move(backend), std::move(lease))->start();
}
