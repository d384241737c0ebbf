#pragma once
// Socket addresses of backends, as the connects of the data path use them.
#include <optional>
#include <sys/socket.h>
#include <vector>

#include "net/host_port.h"

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;

  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&address); }
  int family() const { return address.ss_family; }
};

// The endpoint of an IP literal with a numeric port ("10.0.0.1:80",
// "[::1]:443"), which needs no lookup; empty for anything else.
std::optional<Endpoint> literal_endpoint(const HostPort& host_port);
