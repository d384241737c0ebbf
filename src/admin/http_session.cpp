#include "admin/http_session.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "common/task_count.h"
#include "net/use_tuple.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Headers as large as operators' tools may send; the parser's own default
// (8 KiB) is tighter than HTTP clients expect of a server.
constexpr uint32_t kMaxHeaderBytes = 1024 * 1024;

// Parse errors, as opposed to the peer closing or resetting the connection,
// which leave nobody to answer.
bool is_malformed(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// curl and other clients hold a large body back until the server agrees to
// take it.
bool expects_continue(const Request& request) {
  return request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue");
}

asio::awaitable<beast::error_code> write_reply(tcp::socket& socket, Response& response,
                                              bool head_only) {
  http::response_serializer<http::string_body> serializer{response};
  auto [ec, written] = head_only ? co_await http::async_write_header(socket, serializer, kUseTuple)
                                 : co_await http::async_write(socket, serializer, kUseTuple);
  co_return ec;
}

// Reads one request whole; an error means the connection is done with.
asio::awaitable<beast::error_code> read_request(tcp::socket& socket, beast::flat_buffer& buffer,
                                               http::request_parser<RequestBody>& parser) {
  parser.header_limit(kMaxHeaderBytes);
  // The body keeps its own bounded prefix, so any length may be read through.
  parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kUseTuple);
  if (ec) co_return ec;
  if (!parser.is_done() && expects_continue(parser.get())) {
    http::response<http::empty_body> go_on{http::status::continue_, 11};
    std::tie(ec, n) = co_await http::async_write(socket, go_on, kUseTuple);
    if (ec) co_return ec;
  }
  std::tie(ec, n) = co_await http::async_read(socket, buffer, parser, kUseTuple);
  co_return ec;
}

}  // namespace

asio::awaitable<void> serve_http_session(tcp::socket socket, const Routes& routes) {
  TaskCount task;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<RequestBody> parser;
    if (beast::error_code ec = co_await read_request(socket, buffer, parser)) {
      if (is_malformed(ec)) {
        Response refusal = malformed_request_reply(ec);
        co_await write_reply(socket, refusal, false);
      }
      break;
    }
    const Request& request = parser.get();
    Response response = respond(request, routes);
    if (co_await write_reply(socket, response, request.method() == http::verb::head)) break;
    if (!response.keep_alive()) break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}
