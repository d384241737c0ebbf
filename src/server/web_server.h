#pragma once
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

class Backends;

// The administration HTTP service: list, add and delete backends, guarded by
// the administration token. Ends the process if it cannot listen.
boost::asio::awaitable<void> webServer(std::string token, int64_t webPort, Backends& backends);
