#pragma once
#include <optional>
#include <string>
#include <string_view>

struct HostPort {
  std::string host;
  std::string port;
};

// Whether the resolver takes `port` as written: a service name, a decimal
// number from 0 to 65535, or nothing (port 0). The resolver reads any text
// that strtoul(3) reads whole (digits, perhaps after blanks and a sign) as a
// number and keeps its low 16 bits, so "70000" would be port 4464 and "-1"
// port 65535; such a port does not fit.
bool port_fits(std::string_view port);

// Splits "host:port", "[v6]:port" or ":port" at its last colon. A port may be
// a number or a service name (the resolver judges a name). No port, an
// unclosed bracket, a bare IPv6 address without brackets or a port that does
// not fit gives nothing.
std::optional<HostPort> split_host_port(std::string_view address);
