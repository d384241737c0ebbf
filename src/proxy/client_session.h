#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

class Registry;

// Serves one client connection: leases the least-loaded online backend,
// fails over to the next while connects fail, then relays.
boost::asio::awaitable<void> serve_client(boost::asio::ip::tcp::socket client, Registry& registry);
