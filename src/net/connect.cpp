#include "net/connect.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <tuple>

#include "net/async_resolve.h"
#include "net/host_port.h"
#include "net/use_tuple.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

tcp::endpoint to_endpoint(const SocketAddress& address) {
  tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), address.data(), address.length);
  endpoint.resize(address.length);
  return endpoint;
}

}  // namespace

// A non-blocking connect, then a wait until the socket is writable: asio's
// own connect polls once more before asking for the result.
asio::awaitable<boost::system::error_code> connect_endpoint(tcp::socket& socket,
                                                           const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.native_non_blocking(true, ec);
  if (ec) co_return ec;
  if (::connect(socket.native_handle(), endpoint.data(), endpoint.size()) == 0) co_return ec;
  if (errno != EINPROGRESS) co_return boost::system::error_code(errno, boost::system::system_category());
  std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_write, kUseTuple);
  if (ec) co_return ec;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  co_return boost::system::error_code(error, boost::system::system_category());
}

asio::awaitable<boost::system::error_code> connect_backend(tcp::socket& socket,
                                                          const std::string& address,
                                                          ConnectDeadline deadline,
                                                          LookupPriority priority) {
  std::optional<HostPort> hp = split_host_port(address);
  if (!hp) co_return asio::error::invalid_argument;
  // IP literals need no lookup, which would cost a trip to the resolver's
  // threads.
  if (auto literal = literal_address(hp->host, hp->port)) {
    co_return co_await connect_endpoint(socket, to_endpoint(*literal));
  }

  const Resolution found =
      co_await async_resolve(std::move(hp->host), std::move(hp->port), priority, deadline);
  boost::system::error_code ec = found.error;
  for (const SocketAddress& entry : found.addresses) {
    // A lookup cannot be interrupted, so the deadline is checked again
    // before each address is tried.
    if (ConnectDeadline::clock::now() >= deadline) co_return asio::error::timed_out;
    ec = co_await connect_endpoint(socket, to_endpoint(entry));
    if (!ec) co_return ec;
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  co_return ec;
}
