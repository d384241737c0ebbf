#pragma once
#include <optional>
#include <string>
#include <string_view>

struct HostPort {
  std::string host;
  std::string port;
};

// Whether the resolver takes `port` as written: a service name, a decimal
// number from 0 to 65535, or nothing (port 0). The resolver reads digits as a
// number, after blanks and a sign too, and keeps the low 16 bits of a number
// that fits in 64, so "70000", "+70000" and "4294971760" would all be port
// 4464. A number is plain digits here, and at most 65535.
bool port_fits(std::string_view port);

// Splits "host:port", "[v6]:port" or ":port" at its last colon. A port may be
// a number or a service name (the resolver judges a name). No port, an
// unclosed bracket, a bare IPv6 address without brackets or a port that does
// not fit gives nothing.
std::optional<HostPort> split_host_port(std::string_view address);
