#pragma once
#include <chrono>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

using ConnectDeadline = std::chrono::steady_clock::time_point;

// Connects `socket` to a backend address "host:port", resolving the host now
// (names may move between connects) and trying each of its addresses in turn,
// none of them once the deadline has passed. The caller bounds a connect that
// is under way by closing the socket.
boost::asio::awaitable<boost::system::error_code> connect_backend(
    boost::asio::ip::tcp::socket& socket, const std::string& address,
    ConnectDeadline deadline = ConnectDeadline::max());
