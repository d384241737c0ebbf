#pragma once
// Readiness for a service manager such as systemd, over the datagram socket
// that NOTIFY_SOCKET names; nothing happens where it is unset.
#include <chrono>
#include <string_view>

// Sends `state` ("READY=1\nMAINPID=42"), then waits, for at most `limit`,
// until the manager has read it: a process that takes a service over says
// so before the one before it exits.
void notify_service(std::string_view state, std::chrono::milliseconds limit);
