#pragma once
#include <boost/system/error_code.hpp>

// Errors that say this host ran out of something (descriptors, memory,
// buffers, local ports, epoll watches) rather than that a peer misbehaved.
bool is_resource_exhaustion(const boost::system::error_code& ec);

// A shortage that some part of the process ran into, remembered for a
// while: a failure whose own error may hide that it lacked a descriptor (a
// name lookup whose hosts file could not be opened goes on to the next
// source, which may answer "not found") is judged by it.
void note_shortage();

// A shortage was noted within the last second, or the process is at its
// descriptor limit now.
bool short_of_resources();
