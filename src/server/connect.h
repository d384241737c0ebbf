#pragma once
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

// Connects `socket` to a backend address "host:port", resolving the host now
// (names may move between connects) and trying each of its addresses in turn.
boost::asio::awaitable<boost::system::error_code> connect_backend(
    boost::asio::ip::tcp::socket& socket, const std::string& address);

// No-delay on, keep-alive off: relays pass small writes on at once, and a
// relay lives exactly as long as its peers keep it.
void tune_relay_socket(boost::asio::ip::tcp::socket& socket);
