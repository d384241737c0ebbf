// What is read of a request's head before and beside the HTTP library: the
// empty lines before the request line, its version, the Host field, the
// Transfer-Encoding that frames the body, and the status that refuses a head.
#include "admin/request_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include "case_name.h"

using namespace std::literals;

namespace {

// The count is of bytes, not lines: "\r\n\n\r\nGET" gives 2+1+2 = 5. A CR followed by anything but
// LF ends the run, and a space ends it at once.
TEST(LeadingEmptyLines, PassesOverCrlfAndBareLfButNotALoneCr) {
  EXPECT_EQ(leading_empty_lines(""), 0u);
  EXPECT_EQ(leading_empty_lines("GET / HTTP/1.1\r\n"), 0u);
  EXPECT_EQ(leading_empty_lines("\r\nGET"), 2u);
  EXPECT_EQ(leading_empty_lines("\r\n\n\r\nGET"), 5u);
  EXPECT_EQ(leading_empty_lines("\r\n\r"), 2u) << "the CR may begin the next CRLF";
  EXPECT_EQ(leading_empty_lines("\rGET"), 0u);
  EXPECT_EQ(leading_empty_lines(" \r\n"), 0u);
}

// The line is a request line without its CRLF, and version is the class version_of should give it.
struct VersionCase {
  const char* name;
  std::string_view line;
  HttpVersion version;
  friend std::ostream& operator<<(std::ostream& os, const VersionCase& c) { return os << c.line; }
};

class RequestLineVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(RequestLineVersion, IsRead) { EXPECT_EQ(version_of(GetParam().line), GetParam().version); }

// Only "HTTP/" followed by exactly one digit, a dot and one digit, after the last space and with
// nothing after it, is read. Then 1.0 and 1.1 are served, 1.2 to 1.9 are a later minor, and any
// other major, 0.9 included, counts as kOtherMajor. "HTTP/1.10" and a trailing space are
// malformed.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestLineVersion,
    testing::Values(VersionCase{"Http10", "GET / HTTP/1.0", HttpVersion::kServed},
                    VersionCase{"Http11", "GET /backend/list?a=b HTTP/1.1", HttpVersion::kServed},
                    VersionCase{"Http12", "GET / HTTP/1.2", HttpVersion::kLaterMinor},
                    VersionCase{"Http19", "POST /x HTTP/1.9", HttpVersion::kLaterMinor},
                    VersionCase{"Http20", "GET / HTTP/2.0", HttpVersion::kOtherMajor},
                    VersionCase{"Http30", "GET / HTTP/3.0", HttpVersion::kOtherMajor},
                    VersionCase{"Http09", "GET / HTTP/0.9", HttpVersion::kOtherMajor},
                    VersionCase{"TwoDigitMinor", "GET / HTTP/1.10", HttpVersion::kMalformed},
                    VersionCase{"LowerCase", "GET / http/1.1", HttpVersion::kMalformed},
                    VersionCase{"NoMinor", "GET / HTTP/1", HttpVersion::kMalformed},
                    VersionCase{"NoVersion", "GET /", HttpVersion::kMalformed},
                    VersionCase{"NoSpace", "HTTP/1.1", HttpVersion::kMalformed},
                    VersionCase{"TrailingSpace", "GET / HTTP/1.1 ", HttpVersion::kMalformed}),
    kCaseName);

// The values are the Transfer-Encoding field values one per field, as they arrive. The version
// uses Beast's 10 × major + minor form, so 11 is HTTP/1.1 and 10 is HTTP/1.0.
struct FramingCase {
  const char* name;
  std::vector<std::string_view> values;
  Framing framing;
  unsigned version = 11;
  friend std::ostream& operator<<(std::ostream& os, const FramingCase& c) { return os << c.name; }
};

class TransferCoding : public testing::TestWithParam<FramingCase> {};

TEST_P(TransferCoding, FramesOnlyAChunkedBody) {
  EXPECT_EQ(request_framing(GetParam().values, GetParam().version), GetParam().framing);
}

