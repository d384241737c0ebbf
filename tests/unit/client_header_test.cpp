// The client's PROXY header taken from a real socket: whatever pieces it
// comes in, only its own bytes are read, so every byte after it is still
// there for the relay.
#include "proxy/session/client_header.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "net/unique_fd.h"
#include "proxy/session/access_line.h"
#include "proxy/session/proxy_header.h"
#include "socket_addresses.h"

namespace {

using Progress = ClientHeader::Progress;

// A connected pair: Melzo's end, non-blocking as a loop's sockets are, and
// the client's.
struct Pair {
  Pair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    melzo = UniqueFd(ends[0]);
    client = UniqueFd(ends[1]);
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  std::string left() {
    std::string all(65536, '\0');
    const ssize_t n = ::recv(melzo.get(), all.data(), all.size(), MSG_DONTWAIT);
    return all.substr(0, n > 0 ? static_cast<size_t>(n) : 0);
  }
  UniqueFd melzo;
  UniqueFd client;
};

const sockaddr_storage kClient = v4("10.0.0.7", 40000);
const sockaddr_storage kReached = v4("192.0.2.1", 443);

struct Split {
  const char* name;
  ProxyProtocol version;
  std::vector<size_t> cuts;  // where the header and what follows break into sends
};

class HeaderInPieces : public testing::TestWithParam<Split> {};

// Each piece but the one that completes the header leaves it waiting; the
// client's bytes that came with the last piece, and after it, are left.
TEST_P(HeaderInPieces, IsTakenWholeAndLeavesEveryByteAfterIt) {
  const std::string header = proxy_header(GetParam().version, kClient, kReached);
  const std::string sent = header + "GET / HTTP/1.0\r\n\r\n";
  Pair pair;
  ClientHeader taking(HeaderVersions::kAny);
  EXPECT_EQ(taking.take(pair.melzo.get()), Progress::kWaiting);  // nothing yet
  size_t from = 0;
  for (const size_t cut : GetParam().cuts) {
    pair.send(sent.substr(from, cut - from));
    from = cut;
    const Progress progress = taking.take(pair.melzo.get());
    if (cut < header.size()) {
      ASSERT_EQ(progress, Progress::kWaiting) << "after " << cut << " bytes";
    } else {
      ASSERT_EQ(progress, Progress::kTaken) << "after " << cut << " bytes";
      break;
    }
  }
  pair.send(sent.substr(from));
  EXPECT_EQ(pair.left(), sent.substr(header.size()));
  ASSERT_TRUE(taking.source());
  EXPECT_EQ(client_address_of(*taking.source()).host, "10.0.0.7");
  EXPECT_EQ(client_address_of(*taking.source()).port, 40000);
  EXPECT_EQ(client_address_of(*taking.destination()).host, "192.0.2.1");
}

INSTANTIATE_TEST_SUITE_P(
    ClientHeader, HeaderInPieces,
    // The v1 header takes 41 bytes, the v2 one 28.
    testing::Values(Split{"v1_with_the_request", ProxyProtocol::kV1, {50}},
                    Split{"v1_alone", ProxyProtocol::kV1, {41}},
                    Split{"v1_a_byte_at_a_time", ProxyProtocol::kV1, {1, 2, 3, 4, 5, 6, 7, 8, 20, 39, 40, 41}},
                    Split{"v1_before_its_line_feed", ProxyProtocol::kV1, {40, 45}},
                    Split{"v2_with_the_request", ProxyProtocol::kV2, {40}},
                    Split{"v2_in_its_fixed_part", ProxyProtocol::kV2, {5, 15, 16, 20, 35}},
                    Split{"v2_alone", ProxyProtocol::kV2, {28}}),
    kCaseName);

struct Refused {
  const char* name;
  HeaderVersions versions;
  std::string sent;
  bool then_closed;
  Progress progress;
};

class HeaderRefused : public testing::TestWithParam<Refused> {};

TEST_P(HeaderRefused, IsNotTaken) {
  Pair pair;
  if (!GetParam().sent.empty()) pair.send(GetParam().sent);
  if (GetParam().then_closed) pair.client.reset();
  ClientHeader taking(GetParam().versions);
  // What came before an end of stream is taken first, the end next.
  Progress progress = taking.take(pair.melzo.get());
  if (progress == Progress::kWaiting && GetParam().then_closed) progress = taking.take(pair.melzo.get());
  EXPECT_EQ(progress, GetParam().progress);
}

const std::string kV1 = "PROXY TCP4 10.0.0.7 192.0.2.1 40000 443\r\n";

INSTANTIATE_TEST_SUITE_P(
    ClientHeader, HeaderRefused,
    testing::Values(
        Refused{"no_header", HeaderVersions::kAny, "GET / HTTP/1.0\r\n\r\n", false, Progress::kInvalid},
        Refused{"bytes_before_it", HeaderVersions::kAny, "x" + kV1, false, Progress::kInvalid},
        Refused{"another_version", HeaderVersions::kV2, kV1, false, Progress::kInvalid},
        Refused{"v1_too_long", HeaderVersions::kV1, "PROXY TCP4 " + std::string(200, '1'), false,
                Progress::kInvalid},
        Refused{"v2_too_long", HeaderVersions::kV2, std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\xff\xff", 16),
                false, Progress::kInvalid},
        Refused{"nothing_then_closed", HeaderVersions::kAny, "", true, Progress::kCutShort},
        Refused{"truncated_then_closed", HeaderVersions::kV1, kV1.substr(0, 20), true, Progress::kCutShort}),
    kCaseName);

// The front balancer's own checks: nothing is said of the client.
TEST(ClientHeader, ALocalCommandIsTakenWithoutAnAddress) {
  Pair pair;
  pair.send(std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16) + "ping");
  ClientHeader taking(HeaderVersions::kV2);
  EXPECT_EQ(taking.take(pair.melzo.get()), Progress::kTaken);
  EXPECT_FALSE(taking.source());
  EXPECT_EQ(pair.left(), "ping");
}

}  // namespace
