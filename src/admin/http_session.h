#pragma once
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "admin/admin_gate.h"
#include "admin/admin_requests.h"
#include "admin/router.h"
#include "admin/token_guesses.h"

// Serves one administration connection, its requests one after another,
// until the peer closes it, a reply ends it or the socket is closed under
// it, and counts each one answered. `answered` is called each time a reply
// has been written whole. Each request read waits at `gate` before it is
// answered, and wrong tokens are answered as `guesses` paces them. No time
// limits: an operator's idle connection stays open.
boost::asio::awaitable<void> serve_http_session(boost::asio::ip::tcp::socket& socket,
                                                const Routes& routes, AdminGate& gate,
                                                AdminRequestCounts& requests,
                                                TokenGuesses& guesses,
                                                std::function<void()> answered);
