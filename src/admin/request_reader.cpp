#include "admin/request_reader.h"

#include <algorithm>
#include <stdexcept>

#include <boost/beast/http/error.hpp>

#include "net/use_tuple.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Headers as large as operators' tools may send; the parser's own default
// (8 KiB) is tighter than HTTP clients expect of a server.
constexpr uint32_t kMaxHeaderBytes = 1024 * 1024;
constexpr size_t kReadSize = 64 * 1024;
// Room for the header, or for one chunk-size line or trailer section, which
// the parser takes only whole: a peer that sends more without ending one is
// refused instead of growing the buffer without end.
constexpr size_t kMaxBuffered = kMaxHeaderBytes + kReadSize;

bool reached(const RequestParser& parser, bool header_only) {
  return header_only ? parser.is_header_done() : parser.is_done();
}

// The peer ended its stream: before a request began that is a close, within
// one the request is cut off.
beast::error_code ended(const RequestParser& parser) {
  return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
}

}  // namespace

RequestReader::RequestReader(tcp::socket& socket) : socket_(socket), buffer_(kMaxBuffered) {
  // Growing step by step would hold two large copies at once; the pages of
  // one reservation become resident only as bytes arrive.
  buffer_.reserve(kMaxBuffered);
}

asio::awaitable<beast::error_code> RequestReader::read_header(RequestParser& parser) {
  parser.header_limit(kMaxHeaderBytes);
  // The body keeps its own bounded prefix, so any length may be read through.
  parser.body_limit(boost::none);
  co_return co_await read_until(parser, true);
}

asio::awaitable<beast::error_code> RequestReader::read_rest(RequestParser& parser) {
  co_return co_await read_until(parser, false);
}

asio::awaitable<beast::error_code> RequestReader::read_until(RequestParser& parser,
                                                             bool header_only) {
  // Header first, then as much of the body as each put can take.
  parser.eager(!header_only);
  for (;;) {
    if (reached(parser, header_only)) co_return beast::error_code{};
    if (buffer_.size() > 0) {
      size_t before = buffer_.size();
      beast::error_code ec = put(parser);
      if (!ec && buffer_.size() < before) continue;
      if (ec && ec != http::error::need_more) co_return ec;
    }
    if (buffer_.size() == kMaxBuffered) co_return http::error::buffer_overflow;
    size_t room = std::min(kReadSize, kMaxBuffered - buffer_.size());
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(room), kUseTuple);
    if (ec == asio::error::eof) co_return ended(parser);
    if (ec) co_return ec;
    buffer_.commit(n);
  }
}

beast::error_code RequestReader::put(RequestParser& parser) {
  beast::error_code ec;
  try {
    buffer_.consume(parser.put(buffer_.data(), ec));
  } catch (const std::length_error&) {
    // Beast keeps the sizes of a field's name and value in 16 bits and
    // throws for a longer one, however far below the header limit it is.
    ec = http::error::header_limit;
  }
  return ec;
}