// Sound means no field, or a single "chunked" in any letter case, with empty list elements
// skipped. Chunked that is not last, repeated, or carrying a parameter gets 400, and so do an
// empty list, a non-token and any coding in HTTP/1.0. A well-formed coding before a final chunked
// gets 501, even across fields. That is why "chunked, gzip" gets 400 while "gzip, chunked" gets
// 501. "identity   chunked" is one element with spaces inside, so it is not a token.
INSTANTIATE_TEST_SUITE_P(
    Table, TransferCoding,
    testing::Values(FramingCase{"None", {}, Framing::kSound},
                    FramingCase{"Chunked", {"chunked"}, Framing::kSound},
                    FramingCase{"ChunkedInCapitals", {"Chunked"}, Framing::kSound},
                    FramingCase{"ChunkedAmidEmptyElements", {" , chunked ,"}, Framing::kSound},
                    FramingCase{"Gzip", {"gzip"}, Framing::kBadRequest},
                    FramingCase{"ChunkedThenGzip", {"chunked, gzip"}, Framing::kBadRequest},
                    FramingCase{"NotQuiteChunked", {"xchunked"}, Framing::kBadRequest},
                    FramingCase{"Identity", {"identity"}, Framing::kBadRequest},
                    FramingCase{"Empty", {""}, Framing::kBadRequest},
                    FramingCase{"OnlyCommas", {" , "}, Framing::kBadRequest},
                    FramingCase{"FoldedIntoOneValue", {"identity   chunked"}, Framing::kBadRequest},
                    FramingCase{"ChunkedWithParameter", {"chunked;x=1"}, Framing::kBadRequest},
                    FramingCase{"ChunkedTwice", {"chunked, chunked"}, Framing::kBadRequest},
                    FramingCase{"ChunkedTwiceInTwoFields", {"chunked", "chunked"}, Framing::kBadRequest},
                    FramingCase{"NotAToken", {"gz@ip, chunked"}, Framing::kBadRequest},
                    FramingCase{"GzipThenChunked", {"gzip, chunked"}, Framing::kNotImplemented},
                    FramingCase{"GzipThenChunkedInTwoFields", {"gzip", "chunked"}, Framing::kNotImplemented},
                    FramingCase{"CodingWithParameters", {"x-mine;a=1 ; b=2, chunked"}, Framing::kNotImplemented},
                    FramingCase{"Http10", {"chunked"}, Framing::kBadRequest, 10}),
    kCaseName);

struct HostCase {
  const char* name;
  std::string_view value;
  bool valid;
  friend std::ostream& operator<<(std::ostream& os, const HostCase& c) { return os << c.value; }
};

class HostField : public testing::TestWithParam<HostCase> {};

TEST_P(HostField, IsAHostAndPort) { EXPECT_EQ(valid_host(GetParam().value), GetParam().valid); }

// Per these cases, a host is an empty or percent-encoded name with sub-delims, or a bracketed IPv6
// or IPvFuture literal, optionally followed by ':' and digits (possibly none). The "sv" suffix
// keeps the bytes after the embedded NUL in Ipv6CutByANul, so the check sees the whole value and
// not just "[::".
INSTANTIATE_TEST_SUITE_P(
    Table, HostField,
    testing::Values(HostCase{"Empty", "", true},
                    HostCase{"Name", "melzo.example", true},
                    HostCase{"NameAndPort", "melzo.example:8082", true},
                    HostCase{"EmptyPort", "x:", true},
                    HostCase{"Ipv4", "127.0.0.1:8082", true},
                    HostCase{"Ipv6", "[::1]:8082", true},
                    HostCase{"Ipv6WithIpv4Tail", "[::ffff:127.0.0.1]", true},
                    HostCase{"IpFuture", "[v1.fe80::a+en1]", true},
                    HostCase{"PercentEncoded", "a%2Db", true},
                    HostCase{"SubDelims", "a!$&'()*+,;=b", true},
                    HostCase{"Space", "a b", false},
                    HostCase{"Slash", "a/b", false},
                    HostCase{"At", "user@host", false},
                    HostCase{"TwoColons", "a:1:2", false},
                    HostCase{"PortNotDigits", "a:http", false},
                    HostCase{"BadPercent", "a%zz", false},
                    HostCase{"CutPercent", "a%2", false},
                    HostCase{"NonAscii", "caf\xc3\xa9", false},
                    HostCase{"Control", "a\x01", false},
                    HostCase{"Ipv6Unbracketed", "::1", false},
                    HostCase{"Ipv6Unclosed", "[::1", false},
                    HostCase{"Ipv6NotAnAddress", "[::g]", false},
                    HostCase{"Ipv6WithZone", "[fe80::1%25eth0]", false},
                    HostCase{"Ipv6CutByANul", "[::\0" "2]:80"sv, false},
                    HostCase{"AfterBracketNotPort", "[::1]x", false},
                    HostCase{"EmptyBrackets", "[]", false}),
    kCaseName);

