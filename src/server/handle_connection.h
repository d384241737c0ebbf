#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

class Backends;

// Serves one client connection: picks the least-loaded online backend,
// fails over to the next while connects fail, then relays.
boost::asio::awaitable<void> handleConnection(boost::asio::ip::tcp::socket cli_conn,
                                              Backends& backends);
