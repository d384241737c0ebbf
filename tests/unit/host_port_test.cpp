/*
 * Table tests for split_host_port, which splits an address into host and port at its port colon,
 * and for port_fits, which says whether a port string is accepted.
 */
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
  // Defaults to empty, so rows that do not split need give no port.
  std::string port{};
};

class SplitHostPort : public testing::TestWithParam<Split> {};

TEST_P(SplitHostPort, Splits) {
  const Split& c = GetParam();
  std::optional<HostPort> got = split_host_port(c.address);
  // Whether the address splits is checked first; a refused address has no parts to compare.
  ASSERT_EQ(got.has_value(), c.host.has_value()) << c.address;
  if (!got) return;
  EXPECT_EQ(got->host, *c.host);
  EXPECT_EQ(got->port, c.port);
}

// A colon is required, and an empty host or port is kept as it is. IPv6 splits only inside
// brackets that enclose the whole host and are followed at once by the colon. A numeric port above
// 65535 or a negative one is refused, with or without brackets.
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
        Split{"BracketInPort", "[::1]:8]0", std::nullopt},
        Split{"HighestPort", "127.0.0.1:65535", "127.0.0.1", "65535"},
        Split{"PortPastSixteenBits", "127.0.0.1:70000", std::nullopt},
        Split{"NamePortPastSixteenBits", "localhost:65536", std::nullopt},
        Split{"Ipv6PortPastSixteenBits", "[::1]:65536", std::nullopt},
        Split{"NegativePort", "host:-1", std::nullopt}),
    kCaseName);

struct Port {
  const char* name;
  std::string port;
  bool fits;
};

class PortFits : public testing::TestWithParam<Port> {};

// In the table, a string read as a number must fall in 0 to 65535 and carry no sign or leading
// blank. Names, the empty string, "80a", and a lone "-" or " " all pass.
TEST_P(PortFits, AsTheResolverWouldReadIt) {
  // The port is quoted in the failure message so that blank ones can be seen.
  EXPECT_EQ(port_fits(GetParam().port), GetParam().fits) << '"' << GetParam().port << '"';
}

// The resolver reads these as numbers and keeps their low 16 bits, or takes
// them as service names to look up.
INSTANTIATE_TEST_SUITE_P(
    Table, PortFits,
    testing::Values(
        Port{"Zero", "0", true},
        Port{"Highest", "65535", true},
        Port{"LeadingZeros", "000080", true},
        Port{"Nothing", "", true},
        Port{"ServiceName", "http", true},
        Port{"DigitsThenLetters", "80a", true},
        Port{"SignAlone", "-", true},
        Port{"Blank", " ", true},
        Port{"OnePastHighest", "65536", false},
        Port{"WrapsToAnother", "70000", false},
        Port{"PastSixtyFourBits", "99999999999999999999999", false},
        Port{"Negative", "-1", false},
        Port{"Plus", "+80", false},
        Port{"LeadingBlank", " 80", false},
        Port{"LeadingTab", "\t80", false}),
    kCaseName);

}  // namespace
