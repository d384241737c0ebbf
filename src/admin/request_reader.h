#pragma once
// Reads requests off one administration connection into Beast's parser. The
// parser runs here, in the session's coroutine, never inside an I/O
// completion handler, so that whatever it throws stays with this connection
// instead of leaving the event loop that also carries relays.
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "admin/request_body.h"

using RequestParser = boost::beast::http::request_parser<RequestBody>;

class RequestReader {
 public:
  explicit RequestReader(boost::asio::ip::tcp::socket& socket);

  // Read until `parser` holds the request's header, or all of the request.
  // Bytes read beyond it are kept for the next request. Empty lines before
  // a request line are passed over, an HTTP/1.x version later than 1.1 is
  // read as HTTP/1.1, and any other major version than 1 is refused with
  // kVersionNotSupported.
  boost::asio::awaitable<boost::beast::error_code> read_header(RequestParser& parser);
  boost::asio::awaitable<boost::beast::error_code> read_rest(RequestParser& parser);

 private:
  boost::asio::awaitable<boost::beast::error_code> read_request_line(const RequestParser& parser);
  boost::asio::awaitable<boost::beast::error_code> read_more(const RequestParser& parser);
  boost::asio::awaitable<boost::beast::error_code> read_until(RequestParser& parser,
                                                              bool header_only);
  // Hands the buffered bytes to the parser; the error is need_more when it
  // took what it could and waits for more.
  boost::beast::error_code put(RequestParser& parser);
  std::string_view buffered() const;
  // Makes the request line's HTTP/1.x, its minor digit at `minor_digit` in
  // the buffer, read as HTTP/1.1.
  void read_as_http11(size_t minor_digit);

  boost::asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer buffer_;
};
