#pragma once
// Where a token check's answer waits: wrong tokens from a source that keeps
// sending them are answered late, on a timer, so the admin loop serves
// everyone else meanwhile.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "admin/admin_requests.h"
#include "admin/router.h"
#include "admin/token_guesses.h"

// Counts the check's outcome, and for a wrong token from `source` waits as
// long as `guesses` says, or until the socket is closed under the session.
// Says once a minute at most on the console that a source is slowed.
boost::asio::awaitable<void> pace_token_check(boost::asio::ip::tcp::socket& socket,
                                              TokenCheck check, const std::string& source,
                                              TokenGuesses& guesses, AdminRequestCounts& requests);

// The source of the session's wrong tokens: its peer's address, or its /64.
std::string peer_source(const boost::asio::ip::tcp::socket& socket);
