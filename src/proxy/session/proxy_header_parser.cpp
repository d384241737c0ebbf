/*
 * Reads a PROXY header, version 1 or 2, from the start of whatever a client has sent so far. Each
 * reader answers incomplete while the bytes could still grow into a valid header, and invalid as
 * soon as they cannot. Otherwise it answers complete, with the header's length in bytes and, for
 * TCP endpoints, both addresses. A caller can therefore ask again on a longer buffer until the
 * answer is no longer incomplete.
 */
#include "proxy/session/proxy_header_parser.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <string>

namespace {

using Status = ProxyHeaderReading::Status;

constexpr std::string_view kVersion1Start = "PROXY ";
constexpr std::string_view kVersion2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

ProxyHeaderReading invalid() { return {Status::kInvalid}; }
ProxyHeaderReading incomplete() { return {Status::kIncomplete}; }

// Whether `received` is `prefix` so far, or begins with all of it.
bool starts_as(std::string_view received, std::string_view prefix) {
  // Comparing only the common length lets a short buffer such as "PRO" pass, so it reads as
  // incomplete rather than invalid.
  const size_t common = std::min(received.size(), prefix.size());
  return received.substr(0, common) == prefix.substr(0, common);
}

std::optional<uint16_t> port_of(std::string_view text) {
  // Leading zeros and more than five digits are rejected before parsing, so "0" and "443" pass
  // while "0443" and "123456" do not. Values from 65536 through 99999 fail the range check.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<sockaddr_storage> address_of(int family, std::string_view host, std::string_view port_text) {
  const std::optional<uint16_t> port = port_of(port_text);
  // A host at least INET6_ADDRSTRLEN long cannot be a valid address. The copy gives inet_pton the
  // null-terminated string it needs.
  if (!port || host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string text(host);
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) != 1) return std::nullopt;
    v4.sin_family = AF_INET;
    v4.sin_port = htons(*port);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(*port);
  }
  return storage;
}

// Splits `line` at single spaces into exactly `count` words.
bool split_words(std::string_view line, std::string_view* words, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const size_t space = line.find(' ');
    if (i + 1 == count) {
      if (space != std::string_view::npos || line.empty()) return false;
      words[i] = line;
      return true;
    }
    // A leading, doubled or trailing space, or a missing last word, fails, so the line must hold
    // exactly `count` words.
    if (space == std::string_view::npos || space == 0) return false;
    words[i] = line.substr(0, space);
    line.remove_prefix(space + 1);
  }
  return false;
}

// "PROXY TCP4 192.0.2.1 198.51.100.1 56324 443\r\n", or "PROXY UNKNOWN...".
ProxyHeaderReading read_version_1(std::string_view received) {
  if (!starts_as(received, kVersion1Start)) return invalid();
  if (received.size() < kVersion1Start.size()) return incomplete();
  // The line ends at its first line feed, which a carriage return goes before.
  const size_t newline = received.substr(0, kVersion1HeaderMost).find('\n');
  if (newline == std::string_view::npos) {
    // Only the first kVersion1HeaderMost bytes are searched. Once that many have arrived with no
    // line feed, the line is too long; fewer may still be completed.
    return received.size() >= kVersion1HeaderMost ? invalid() : incomplete();
  }
  // The prefix matched in full, so newline is at least 6 here and the byte before it exists.
  if (received[newline - 1] != '\r') return invalid();
  const size_t end = newline - 1;
  // The length counts the carriage return and line feed, so the caller drops them along with the
  // header.
  ProxyHeaderReading reading{Status::kComplete, end + 2};
  const std::string_view line = received.substr(kVersion1Start.size(), end - kVersion1Start.size());
  // Any text after UNKNOWN is ignored, and no addresses are given.
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return reading;
  std::string_view words[5];
  if (!split_words(line, words, 5)) return invalid();
  int family;
  if (words[0] == "TCP4") {
    family = AF_INET;
  } else if (words[0] == "TCP6") {
    family = AF_INET6;
  } else {
    return invalid();
  }
  // The words are family, source, destination, source port and destination port; both addresses
  // must parse in the named family.
  reading.source = address_of(family, words[1], words[3]);
  reading.destination = address_of(family, words[2], words[4]);
  if (!reading.source || !reading.destination) return invalid();
  return reading;
}

sockaddr_storage binary_address(int family, const unsigned char* address, const unsigned char* port) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, address, 4);
    std::memcpy(&v4.sin_port, port, 2);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, address, 16);
    std::memcpy(&v6.sin6_port, port, 2);
  }
  return storage;
}

// The signature, version and command, family and protocol, the length of
// what follows, the addresses, then TLVs, which are skipped.
ProxyHeaderReading read_version_2(std::string_view received) {
  if (!starts_as(received, kVersion2Signature)) return invalid();
  // The first 16 bytes hold the signature, the command byte, the family byte and a big-endian
  // length of what follows.
  if (received.size() < 16) return incomplete();
  const auto* bytes = reinterpret_cast<const unsigned char*>(received.data());
  const unsigned char command = bytes[12];
  if (command != 0x20 && command != 0x21) return invalid();
  // For example, bytes 0x00 0x0C give 16 + 12 = 28. The limit is checked before waiting for more
  // bytes, so an oversized declared length is invalid at once rather than awaited.
  const size_t length = 16 + (size_t{bytes[14]} << 8 | bytes[15]);
  if (length > kVersion2HeaderMost) return invalid();
  if (received.size() < length) return incomplete();
  // The length taken includes any TLVs after the addresses, which is how they are skipped.
  ProxyHeaderReading reading{Status::kComplete, length};
  if (command == 0x20) return reading;  // LOCAL: the addresses say nothing
  const unsigned char* body = bytes + 16;
  switch (bytes[13]) {
    case 0x00:  // UNSPEC
    case 0x31:  // a stream over a UNIX socket
      return reading;
    case 0x11:  // TCP over IPv4
      // Two 4-byte addresses and two 2-byte ports need 12 bytes, and the ports follow both
      // addresses, at 8 and 10.
      if (length < 16 + 12) return invalid();
      reading.source = binary_address(AF_INET, body, body + 8);
      reading.destination = binary_address(AF_INET, body + 4, body + 10);
      return reading;
    case 0x21:  // TCP over IPv6
      if (length < 16 + 36) return invalid();
      reading.source = binary_address(AF_INET6, body, body + 32);
      reading.destination = binary_address(AF_INET6, body + 16, body + 34);
      return reading;
    default:  // datagrams, or no family of the protocol
      return invalid();
  }
}

}  // namespace

ProxyHeaderReading read_proxy_header(std::string_view received, HeaderVersions versions) {
  if (received.empty()) return incomplete();
  // Only allowed versions are tried, each recognised by its first byte, so any other first byte is
  // invalid at once.
  if (versions != HeaderVersions::kV2 && received[0] == 'P') return read_version_1(received);
  if (versions != HeaderVersions::kV1 && received[0] == '\r') return read_version_2(received);
  return invalid();
}
