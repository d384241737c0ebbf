/*
 * Checks `read_proxy_header` against hand-built PROXY protocol headers in both versions.
 * `version_2` lays out the binary form, with a chosen command, family and length field. Good
 * headers must be read whole and give the right addresses. Every shorter prefix of a good header
 * must wait for more input. Bad headers, or headers of a version the caller did not allow, must be
 * invalid.
 */
#include "proxy/session/proxy_header_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "case_name.h"
#include "proxy/session/proxy_header.h"
#include "socket_addresses.h"

namespace {

using Status = ProxyHeaderReading::Status;

// The length is given because the signature holds a NUL byte, which would end a C string early.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header of `command` and `family` with `body` after it, its
// length as given or the body's.
std::string version_2(char command, char family, const std::string& body, int length = -1) {
  // A negative length means the body's real size. A length of your own lets a case claim more or
  // fewer bytes than follow.
  const size_t told = length < 0 ? body.size() : static_cast<size_t>(length);
  // The layout is the 12-byte signature, the command byte, the family byte, a big-endian two-byte
  // length, then the body, so 16 bytes precede the body.
  return kSignature + command + family + static_cast<char>(told >> 8) + static_cast<char>(told & 0xFF) + body;
}

// Two 4-byte IPv4 addresses, then two big-endian ports: 0x9c40 is 40000 and 0x01bb is 443.
const std::string kV4Body("\x0a\x00\x00\x07\xc0\x00\x02\x01\x9c\x40\x01\xbb", 12);  // 10.0.0.7:40000 -> 192.0.2.1:443

// Only the family's own structure size is compared, so bytes of the storage beyond it are ignored.
bool same(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  return std::memcmp(&a, &b, a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) == 0;
}

struct Good {
  const char* name;
  std::string header;
  HeaderVersions versions;
  std::optional<sockaddr_storage> source;  // empty: the connection's own peer
  std::optional<sockaddr_storage> destination;
};

class GoodHeader : public testing::TestWithParam<Good> {};

// The header is read whole, the bytes after it are left, and every start of
// it is a good start.
TEST_P(GoodHeader, IsReadWholeAndEachOfItsStartsWaitsForMore) {
  const Good& good = GetParam();
  // The trailing client bytes check that `length` stops at the header's end instead of consuming
  // what the client sent next.
  const ProxyHeaderReading reading = read_proxy_header(good.header + "client bytes", good.versions);
  ASSERT_EQ(reading.status, Status::kComplete);
  EXPECT_EQ(reading.length, good.header.size());
  ASSERT_EQ(reading.source.has_value(), good.source.has_value());
  ASSERT_EQ(reading.destination.has_value(), good.destination.has_value());
  // Both presences were asserted equal just above, so checking `source` alone is enough to guard
  // both dereferences.
  if (good.source) {
    EXPECT_TRUE(same(*reading.source, *good.source));
    EXPECT_TRUE(same(*reading.destination, *good.destination));
  }
  // Every proper prefix, including the empty one, must be incomplete, so a header split across
  // reads is never rejected too early.
  for (size_t length = 0; length < good.header.size(); ++length) {
    EXPECT_EQ(read_proxy_header(good.header.substr(0, length), good.versions).status, Status::kIncomplete)
        << "truncated to " << length;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GoodHeader,
    testing::Values(
        Good{"V1Tcp4", "PROXY TCP4 10.0.0.7 192.0.2.1 40000 443\r\n", HeaderVersions::kV1,
             v4("10.0.0.7", 40000), v4("192.0.2.1", 443)},
        Good{"V1Tcp6", "PROXY TCP6 2001:db8::7 2001:db8::1 0 65535\r\n", HeaderVersions::kAny,
             v6("2001:db8::7", 0), v6("2001:db8::1", 65535)},
        Good{"V1Unknown", "PROXY UNKNOWN\r\n", HeaderVersions::kV1, std::nullopt, std::nullopt},
        Good{"V1UnknownWithAddresses", "PROXY UNKNOWN ffff:f::1 ffff:f::2 1 2\r\n", HeaderVersions::kAny,
             std::nullopt, std::nullopt},
        Good{"V1Longest", "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
             HeaderVersions::kV1, v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535),
             v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535)},
        Good{"V2Tcp4", version_2('\x21', '\x11', kV4Body), HeaderVersions::kV2, v4("10.0.0.7", 40000),
             v4("192.0.2.1", 443)},
        Good{"V2Tcp6AsBuilt", proxy_header(ProxyProtocol::kV2, v6("2001:db8::7", 5), v6("2001:db8::1", 6)),
             HeaderVersions::kAny, v6("2001:db8::7", 5), v6("2001:db8::1", 6)},
        Good{"V2TlvsSkipped", version_2('\x21', '\x11', kV4Body + std::string("\x04\x00\x03" "abc", 6)),
             HeaderVersions::kV2, v4("10.0.0.7", 40000), v4("192.0.2.1", 443)},
        Good{"V2Local", version_2('\x20', '\x11', kV4Body), HeaderVersions::kAny, std::nullopt, std::nullopt},
        Good{"V2LocalEmpty", version_2('\x20', '\x00', ""), HeaderVersions::kV2, std::nullopt, std::nullopt},
        Good{"V2Unspec", version_2('\x21', '\x00', ""), HeaderVersions::kV2, std::nullopt, std::nullopt},
        Good{"V2Longest", version_2('\x21', '\x11', kV4Body + std::string(kVersion2HeaderMost - 16 - 12, '\0')),
             HeaderVersions::kV2, v4("10.0.0.7", 40000), v4("192.0.2.1", 443)}),
    kCaseName);

