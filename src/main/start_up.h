#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "main/environment.h"
#include "main/handover.h"

class Registry;

// Where upgrades are turned on: the command line to start the next process
// with, and what this one took over from the one before, if it did.
struct Succession {
  std::vector<std::string> command_line;
  std::optional<TakenOver> taken_over;
};

// Starts the administration service, opens the proxy port, starts the
// recovery loop, then accepts and relays client connections for the rest of
// the process's life, as `environment` says. Returns only when the proxy
// port cannot be listened on, after saying why.
void run_server(const Environment& environment, int64_t proxy_port, int64_t admin_port,
                Registry& registry, Succession succession);
