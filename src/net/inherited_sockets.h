#pragma once
// Listening sockets taken over from the process before this one, as they
// were: the same kernel sockets, with the clients queued in their backlogs.
#include <cstdint>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/unique_fd.h"

// The local port of a listening TCP socket; empty for anything else.
std::optional<uint16_t> listening_port(int fd);

// An acceptor on an inherited listener.
boost::asio::ip::tcp::acceptor adopt_listener(boost::asio::io_context& io, UniqueFd listener);
