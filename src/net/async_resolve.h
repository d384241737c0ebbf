#pragma once
// The resolver pool seen from a coroutine on an event loop.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/resolver.h"

// Resolves host:port on the process's resolver pool and resumes on the
// calling coroutine's executor, with the outcome or the refusal.
boost::asio::awaitable<Resolution> async_resolve(std::string host, std::string port,
                                                 LookupPriority priority,
                                                 LookupDeadline start_by);
