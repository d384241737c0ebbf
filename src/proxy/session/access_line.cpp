/*
 * Builds one JSON line of the access log and appends it to a caller's string. append_access_line
 * writes the fields in a fixed order through small helpers: numbers go through to_chars, the start
 * time becomes UTC text to the millisecond, and each field after the first begins with a comma.
 * client_address_of turns a socket address into host text and a host-order port, and shows
 * IPv4-mapped IPv6 addresses as plain IPv4.
 */
#include "proxy/session/access_line.h"

#include <arpa/inet.h>
#include <charconv>
#include <ctime>
#include <netinet/in.h>

#include "common/json_escape.h"

namespace {

void append_number(std::string& out, uint64_t value) {
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// At least `width` digits, zero-padded on the left.
void append_padded(std::string& out, uint64_t value, size_t width) {
  // For example, 7 at width 3 gives "007"; a value already that long or longer is written as it
  // is.
  char digits[24];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  const size_t length = static_cast<size_t>(end - digits);
  if (length < width) out.append(width - length, '0');
  out.append(digits, end);
}

// "2026-12-17T18:04:05.123Z": UTC, to the millisecond.
void append_time(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // The whole count is taken in milliseconds so the fraction survives: 1500 ms gives second 1 and
  // ".500".
  const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[24];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.", &utc);
  out.append(text, length);
  append_padded(out, static_cast<uint64_t>(ms % 1000), 3);
  out += 'Z';
}

// The comma comes first, so the opening "start" field is written by hand without one.
void append_field(std::string& out, std::string_view name) {
  out += ",\"";
  out += name;
  out += "\":";
}

}  // namespace

ClientAddress client_address_of(const sockaddr_storage& address) {
  // Starting empty means any family other than the two IP ones gives an empty host and port 0.
  char text[INET6_ADDRSTRLEN] = "";
  ClientAddress client;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    client.port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      // Bytes 12 to 15 of a mapped address hold the IPv4 address.
      inet_ntop(AF_INET, v6.sin6_addr.s6_addr + 12, text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    client.port = ntohs(v6.sin6_port);
  }
  client.host = text;
  return client;
}

void append_access_line(std::string& out, const AccessEntry& entry) {
  out += "{\"start\":\"";
  append_time(out, entry.start);
  out += '"';
  append_field(out, "duration_ms");
  // A negative duration counts as 0; 1234567 microseconds prints as "1234.567" milliseconds.
  const auto us = static_cast<uint64_t>(entry.duration.count() < 0 ? 0 : entry.duration.count());
  append_number(out, us / 1000);
  out += '.';
  append_padded(out, us % 1000, 3);
  append_field(out, "client");
  append_json_string(out, entry.client ? std::string_view(entry.client->host) : std::string_view());
  append_field(out, "client_port");
  append_number(out, entry.client ? entry.client->port : 0);
  append_field(out, "backend");
  if (entry.backend.empty()) {
    out += "null";
  } else {
    append_json_string(out, entry.backend);
  }
  append_field(out, "tried");
  out += '[';
  for (size_t i = 0; i < entry.tried.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, entry.tried[i]);
  }
  out += ']';
  append_field(out, "bytes_from_client");
  append_number(out, entry.bytes_from_client);
  append_field(out, "bytes_to_client");
  append_number(out, entry.bytes_to_client);
  append_field(out, "end");
  append_json_string(out, entry.end);
  // The field is left out entirely for relays that were not refused.
  if (!entry.refusal.empty()) {
    append_field(out, "refusal");
    append_json_string(out, entry.refusal);
  }
  out += "}\n";
}
