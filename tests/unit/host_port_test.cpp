#include "server/host_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Split {
  std::string address;
  std::optional<std::string> host;  // nothing: the address does not split
  std::string port{};
};

class SplitHostPortTest : public testing::TestWithParam<Split> {};

TEST_P(SplitHostPortTest, Splits) {
  const Split& c = GetParam();
  std::optional<HostPort> got = split_host_port(c.address);
  ASSERT_EQ(got.has_value(), c.host.has_value()) << c.address;
  if (!got) return;
  EXPECT_EQ(got->host, *c.host);
  EXPECT_EQ(got->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitHostPortTest,
    testing::Values(
        Split{"127.0.0.1:80", "127.0.0.1", "80"},
        Split{"localhost:http", "localhost", "http"},
        Split{":8080", "", "8080"},
        Split{"host:", "host", ""},
        Split{"[::1]:443", "::1", "443"},
        Split{"[fe80::1%lo]:22", "fe80::1%lo", "22"},
        Split{"[]:80", "", "80"},
        Split{"host", std::nullopt},
        Split{"", std::nullopt},
        Split{"::1:80", std::nullopt},
        Split{"[::1]", std::nullopt},
        Split{"[::1:80", std::nullopt},
        Split{"::1]:80", std::nullopt},
        Split{"a[b]:80", std::nullopt},
        Split{"[::1]x:80", std::nullopt},
        Split{"[::1]:8]0", std::nullopt}));

}  // namespace
