/*
 * Table-tests the JSON access line for relayed, failed-over, refused and oddly named connections,
 * and checks how client addresses are normalized.
 */
#include "proxy/session/access_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "socket_addresses.h"

namespace {

using namespace std::chrono;

// 2026-12-17T18:04:05.123Z
const system_clock::time_point kStart = system_clock::time_point(milliseconds(1797530645123));

// One case: its test name, the entry to format, and the exact JSON expected, without the trailing
// newline.
struct Line {
  const char* name;
  AccessEntry entry;
  std::string json;
};

const ClientAddress kClient{"10.0.0.7", 40000};
// A host holding a quote character, to check escaping in the client field.
const ClientAddress kOddClient{"fe80::1%\"x", 1};
const std::vector<std::string> kOne = {"10.0.0.1:80"};
// The first address stands for one that failed before the second one took the connection.
const std::vector<std::string> kFailover = {"down.example:80", "10.0.0.1:80"};
const std::vector<std::string> kNone = {};

class AccessLine : public testing::TestWithParam<Line> {};

TEST_P(AccessLine, Formats) {
  // Starting from a non-empty string checks that the line is appended rather than written over,
  // and that it ends in a newline.
  std::string out = "x";
  append_access_line(out, GetParam().entry);
  EXPECT_EQ(out, "x" + GetParam().json + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, AccessLine,
    testing::Values(
        Line{"CleanEnd",
             {kStart, microseconds(12345), &kClient, "10.0.0.1:80", kOne, 5, 70000, "client_ended", ""},
             R"({"start":"2026-12-17T18:04:05.123Z","duration_ms":12.345,"client":"10.0.0.7","client_port":40000,)"
             R"("backend":"10.0.0.1:80","tried":["10.0.0.1:80"],"bytes_from_client":5,"bytes_to_client":70000,)"
             R"("end":"client_ended"})"},
        Line{"Failover",
             {kStart, microseconds(7), &kClient, "10.0.0.1:80", kFailover, 0, 0, "backend_reset", ""},
             R"({"start":"2026-12-17T18:04:05.123Z","duration_ms":0.007,"client":"10.0.0.7","client_port":40000,)"
             R"("backend":"10.0.0.1:80","tried":["down.example:80","10.0.0.1:80"],"bytes_from_client":0,)"
             R"("bytes_to_client":0,"end":"backend_reset"})"},
        Line{"Refused",
             {kStart, microseconds(2000000), &kClient, "", kNone, 0, 0, "refused", "no_backend_online"},
             R"({"start":"2026-12-17T18:04:05.123Z","duration_ms":2000.000,"client":"10.0.0.7","client_port":40000,)"
             R"("backend":null,"tried":[],"bytes_from_client":0,"bytes_to_client":0,"end":"refused",)"
             R"("refusal":"no_backend_online"})"},
        Line{"NamesEscaped",
             {kStart, microseconds(0), &kOddClient, "a\"b\n:1", kNone, 0, 0, "idle", ""},
             R"({"start":"2026-12-17T18:04:05.123Z","duration_ms":0.000,"client":"fe80::1%\"x","client_port":1,)"
             R"("backend":"a\"b\n:1","tried":[],"bytes_from_client":0,"bytes_to_client":0,"end":"idle"})"}),
    kCaseName);

TEST(ClientAddressOf, TellsMappedClientsAsIpv4) {
  // An IPv4-mapped IPv6 client is reported as plain IPv4, with its port kept.
  const ClientAddress mapped = client_address_of(v6("::ffff:127.0.0.1", 5000));
  EXPECT_EQ(mapped.host, "127.0.0.1");
  EXPECT_EQ(mapped.port, 5000);
  EXPECT_EQ(client_address_of(v6("2001:db8::1", 1)).host, "2001:db8::1");
  EXPECT_EQ(client_address_of(v4("10.1.2.3", 80)).host, "10.1.2.3");
  // A client with no IP address, such as a Unix socket, gets an empty host.
  EXPECT_EQ(client_address_of(unix_socket()).host, "");
}

}  // namespace
