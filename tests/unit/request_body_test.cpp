/*
 * Checks a request body type that keeps at most 8 bytes when Beast's request_parser reads a whole
 * request. kept_body parses one request and returns what the body kept, and the parameterized
 * table pairs each request with the text it should keep. Per the table, the body keeps the first
 * bytes of a URL-encoded form sent with POST, PUT or PATCH, whether it is sized or chunked. It
 * keeps nothing for another media type, for no Content-Type at all, or for GET.
 */
#include "admin/request_body.h"

#include <gtest/gtest.h>

#include <ostream>

#include <boost/beast/http/parser.hpp>

#include "case_name.h"

namespace {

// What a body that keeps 8 bytes holds once `request` is parsed whole.
std::string kept_body(std::string_view request) {
  boost::beast::http::request_parser<CappedBody<8>> parser;
  // Without eager mode, put would stop once the header is complete, is_done would stay false and
  // the body would stay unread.
  parser.eager(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(request.data(), request.size()), ec);
  // The parse must end without error even when the body runs past the 8 kept bytes, so a long form
  // is cut short rather than refused.
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_done());
  return parser.get().body();
}

struct KeptCase {
  const char* name;
  std::string_view request;
  std::string_view kept;
  // Printing the raw request lets a failing case show its exact bytes.
  friend std::ostream& operator<<(std::ostream& os, const KeptCase& c) { return os << c.request; }
};

class CappedBodyKeeps : public testing::TestWithParam<KeptCase> {};

TEST_P(CappedBodyKeeps, AFormsFirstBytesOnly) {
  EXPECT_EQ(kept_body(GetParam().request), GetParam().kept);
}

// In FirstBytesOfALongerForm, Content-Length is 12 but only "token=t&", the first 8 bytes, is
// kept. In ChunkedForm, chunks of 3 and 2 bytes join into "a=1&b".
INSTANTIATE_TEST_SUITE_P(
    Table, CappedBodyKeeps,
    testing::Values(
        KeptCase{"Form", "POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                         "Content-Length: 5\r\n\r\na=1&b", "a=1&b"},
        KeptCase{"FirstBytesOfALongerForm",
                 "PUT / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                 "Content-Length: 12\r\n\r\ntoken=t&pad=", "token=t&"},
        KeptCase{"ChunkedForm", "PATCH / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n2\r\n&b\r\n0\r\n\r\n", "a=1&b"},
        KeptCase{"OtherMediaType", "POST / HTTP/1.1\r\nContent-Type: text/plain\r\n"
                                   "Content-Length: 5\r\n\r\na=1&b", ""},
        KeptCase{"NoContentType", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\na=1&b", ""},
        KeptCase{"MethodWithoutFormBody", "GET / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                          "Content-Length: 5\r\n\r\na=1&b", ""}),
    kCaseName);

}  // namespace
