/*
 * Splits backend addresses at their last colon and checks ports, so that the resolver is never
 * handed a number it would wrap silently into another port.
 */
#include "net/host_port.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What strtoul(3) reads whole: blanks, an optional sign, then digits only.
bool read_as_number(std::string_view text) {
  const size_t start = std::min(text.find_first_not_of(" \t\n\v\f\r"), text.size());
  std::string_view rest = text.substr(start);
  if (rest.starts_with('+') || rest.starts_with('-')) rest.remove_prefix(1);
  return all_digits(rest);
}

}  // namespace

bool port_fits(std::string_view port) {
  // A port that is not plain digits passes only if the resolver would take it as a name: "http"
  // passes, while " 80" and "-1" fail because strtoul would read them as numbers. An empty port
  // passes as port 0.
  if (!all_digits(port)) return port.empty() || !read_as_number(port);
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // A port too long for 64 bits fails here through from_chars' overflow error.
  return error == std::errc() && value <= 65535;
}

std::optional<HostPort> split_host_port(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;
  }
  if (port.find_first_of("[]") != std::string_view::npos || !port_fits(port)) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}
