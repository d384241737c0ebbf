#pragma once
// Name lookups of backend addresses, run off the event loops.
#include <functional>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "net/endpoint.h"

struct Resolution {
  boost::system::error_code error;
  std::vector<Endpoint> endpoints;
};

// Looks `host` and `port` up on the process's lookup threads and calls
// `done` there with what was found; the caller moves the result to its own
// loop.
void resolve(std::string host, std::string port, std::function<void(Resolution)> done);