namespace http = boost::beast::http;

// refusal is the status a header should be refused with, and nullopt means the header passes.
struct RefusalCase {
  const char* name;
  unsigned version;
  std::vector<std::pair<http::field, std::string_view>> fields;
  std::optional<http::status> refusal;
  friend std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.name; }
};

class HeaderRefusal : public testing::TestWithParam<RefusalCase> {};

// insert adds a field even when its name is already present, so the two-Host and
// two-Transfer-Encoding cases build real duplicates.
TEST_P(HeaderRefusal, NeedsOneSoundHostAndSoundFraming) {
  http::request_header<> header;
  header.version(GetParam().version);
  for (const auto& [name, value] : GetParam().fields) header.insert(name, value);
  EXPECT_EQ(header_refusal(header), GetParam().refusal);
}

constexpr auto kHost = http::field::host;
constexpr auto kCoding = http::field::transfer_encoding;
constexpr auto kBadRequest = http::status::bad_request;

// HTTP/1.1 needs exactly one Host, which may be empty. HTTP/1.0 may omit Host but is still refused
// for two. Host is judged before framing: HostBeforeFraming gets 400 from its bad Host rather than
// 501 from its gzip. ChunkedInHttp10 has no Host, so its 400 comes from framing.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderRefusal,
    testing::Values(RefusalCase{"Host", 11, {{kHost, "x"}}, std::nullopt},
                    RefusalCase{"EmptyHost", 11, {{kHost, ""}}, std::nullopt},
                    RefusalCase{"NoHost", 11, {}, kBadRequest},
                    RefusalCase{"NoHostInHttp10", 10, {}, std::nullopt},
                    RefusalCase{"TwoHosts", 11, {{kHost, "x"}, {kHost, "x"}}, kBadRequest},
                    RefusalCase{"TwoHostsInHttp10", 10, {{kHost, "x"}, {kHost, "y"}}, kBadRequest},
                    RefusalCase{"NotAHost", 11, {{kHost, "a b"}}, kBadRequest},
                    RefusalCase{"Chunked", 11, {{kHost, "x"}, {kCoding, "chunked"}}, std::nullopt},
                    RefusalCase{"ChunkedThenGzip", 11, {{kHost, "x"}, {kCoding, "chunked, gzip"}},
                                kBadRequest},
                    RefusalCase{"GzipThenChunked", 11, {{kHost, "x"}, {kCoding, "gzip"}, {kCoding, "chunked"}},
                                http::status::not_implemented},
                    RefusalCase{"ChunkedInHttp10", 10, {{kCoding, "chunked"}}, kBadRequest},
                    RefusalCase{"HostBeforeFraming", 11, {{kHost, "a b"}, {kCoding, "gzip, chunked"}},
                                kBadRequest}),
    kCaseName);

// refusal is the status to answer a read error with, and nullopt means there is no request to
// answer.
struct ReadErrorCase {
  const char* name;
  boost::beast::error_code error;
  std::optional<http::status> refusal;
  friend std::ostream& operator<<(std::ostream& os, const ReadErrorCase& c) { return os << c.name; }
};

class ReadRefusal : public testing::TestWithParam<ReadErrorCase> {};

TEST_P(ReadRefusal, AnswersTheRequestsFaultsOnly) {
  EXPECT_EQ(read_refusal(GetParam().error), GetParam().refusal);
}

// Faults in what the peer sent map to 505, 431 or 400. The peer ending the stream, whether between
// or within requests, a reset and an aborted read give no status.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadRefusal,
    testing::Values(
        ReadErrorCase{"VersionNotServed", kVersionNotSupported, http::status::http_version_not_supported},
        ReadErrorCase{"HeaderTooLarge", http::error::header_limit,
                      http::status::request_header_fields_too_large},
        ReadErrorCase{"NotHttp", http::error::bad_method, kBadRequest},
        ReadErrorCase{"BadVersion", http::error::bad_version, kBadRequest},
        ReadErrorCase{"BufferFull", http::error::buffer_overflow, kBadRequest},
        ReadErrorCase{"PeerEndedBeforeARequest", http::error::end_of_stream, std::nullopt},
        ReadErrorCase{"PeerEndedWithinARequest", http::error::partial_message, std::nullopt},
        ReadErrorCase{"Reset", boost::asio::error::connection_reset, std::nullopt},
        ReadErrorCase{"ClosedUnderIt", boost::asio::error::operation_aborted, std::nullopt}),
    kCaseName);

}  // namespace
