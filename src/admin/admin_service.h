#pragma once
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "admin/admin_gate.h"
#include "net/unique_fd.h"

class Registry;

// The administration HTTP service: list, add and delete backends, and the
// metrics, guarded by the administration token. `data_path` names the data
// path in use for the metrics. It listens on `inherited` where that was
// taken over, otherwise on `port`, and ends the process if it cannot
// listen. Connections and requests pass through `gate`, which is told the
// listener.
boost::asio::awaitable<void> serve_admin(std::string token, int64_t port, Registry& registry,
                                         std::string data_path, AdminGate& gate,
                                         UniqueFd inherited);
