#include "net/connect.h"

#include <cerrno>
#include <charconv>
#include <sys/socket.h>
#include <tuple>

#include "net/host_port.h"
#include "net/use_tuple.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// IP literals need no resolver, which would cost a trip to its thread.
std::optional<tcp::endpoint> literal_endpoint(const HostPort& hp) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp.host, ec);
  if (ec) return std::nullopt;
  unsigned port = 0;
  auto [end, err] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (err != std::errc() || end != hp.port.data() + hp.port.size() || port > 65535) {
    return std::nullopt;
  }
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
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
                                                          ConnectDeadline deadline) {
  std::optional<HostPort> hp = split_host_port(address);
  if (!hp) co_return asio::error::invalid_argument;
  if (auto endpoint = literal_endpoint(*hp)) co_return co_await connect_endpoint(socket, *endpoint);

  tcp::resolver resolver(socket.get_executor());
  auto [ec, endpoints] = co_await resolver.async_resolve(hp->host, hp->port, kUseTuple);
  if (ec) co_return ec;
  for (const auto& entry : endpoints) {
    // A lookup cannot be interrupted, so the deadline is checked again
    // before each address is tried.
    if (ConnectDeadline::clock::now() >= deadline) co_return asio::error::timed_out;
    ec = co_await connect_endpoint(socket, entry.endpoint());
    if (!ec) co_return ec;
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  co_return ec;
}
