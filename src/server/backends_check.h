#pragma once
#include <boost/asio/awaitable.hpp>

class Backends;

// The recovery loop: a sweep over the failed backends every ten seconds,
// counted from the end of the previous sweep.
boost::asio::awaitable<void> BackendsCheck(Backends& backends);
