#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

struct Listener {
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;  // empty on failure
  std::string error;  // e.g. "listen tcp :8082: bind: address already in use"
};

// A listener on all local addresses at `port` (IPv4 and IPv6 where the system
// has both), with address reuse and the system's largest backlog. A port
// outside 0..65535 fails like any other listen error.
Listener open_listener(boost::asio::io_context& io, int64_t port);
