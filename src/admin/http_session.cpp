#include "admin/http_session.h"

#include <sstream>
#include <string>
#include <string_view>

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "admin/graceful_close.h"
#include "admin/request_reader.h"
#include "common/task_count.h"
#include "net/use_tuple.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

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

// The reply's bytes are made here, in the session, rather than inside a
// write's completion handler, so that nothing Beast throws can leave it.
std::string serialized(const Response& response, bool head_only) {
  std::ostringstream out;
  if (head_only) {
    out << response.base();
  } else {
    out << response;
  }
  return std::move(out).str();
}

asio::awaitable<beast::error_code> write_text(tcp::socket& socket, std::string_view text) {
  auto [ec, written] = co_await asio::async_write(socket, asio::buffer(text), kUseTuple);
  co_return ec;
}

asio::awaitable<beast::error_code> write_reply(tcp::socket& socket, const Response& response,
                                              bool head_only) {
  co_return co_await write_text(socket, serialized(response, head_only));
}

// Reads one request whole; an error means the connection is done with.
asio::awaitable<beast::error_code> read_request(tcp::socket& socket, RequestReader& reader,
                                               RequestParser& parser) {
  if (beast::error_code ec = co_await reader.read_header(parser)) co_return ec;
  if (!parser.is_done() && expects_continue(parser.get())) {
    if (beast::error_code ec = co_await write_text(socket, kContinue)) co_return ec;
  }
  co_return co_await reader.read_rest(parser);
}

}  // namespace

asio::awaitable<void> serve_http_session(tcp::socket socket, const Routes& routes,
                                         AdminRequestCounts& requests) {
  TaskCount task;
  RequestReader reader(socket);
  for (;;) {
    RequestParser parser;
    if (beast::error_code ec = co_await read_request(socket, reader, parser)) {
      if (!is_malformed(ec)) co_return;
      Response refusal = malformed_request_reply(ec);
      requests.count(kOtherPath, refusal.result_int());
      if (!co_await write_reply(socket, refusal, false)) co_await close_gracefully(socket);
      co_return;
    }
    const Request& request = parser.get();
    Response response = respond(request, routes);
    requests.count(counted_path(request, routes), response.result_int());
    if (co_await write_reply(socket, response, request.method() == http::verb::head)) co_return;
    if (!response.keep_alive()) {
      co_await close_gracefully(socket);
      co_return;
    }
  }
}
