#pragma once
#include <boost/asio/ip/tcp.hpp>

#include "backends/registry.h"

// Relays bytes both ways between a client and its backend until both
// directions have ended. A clean end of one direction is passed on as a
// half-close; an error in either ends the relay at once. The backend's
// connection count goes back when the relay ends.
void start_relay(boost::asio::ip::tcp::socket client, boost::asio::ip::tcp::socket backend,
                 ConnLease lease);
