#pragma once
#include <boost/system/error_code.hpp>

// Errors that say this host ran out of something (descriptors, memory,
// buffers, local ports) rather than that a peer misbehaved.
bool is_resource_exhaustion(const boost::system::error_code& ec);
