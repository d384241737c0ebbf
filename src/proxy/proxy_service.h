#pragma once
#include <vector>

#include "net/unique_fd.h"
#include "proxy/io_engine.h"

class Registry;

// Starts one event loop of the data path per listener, each on a thread of
// its own, accepting, connecting and relaying with `engine` for the rest of
// the process's life.
void start_proxy(std::vector<UniqueFd> listeners, Registry& registry, IoEngine engine);
