#pragma once
// How the data path treats every connection, beyond what the command line
// says: the opt-in controls an operator sets in the environment. Each is off
// unless set, and then the data path behaves as if it did not exist.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

// The PROXY protocol header that starts every backend connection of a relay.
enum class ProxyProtocol : uint8_t { kNone, kV1, kV2 };

struct ProxySettings {
  // A connect to one address of a backend that takes longer fails.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // A relay in which no byte has moved either way for this long is closed.
  std::optional<std::chrono::milliseconds> idle_timeout;
  ProxyProtocol proxy_protocol = ProxyProtocol::kNone;
};

// "" gives kNone, "v1" and "v2" a version; anything else is no version.
std::optional<ProxyProtocol> parse_proxy_protocol(std::string_view value);
