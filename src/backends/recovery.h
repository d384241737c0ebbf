#pragma once
// The recovery of failed backends.
#include <boost/asio/awaitable.hpp>

class Registry;

// One sweep: probes every failed backend with a TCP connect, all at once and
// within one second, and returns those that accept to service. The registry
// is locked only to read and to mark, never while probing.
boost::asio::awaitable<void> recovery_sweep(Registry& registry);

// A sweep every ten seconds, counted from the end of the previous one, for
// the rest of the process's life.
boost::asio::awaitable<void> recovery_loop(Registry& registry);
