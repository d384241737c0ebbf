#pragma once
#include <cstdint>
#include <string>

#include "proxy/io_engine.h"

class Registry;

// Starts the administration service, opens the proxy port, starts the
// recovery loop, then accepts and relays client connections for the rest of
// the process's life. Returns only when the proxy port cannot be listened
// on, after saying why.
void run_server(const std::string& token, int64_t proxy_port, int64_t admin_port,
                IoRequest io_request, Registry& registry);
