#include "admin/request_reader.h"

#include <algorithm>
#include <stdexcept>

#include <boost/beast/http/error.hpp>

#include "admin/request_head.h"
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
// one (bytes of it read, perhaps not yet parsed) the request is cut off.
beast::error_code ended(const RequestParser& parser, size_t unparsed) {
  return parser.got_some() || unparsed > 0 ? http::error::partial_message
                                           : http::error::end_of_stream;
}

}  // namespace

RequestReader::RequestReader(tcp::socket& socket) : socket_(socket), buffer_(kMaxBuffered) {
  // Growing step by step would hold two large copies at once; the pages of
  // one reservation become resident only as bytes arrive.
  buffer_.reserve(kMaxBuffered);
}

asio::awaitable<beast::error_code> RequestReader::read_header(RequestParser& parser) {
  if (beast::error_code ec = co_await read_request_line(parser)) co_return ec;
  parser.header_limit(kMaxHeaderBytes);
  // The body keeps its own bounded prefix, so any length may be read through.
  parser.body_limit(boost::none);
  co_return co_await read_until(parser, true);
}

asio::awaitable<beast::error_code> RequestReader::read_rest(RequestParser& parser) {
  co_return co_await read_until(parser, false);
}

// The HTTP library knows only HTTP/1.0 and HTTP/1.1, so the line is read
// whole and its version looked at first.
asio::awaitable<beast::error_code> RequestReader::read_request_line(const RequestParser& parser) {
  for (;;) {
    buffer_.consume(leading_empty_lines(buffered()));
    const std::string_view bytes = buffered();
    if (const size_t end = bytes.find('\n'); end != std::string_view::npos) {
      std::string_view line = bytes.substr(0, end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      switch (version_of(line)) {
        case HttpVersion::kOtherMajor:
          co_return kVersionNotSupported;
        case HttpVersion::kLaterMinor:
          read_as_http11(line.size() - 1);
          break;
        case HttpVersion::kServed:
        case HttpVersion::kMalformed:  // the parser says what is wrong
          break;
      }
      co_return beast::error_code{};
    }
    if (buffer_.size() >= kMaxHeaderBytes) co_return http::error::header_limit;
    if (beast::error_code ec = co_await read_more(parser)) co_return ec;
  }
}

std::string_view RequestReader::buffered() const {
  return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
}

// The parser needs the whole head in one buffer and has no way to take
// another version, so the one digit is changed where it was received.
void RequestReader::read_as_http11(size_t minor_digit) {
  static_cast<char*>(buffer_.data().data())[minor_digit] = '1';
}

asio::awaitable<beast::error_code> RequestReader::read_more(const RequestParser& parser) {
  size_t room = std::min(kReadSize, kMaxBuffered - buffer_.size());
  auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(room), kUseTuple);
  if (ec == asio::error::eof) co_return ended(parser, buffer_.size());
  if (ec) co_return ec;
  buffer_.commit(n);
  co_return beast::error_code{};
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
    if (beast::error_code ec = co_await read_more(parser)) co_return ec;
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