struct Bad {
  const char* name;
  std::string received;
  HeaderVersions versions;
};

class BadHeader : public testing::TestWithParam<Bad> {};

TEST_P(BadHeader, IsInvalid) {
  EXPECT_EQ(read_proxy_header(GetParam().received, GetParam().versions).status, Status::kInvalid);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadHeader,
    testing::Values(
        Bad{"BytesBeforeIt", "GET / HTTP/1.1\r\n", HeaderVersions::kAny},
        Bad{"ByteBeforeV1", " PROXY TCP4 10.0.0.7 192.0.2.1 1 2\r\n", HeaderVersions::kV1},
        Bad{"V1WhenV2Only", "PROXY TCP4 10.0.0.7 192.0.2.1 1 2\r\n", HeaderVersions::kV2},
        Bad{"V2WhenV1Only", version_2('\x21', '\x11', kV4Body), HeaderVersions::kV1},
        Bad{"V1Lowercase", "proxy TCP4 10.0.0.7 192.0.2.1 1 2\r\n", HeaderVersions::kAny},
        Bad{"V1NoCrLfWithinLimit", "PROXY UNKNOWN" + std::string(kVersion1HeaderMost, ' '), HeaderVersions::kV1},
        Bad{"V1BareLineFeed", "PROXY TCP4 10.0.0.7 192.0.2.1 1 2\n", HeaderVersions::kV1},
        Bad{"V1UnknownProtocol", "PROXY UDP4 10.0.0.7 192.0.2.1 1 2\r\n", HeaderVersions::kV1},
        Bad{"V1FamilyMismatch", "PROXY TCP4 2001:db8::7 192.0.2.1 1 2\r\n", HeaderVersions::kV1},
        Bad{"V1BadAddress", "PROXY TCP4 10.0.0.256 192.0.2.1 1 2\r\n", HeaderVersions::kV1},
        Bad{"V1PortTooLarge", "PROXY TCP4 10.0.0.7 192.0.2.1 65536 2\r\n", HeaderVersions::kV1},
        Bad{"V1PortLeadingZero", "PROXY TCP4 10.0.0.7 192.0.2.1 01 2\r\n", HeaderVersions::kV1},
        Bad{"V1PortSigned", "PROXY TCP4 10.0.0.7 192.0.2.1 +1 2\r\n", HeaderVersions::kV1},
        Bad{"V1DoubleSpace", "PROXY TCP4 10.0.0.7  192.0.2.1 1 2\r\n", HeaderVersions::kV1},
        Bad{"V1WordMissing", "PROXY TCP4 10.0.0.7 192.0.2.1 1\r\n", HeaderVersions::kV1},
        Bad{"V1WordTooMany", "PROXY TCP4 10.0.0.7 192.0.2.1 1 2 3\r\n", HeaderVersions::kV1},
        Bad{"V1TrailingSpace", "PROXY TCP4 10.0.0.7 192.0.2.1 1 2 \r\n", HeaderVersions::kV1},
        Bad{"V2BadSignature", "\r\n\r\n\0\r\nQUIT\r" + std::string(8, '\0'), HeaderVersions::kV2},
        Bad{"V2Version1", version_2('\x11', '\x11', kV4Body), HeaderVersions::kV2},
        Bad{"V2UnknownCommand", version_2('\x22', '\x11', kV4Body), HeaderVersions::kV2},
        Bad{"V2Datagram", version_2('\x21', '\x12', kV4Body), HeaderVersions::kV2},
        Bad{"V2UnknownFamily", version_2('\x21', '\x41', kV4Body), HeaderVersions::kV2},
        Bad{"V2ShortForIpv4", version_2('\x21', '\x11', kV4Body.substr(0, 11)), HeaderVersions::kV2},
        Bad{"V2ShortForIpv6", version_2('\x21', '\x21', kV4Body + kV4Body), HeaderVersions::kV2},
        Bad{"V2TooLong", version_2('\x21', '\x11', kV4Body, kVersion2HeaderMost - 16 + 1), HeaderVersions::kV2}),
    kCaseName);

}  // namespace
