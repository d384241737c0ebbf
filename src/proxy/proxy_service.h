#pragma once
#include <boost/asio/ip/tcp.hpp>

#include "net/event_loops.h"

class Registry;

// Accepts clients on every event loop and serves each on the loop that
// accepted it, for the rest of the process's life.
void start_proxy(EventLoops& loops, boost::asio::ip::tcp::acceptor listener, Registry& registry);
