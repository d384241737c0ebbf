#include "net/host_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "case_name.h"

namespace {

struct Split {
  const char* name;
  std::string address;
  std::optional<std::string> host;  // nothing: the address does not split
  std::string port{};
};

class SplitHostPort : public testing::TestWithParam<Split> {};

TEST_P(SplitHostPort, Splits) {
  const Split& c = GetParam();
  std::optional<HostPort> got = split_host_port(c.address);
  ASSERT_EQ(got.has_value(), c.host.has_value()) << c.address;
  if (!got) return;
  EXPECT_EQ(got->host, *c.host);
  EXPECT_EQ(got->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitHostPort,
    testing::Values(
        Split{"Ipv4", "127.0.0.1:80", "127.0.0.1", "80"},
        Split{"ServiceName", "localhost:http", "localhost", "http"},
        Split{"EmptyHost", ":8080", "", "8080"},
        Split{"EmptyPort", "host:", "host", ""},
        Split{"BracketedIpv6", "[::1]:443", "::1", "443"},
        Split{"Ipv6WithZone", "[fe80::1%lo]:22", "fe80::1%lo", "22"},
        Split{"EmptyBrackets", "[]:80", "", "80"},
        Split{"NoPort", "host", std::nullopt},
        Split{"Empty", "", std::nullopt},
        Split{"BareIpv6", "::1:80", std::nullopt},
        Split{"BracketsWithoutPort", "[::1]", std::nullopt},
        Split{"UnclosedBracket", "[::1:80", std::nullopt},
        Split{"UnopenedBracket", "::1]:80", std::nullopt},
        Split{"BracketInsideHost", "a[b]:80", std::nullopt},
        Split{"TextAfterBracket", "[::1]x:80", std::nullopt},
        Split{"BracketInPort", "[::1]:8]0", std::nullopt}),
    kCaseName);

}  // namespace
