/*
 * Turns a host and port that are already numeric into a socket address without a lookup. The port
 * must be decimal 0..65535, and the host is tried as an IPv4 literal first, then as an IPv6
 * literal.
 */
#include "net/endpoint.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <string>

namespace {

std::optional<uint16_t> numeric_port(const std::string& text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text, an empty port or a value above 65535 rejects the port: "80x", "" and "70000"
  // all give nothing.
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<Endpoint> literal_endpoint(const HostPort& host_port) {
  std::optional<uint16_t> port = numeric_port(host_port.port);
  if (!port) return std::nullopt;
  Endpoint endpoint;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&endpoint.address);
  if (inet_pton(AF_INET, host_port.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(*port);
    endpoint.length = sizeof(sockaddr_in);
    return endpoint;
  }
  // The same zeroed storage is reused for IPv6, so fields that inet_pton does not write, such as
  // the scope id, stay 0.
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&endpoint.address);
  if (inet_pton(AF_INET6, host_port.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    endpoint.length = sizeof(sockaddr_in6);
    return endpoint;
  }
  return std::nullopt;
}
