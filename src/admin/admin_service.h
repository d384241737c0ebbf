#pragma once
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

class Registry;

// The administration HTTP service: list, add and delete backends, guarded by
// the administration token. Ends the process if it cannot listen.
boost::asio::awaitable<void> serve_admin(std::string token, int64_t port, Registry& registry);
