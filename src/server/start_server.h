#pragma once
#include <cstdint>
#include <string>

class Backends;

// Starts the administration service and the recovery loop, then accepts and
// relays client connections for the rest of the process's life. Returns only
// when the proxy port cannot be listened on, after saying why.
void startServer(const std::string& token, int64_t listenPort, int64_t webPort, Backends& backends);
