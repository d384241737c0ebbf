/*
 * Connects a socket to a backend address. IP literals skip the resolver; other hosts are resolved
 * and their addresses tried in turn while the deadline holds.
 */
#include "server/connect.h"

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/host_port.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// IP literals need no resolver, which would cost a trip to its thread.
std::optional<tcp::endpoint> literal_endpoint(const HostPort& hp) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(hp.host, ec);
  if (ec) return std::nullopt;
  unsigned port = 0;
  // The whole port string must parse as a number no larger than 65535, so "80x" or "70000" are not
  // taken as literals and go to the resolver instead.
  auto [end, err] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (err != std::errc() || end != hp.port.data() + hp.port.size() || port > 65535) {
    return std::nullopt;
  }
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

}  // namespace

void set_no_delay(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<boost::system::error_code> connect_backend(tcp::socket& socket,
                                                          const std::string& address,
                                                          ConnectDeadline deadline) {
  std::optional<HostPort> hp = split_host_port(address);
  if (!hp) co_return asio::error::invalid_argument;

  if (auto endpoint = literal_endpoint(*hp)) {
    // A literal gets a single attempt, and the deadline is not consulted.
    auto [ec] = co_await socket.async_connect(*endpoint, kUseTuple);
    co_return ec;
  }
  tcp::resolver resolver(socket.get_executor());
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(hp->host, hp->port, kUseTuple);
  if (resolve_ec) co_return resolve_ec;
  // A lookup cannot be interrupted, so the deadline is checked again before
  // each address is tried.
  const auto in_time = [deadline](const auto&, const auto&) {
    // async_connect asks this before each address, and false skips that address, so once the
    // deadline passes none of the remaining addresses is tried.
    return ConnectDeadline::clock::now() < deadline;
  };
  auto [ec, endpoint] = co_await asio::async_connect(socket, endpoints, in_time, kUseTuple);
  // When every address was skipped, async_connect reports not_found, which is turned into
  // timed_out here.
  co_return ec == asio::error::not_found ? asio::error::timed_out : ec;
}
