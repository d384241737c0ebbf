#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

// Ends a connection that the server gives up on while the peer may still be
// sending. A close with unread bytes makes the kernel send a reset, which can
// overtake the last reply on its way and makes the peer's sends fail; so the
// sending side is shut down first, and what still arrives is read and dropped
// for a bounded time and amount, or until the peer ends its side, before the
// socket is closed.
boost::asio::awaitable<void> close_gracefully(boost::asio::ip::tcp::socket& socket);
