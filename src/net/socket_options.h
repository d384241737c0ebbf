#pragma once
// Options set on connections after they are made.
#include <chrono>

#include <boost/asio/ip/tcp.hpp>

// Relays pass small writes on at once. (Keep-alive stays off on relays, as
// Linux makes every socket, so a relay lives exactly as long as its peers
// keep it.)
void set_no_delay(boost::asio::ip::tcp::socket& socket);

// Probes every `period` find peers that vanished without a word, so their
// connections do not stay open forever.
void enable_keep_alive(boost::asio::ip::tcp::socket& socket, std::chrono::seconds period);
