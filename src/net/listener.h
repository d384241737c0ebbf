#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/unique_fd.h"

struct Listener {
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;  // empty on failure
  std::string error;  // e.g. "listen tcp :8082: bind: address already in use"
};

// A listener on all local addresses at `port` (IPv4 and IPv6 where the system
// has both), with address reuse and the system's largest backlog. A port
// outside 0..65535 fails like any other listen error.
Listener open_listener(boost::asio::io_context& io, int64_t port);

struct SharedListeners {
  std::vector<UniqueFd> sockets;  // empty on failure
  std::string error;
};

// `count` non-blocking listeners like open_listener's on one port, joined
// with SO_REUSEPORT so that the kernel spreads new connections over them and
// wakes only the owner of the one that gets each. The port must first be free
// for a listener of its own, so a second process cannot join the group
// unnoticed.
SharedListeners open_shared_listeners(int64_t port, size_t count);

// `count` listeners on `port`, joined with SO_REUSEPORT to whatever group
// of this user's listens there, without the check for a free port.
SharedListeners open_group_members(uint16_t port, size_t count);
