#pragma once
#include <optional>
#include <string>
#include <string_view>

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port" at its last colon. A port may be
// a number or a service name; the resolver judges it. No port, an unclosed
// bracket or a bare IPv6 address without brackets gives nothing.
std::optional<HostPort> split_host_port(std::string_view address);
