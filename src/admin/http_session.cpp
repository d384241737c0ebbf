#include "admin/http_session.h"

#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/write.hpp>

#include "admin/graceful_close.h"
#include "admin/request_head.h"
#include "admin/request_reader.h"
#include "admin/token_pacing.h"
#include "common/task_count.h"
#include "net/use_tuple.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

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

template <class Buffers>
asio::awaitable<beast::error_code> write_all(tcp::socket& socket, Buffers buffers) {
  auto [ec, written] = co_await asio::async_write(socket, buffers, kUseTuple);
  co_return ec;
}

asio::awaitable<beast::error_code> write_reply(tcp::socket& socket, const Response& response,
                                              bool head_only) {
  const std::string bytes = serialized(response, head_only);
  co_return co_await write_all(socket, asio::buffer(bytes));
}

// Each piece is made only once the last one is written, so that other
// connections are served between pieces and only one is held at a time.
// No co_await stands inside a conditional expression: g++ 12 awaits
// `c ? co_await x : y` even when `c` is false.
asio::awaitable<beast::error_code> write_pieces(tcp::socket& socket, const BodyPieces& pieces,
                                               bool chunked) {
  for (std::string piece = pieces(); !piece.empty(); piece = pieces()) {
    beast::error_code ec;
    if (chunked) {
      ec = co_await write_all(socket, http::make_chunk(asio::buffer(piece)));
    } else {
      ec = co_await write_all(socket, asio::buffer(piece));
    }
    if (ec) co_return ec;
  }
  if (!chunked) co_return beast::error_code{};
  co_return co_await write_all(socket, http::make_chunk_last());
}

asio::awaitable<beast::error_code> write_answer(tcp::socket& socket, const Answer& answer,
                                               bool head_only) {
  const bool in_pieces = answer.pieces != nullptr;
  if (!in_pieces || head_only) co_return co_await write_reply(socket, answer.response, head_only);
  if (beast::error_code ec = co_await write_reply(socket, answer.response, true)) co_return ec;
  co_return co_await write_pieces(socket, answer.pieces, answer.response.chunked());
}

// Reads one request whole, unless its header is refused; an error means the
// connection is done with.
asio::awaitable<beast::error_code> read_request(tcp::socket& socket, RequestReader& reader,
                                               RequestParser& parser,
                                               std::optional<http::status>& refused) {
  if (beast::error_code ec = co_await reader.read_header(parser)) co_return ec;
  refused = header_refusal(parser.get());
  if (refused) co_return beast::error_code{};
  if (!parser.is_done() && expects_continue(parser.get())) {
    if (beast::error_code ec = co_await write_all(socket, asio::buffer(kContinue))) co_return ec;
  }
  co_return co_await reader.read_rest(parser);
}

// Counts and writes a refusal, after which the connection ends.
asio::awaitable<void> refuse(tcp::socket& socket, http::status status, std::string_view path,
                             AdminRequestCounts& requests) {
  const Response reply = refusal(status);
  requests.count(path, reply.result_int());
  const beast::error_code ec = co_await write_reply(socket, reply, false);
  if (!ec) co_await close_gracefully(socket);
}

}  // namespace

asio::awaitable<void> serve_http_session(tcp::socket& socket, const Routes& routes,
                                         AdminGate& gate, AdminRequestCounts& requests,
                                         TokenGuesses& guesses,
                                         std::function<void()> answered) {
  TaskCount task;
  const std::string source = peer_source(socket);
  RequestReader reader(socket);
  for (;;) {
    RequestParser parser;
    std::optional<http::status> refused;
    if (beast::error_code ec = co_await read_request(socket, reader, parser, refused)) {
      if (std::optional<http::status> status = read_refusal(ec))
        co_await refuse(socket, *status, kOtherPath, requests);
      co_return;
    }
    if (!co_await gate.pass()) co_return;
    const Request& request = parser.get();
    if (refused) {
      co_await refuse(socket, *refused, counted_path(request, routes), requests);
      co_return;
    }
    const Answer answer = respond(request, routes);
    requests.count(counted_path(request, routes), answer.response.result_int());
    co_await pace_token_check(socket, answer.token, source, guesses, requests);
    if (co_await write_answer(socket, answer, request.method() == http::verb::head)) co_return;
    answered();
    if (!answer.response.keep_alive()) {
      co_await close_gracefully(socket);
      co_return;
    }
  }
}
