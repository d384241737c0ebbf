#pragma once
#include <boost/asio/awaitable.hpp>

#include "admin/history_text.h"

class Registry;

// Once per sampling interval, at its start by the wall clock, notes the
// process's figures in `process` and each backend's in its own ring. The
// backends are sampled a page at a time, the loop handing the thread back
// between pages, so neither the registry lock nor the admin service is
// held for long however many backends there are. It runs as long as the
// process does.
boost::asio::awaitable<void> sample_history(Registry& registry, ProcessHistory& process);
