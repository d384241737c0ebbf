/*
 * Builds the PROXY header that a backend receives ahead of the relayed bytes. proxy_header() turns
 * both socket addresses into Endpoints and drops both when either has no supported family or their
 * families differ. It then writes the text form of version 1 or the binary form of version 2.
 * Ports stay in network order throughout, so version 2 copies their bytes as they are, while
 * version 1 converts them for printing.
 */
#include "proxy/session/proxy_header.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <optional>

namespace {

// One side of the connection, as the header tells it.
struct Endpoint {
  int family;  // AF_INET or AF_INET6
  unsigned char address[16];
  uint16_t port;  // in network order
};

// An IPv4-mapped IPv6 address keeps only its last 4 bytes and becomes AF_INET, so a client of a
// dual-stack listener is told as TCP4. Any other family gives nullopt.
std::optional<Endpoint> endpoint_of(const sockaddr_storage& storage) {
  Endpoint endpoint{};
  if (storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
    endpoint.family = AF_INET;
    std::memcpy(endpoint.address, &v4.sin_addr, 4);
    endpoint.port = v4.sin_port;
    return endpoint;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    endpoint.port = v6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      endpoint.family = AF_INET;
      std::memcpy(endpoint.address, v6.sin6_addr.s6_addr + 12, 4);
    } else {
      endpoint.family = AF_INET6;
      std::memcpy(endpoint.address, v6.sin6_addr.s6_addr, 16);
    }
    return endpoint;
  }
  return std::nullopt;
}

size_t address_size(int family) { return family == AF_INET ? 4 : 16; }

std::string text_of(const Endpoint& endpoint) {
  // INET6_ADDRSTRLEN fits the text of either family, so inet_ntop has room for any Endpoint built
  // here.
  char text[INET6_ADDRSTRLEN];
  inet_ntop(endpoint.family, endpoint.address, text, sizeof text);
  return text;
}

std::string version_1(const std::optional<Endpoint>& source, const std::optional<Endpoint>& destination) {
  if (!source || !destination) return "PROXY UNKNOWN\r\n";
  return std::string("PROXY ") + (source->family == AF_INET ? "TCP4 " : "TCP6 ") + text_of(*source) + " " +
         text_of(*destination) + " " + std::to_string(ntohs(source->port)) + " " +
         std::to_string(ntohs(destination->port)) + "\r\n";
}

std::string version_2(const std::optional<Endpoint>& source, const std::optional<Endpoint>& destination) {
  static constexpr char kSignature[] = "\r\n\r\n\0\r\nQUIT\n";
  std::string header(kSignature, sizeof kSignature - 1);
  header += '\x21';  // version 2, PROXY: the connection was relayed
  if (!source || !destination) {
    header.append({'\x00', '\x00', '\x00'});  // no family, no addresses
    return header;
  }
  const size_t size = address_size(source->family);
  header += source->family == AF_INET ? '\x11' : '\x21';  // TCP over IPv4 or IPv6
  // Each address appears twice, as source and destination, plus two 2-byte ports. IPv4 gives 2*4+4
  // = 12, written high byte first as 0x00 0x0C; IPv6 gives 36.
  const size_t length = 2 * size + 4;
  header += static_cast<char>(length >> 8);
  header += static_cast<char>(length & 0xFF);
  header.append(reinterpret_cast<const char*>(source->address), size);
  header.append(reinterpret_cast<const char*>(destination->address), size);
  // The ports are appended byte for byte; they are already in network order, as the protocol
  // wants.
  header.append(reinterpret_cast<const char*>(&source->port), 2);
  header.append(reinterpret_cast<const char*>(&destination->port), 2);
  return header;
}

}  // namespace

std::string proxy_header(ProxyProtocol version, const sockaddr_storage& source,
                         const sockaddr_storage& destination) {
  std::optional<Endpoint> from = endpoint_of(source);
  std::optional<Endpoint> to = endpoint_of(destination);
  // For example, a mapped IPv4 source with a native IPv6 destination ends up as two families, and
  // then both sides are told as unknown.
  if (from && to && from->family != to->family) from = to = std::nullopt;
  return version == ProxyProtocol::kV2 ? version_2(from, to) : version_1(from, to);
}
