#pragma once
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

class Registry;

// The administration HTTP service: list, add and delete backends, and the
// metrics, guarded by the administration token. `data_path` names the data
// path in use for the metrics. Ends the process if it cannot listen.
boost::asio::awaitable<void> serve_admin(std::string token, int64_t port, Registry& registry,
                                         std::string data_path);
