#pragma once
// One line of the access log, in JSON: a relay that ended, or a client that
// was refused. Free of sockets, so every field can be checked from plain
// values.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>

// A client's address as the log tells it: IPv4 clients of the dual-stack
// listener as IPv4.
struct ClientAddress {
  std::string host;  // empty when the family is not an IP one
  uint16_t port = 0;
};
ClientAddress client_address_of(const sockaddr_storage& address);

struct AccessEntry {
  std::chrono::system_clock::time_point start;
  std::chrono::microseconds duration{};
  const ClientAddress* client = nullptr;
  std::string_view backend;            // empty when none was reached
  std::span<const std::string> tried;  // every backend tried, in order
  uint64_t bytes_from_client = 0;
  uint64_t bytes_to_client = 0;
  std::string_view end;  // a relay's end reason, or "refused"
  std::string_view refusal;  // the refusal's reason, or empty
};

// Appends `entry` to `out` as one JSON object and a newline.
void append_access_line(std::string& out, const AccessEntry& entry);
