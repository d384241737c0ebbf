#pragma once
#include <boost/asio/awaitable.hpp>

class Backends;

// One recovery sweep: probes every failed backend with a TCP connect, all at
// once and within one second, and returns those that accept to service. The
// registry is locked only to read and to mark, never while probing.
boost::asio::awaitable<void> FailBack(Backends& backends);
