/*
 * Checks that `proxy_header` writes the exact bytes of a version 1 or version 2 PROXY header for a
 * pair of socket addresses. IPv4-mapped IPv6 addresses are written as IPv4. A pair of unlike
 * families, or one that is not IP, falls back to UNKNOWN in version 1, and to an empty
 * unspecified-family block in version 2.
 */
#include "proxy/session/proxy_header.h"

#include <gtest/gtest.h>

#include <string>

#include "case_name.h"
#include "socket_addresses.h"

namespace {

// Sized explicitly so the embedded NUL byte is kept.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

struct HeaderCase {
  std::string name;
  ProxyProtocol version;
  sockaddr_storage source;
  sockaddr_storage destination;
  std::string header;
};

class ProxyHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(ProxyHeader, TellsWhereTheClientCameFromAndWhatItReached) {
  EXPECT_EQ(proxy_header(GetParam().version, GetParam().source, GetParam().destination), GetParam().header);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, ProxyHeader,
    testing::Values(
        HeaderCase{"v1_ipv4", ProxyProtocol::kV1, v4("192.168.0.1", 56324), v4("192.168.0.11", 443),
                   "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n"},
        HeaderCase{"v1_ipv6", ProxyProtocol::kV1, v6("2001:db8::1", 1), v6("2001:db8::2", 65535),
                   "PROXY TCP6 2001:db8::1 2001:db8::2 1 65535\r\n"},
        HeaderCase{"v1_ipv4_mapped", ProxyProtocol::kV1, v6("::ffff:10.0.0.1", 4000),
                   v6("::ffff:10.0.0.2", 5435), "PROXY TCP4 10.0.0.1 10.0.0.2 4000 5435\r\n"},
        HeaderCase{"v1_unknown_family", ProxyProtocol::kV1, unix_socket(), unix_socket(),
                   "PROXY UNKNOWN\r\n"},
        HeaderCase{"v1_two_families", ProxyProtocol::kV1, v4("10.0.0.1", 1), v6("2001:db8::2", 2),
                   "PROXY UNKNOWN\r\n"},
        HeaderCase{"v2_ipv4", ProxyProtocol::kV2, v4("192.168.0.1", 0x1234), v4("10.0.0.2", 0x01BB),
                   kSignature + std::string("\x21\x11\x00\x0c"
                                            "\xc0\xa8\x00\x01"
                                            "\x0a\x00\x00\x02"
                                            "\x12\x34\x01\xbb",
                                            16)},
        HeaderCase{"v2_ipv4_mapped", ProxyProtocol::kV2, v6("::ffff:127.0.0.1", 80),
                   v6("::ffff:127.0.0.2", 81),
                   kSignature + std::string("\x21\x11\x00\x0c\x7f\x00\x00\x01\x7f\x00\x00\x02\x00\x50\x00\x51", 16)},
        HeaderCase{"v2_ipv6", ProxyProtocol::kV2, v6("::1", 1), v6("2001:db8::2", 2),
                   kSignature + std::string("\x21\x21\x00\x24", 4) + std::string(15, '\0') + "\x01" +
                       std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x02" +
                       std::string("\x00\x01\x00\x02", 4)},
        HeaderCase{"v2_unknown_family", ProxyProtocol::kV2, unix_socket(), v4("10.0.0.2", 2),
                   kSignature + std::string("\x21\x00\x00\x00", 4)}),
    kCaseName);

}  // namespace
