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

// Where the access log goes: a line for every relay that ends and every
// client refused.
enum class AccessLog : uint8_t { kOff, kStdout, kStderr };

// The versions of the PROXY header every client must begin with, when a
// front balancer is to tell where clients come from.
enum class HeaderVersions : uint8_t { kV1, kV2, kAny };

struct ProxySettings {
  // A connect to one address of a backend that takes longer fails.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // A relay in which no byte has moved either way for this long is closed.
  std::optional<std::chrono::milliseconds> idle_timeout;
  ProxyProtocol proxy_protocol = ProxyProtocol::kNone;
  AccessLog access_log = AccessLog::kOff;
  // Unset, a client's own bytes come first and its address is its peer's.
  std::optional<HeaderVersions> accept_proxy;
  // A client that waits in the queue for a backend below its connection
  // cap is closed after this long.
  std::chrono::milliseconds queue_timeout{5000};
};

// "" gives kNone, "v1" and "v2" a version; anything else is no version.
std::optional<ProxyProtocol> parse_proxy_protocol(std::string_view value);

// "" gives kOff, "stdout" and "stderr" a stream; anything else is none.
std::optional<AccessLog> parse_access_log(std::string_view value);

// "v1", "v2" and "any" give their versions; anything else is none.
std::optional<HeaderVersions> parse_header_versions(std::string_view value);
