/*
 * Checks how resolver failures become error codes. lookup_error turns a getaddrinfo status and its
 * errno into a boost error code. is_resource_exhaustion must be true only for shortages on this
 * host (descriptors, memory, buffers), not for unknown names or refused servers. look_up is then
 * run for real: once against localhost, and once with the descriptor table filled so the lookup
 * has to fail for a local reason.
 */
#include "net/name_lookup.h"
#include "net/resource_exhaustion.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "case_name.h"

namespace {

// One row of the table. status is an EAI_* code, error_number is the errno beside it (0 where none
// is set), and local says whether the pair must count as resource exhaustion.
struct Failure {
  const char* name;
  int status;
  int error_number;
  bool local;
};

class LookupError : public testing::TestWithParam<Failure> {};

TEST_P(LookupError, IsLocalOnlyForShortagesOfThisHost) {
  const Failure& c = GetParam();
  const boost::system::error_code ec = lookup_error(c.status, c.error_number);
  EXPECT_TRUE(ec.failed());
  EXPECT_EQ(is_resource_exhaustion(ec), c.local) << ec.message();
}

// The same status can fall on either side. EAI_NONAME with errno 0 is an answer about the name,
// but with EMFILE it counts as local. EAI_SYSTEM with errno 0 is not local.
INSTANTIATE_TEST_SUITE_P(
    Table, LookupError,
    testing::Values(
        Failure{"NameUnknown", EAI_NONAME, 0, false},
        // What glibc's first lookup in a process gives for a name in
        // /etc/hosts when no descriptor is left to open the file with.
        Failure{"NameUnknownWithoutDescriptors", EAI_NONAME, EMFILE, true},
        Failure{"TryAgainWithoutSystemDescriptors", EAI_AGAIN, ENFILE, true},
        Failure{"TryAgainRefused", EAI_AGAIN, ECONNREFUSED, false},
        Failure{"ServerFailed", EAI_FAIL, 0, false},
        Failure{"ServiceUnknown", EAI_SERVICE, 0, false},
        Failure{"OutOfMemory", EAI_MEMORY, 0, true},
        Failure{"SystemDescriptors", EAI_SYSTEM, EMFILE, true},
        Failure{"SystemTableFull", EAI_SYSTEM, ENFILE, true},
        Failure{"SystemMemory", EAI_SYSTEM, ENOMEM, true},
        Failure{"SystemBuffers", EAI_SYSTEM, ENOBUFS, true},
        Failure{"SystemRefused", EAI_SYSTEM, ECONNREFUSED, false},
        Failure{"SystemWithoutErrno", EAI_SYSTEM, 0, false}),
    kCaseName);

// Statuses other than EAI_SYSTEM keep gai_strerror's text, while EAI_SYSTEM becomes the plain
// errno in system_category, so it compares equal to that code.
TEST(LookupError, KeepsTheResolversText) {
  EXPECT_EQ(lookup_error(EAI_NONAME, 0).message(), gai_strerror(EAI_NONAME));
  EXPECT_EQ(lookup_error(EAI_SYSTEM, ECONNREFUSED),
            boost::system::error_code(ECONNREFUSED, boost::system::system_category()));
}

// Renders each IPv4 result as "address:port" and skips every other family, so the checks hold
// whether or not IPv6 entries also come back.
std::vector<std::string> ipv4_addresses(const Resolution& found) {
  std::vector<std::string> addresses;
  for (const SocketAddress& address : found.addresses) {
    if (address.data()->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(address.data());
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    // sin_port is in network byte order, so ntohs turns it back into 8080 for the service "8080".
    addresses.push_back(std::string(text) + ":" + std::to_string(ntohs(in->sin_port)));
  }
  return addresses;
}

TEST(LookUp, FindsLocalhostAndTheLoopbackForNoHost) {
  const Resolution localhost = look_up("localhost", "8080");
  ASSERT_FALSE(localhost.error.failed()) << localhost.error.message();
  EXPECT_EQ(ipv4_addresses(localhost), std::vector<std::string>{"127.0.0.1:8080"});
  // An empty host resolves to the loopback, just as "localhost" does.
  const Resolution no_host = look_up("", "8080");
  ASSERT_FALSE(no_host.error.failed()) << no_host.error.message();
  EXPECT_EQ(ipv4_addresses(no_host), std::vector<std::string>{"127.0.0.1:8080"});
}

TEST(LookUp, WithoutDescriptorsFailsForALocalReason) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered, so the saved limits can be restored afterwards without
  // privilege.
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  // Opens /dev/null until open fails, leaving no free descriptor for the resolver.
  for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
  const Resolution found = look_up("localhost", "8080");
  // Descriptors are released and the limit restored before the expectations run, so a failing
  // check does not leave the process starved.
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(is_resource_exhaustion(found.error)) << found.error.message();
  EXPECT_TRUE(found.addresses.empty());
}

}  // namespace
