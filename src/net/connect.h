#pragma once
#include <chrono>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/resolver.h"

using ConnectDeadline = std::chrono::steady_clock::time_point;

// Connects `socket` to a backend address "host:port", resolving the host now
// (names may move between connects) on the resolver pool at `priority` and
// trying each of its addresses in turn, none of them once the deadline has
// passed. An address that does not split, or whose port does not fit
// (port_fits), fails with invalid_argument and connects nowhere. The caller
// bounds a connect that is under way by closing the socket.
boost::asio::awaitable<boost::system::error_code> connect_backend(
    boost::asio::ip::tcp::socket& socket, const std::string& address,
    ConnectDeadline deadline = ConnectDeadline::max(),
    LookupPriority priority = LookupPriority::kClient);
