#pragma once
#include <cstdint>
#include <string>

#include "main/environment.h"

class Registry;

// Starts the administration service, opens the proxy port, starts the
// recovery loop, then accepts and relays client connections for the rest of
// the process's life, as `environment` says. Returns only when the proxy
// port cannot be listened on, after saying why.
void run_server(const Environment& environment, int64_t proxy_port, int64_t admin_port,
                Registry& registry);
