#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "admin/admin_requests.h"
#include "admin/router.h"

// Serves one administration connection, its requests one after another,
// until the peer closes it or a reply ends it, and counts each one answered.
// No time limits: an operator's idle connection stays open.
boost::asio::awaitable<void> serve_http_session(boost::asio::ip::tcp::socket socket,
                                                const Routes& routes,
                                                AdminRequestCounts& requests);
