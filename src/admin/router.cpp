#include "admin/router.h"

#include <ctime>
#include <optional>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "admin/gzip_pieces.h"
#include "admin/http_date.h"
#include "admin/request_target.h"

namespace http = boost::beast::http;

namespace {

// Beast keeps the size of a field's value in 16 bits, two bytes of which it
// needs for itself.
constexpr size_t kMaxFieldValue = 65533;

// No reply is ever to be read as another type than it says.
void forbid_sniffing(Response& response) { response.set("X-Content-Type-Options", "nosniff"); }

// "431 Request Header Fields Too Large": the body of the server's own
// refusals.
std::string status_text(http::status status) {
  return std::to_string(static_cast<unsigned>(status)) + " " +
         std::string(http::obsolete_reason(status));
}

Response reply(const Request& request, http::status status, std::string body,
               std::string_view content_type, bool in_pieces = false) {
  Response response{status, request.version()};
  response.set(http::field::date, http_date(std::time(nullptr)));
  if (!content_type.empty()) response.set(http::field::content_type, content_type);
  forbid_sniffing(response);
  response.keep_alive(request.keep_alive());
  if (!in_pieces) {
    response.body() = std::move(body);
    response.prepare_payload();
  } else if (request.version() >= 11) {
    response.chunked(true);
  } else {
    response.keep_alive(false);  // HTTP/1.0 knows no chunks: the close ends the body
  }
  return response;
}

// A Location too long for a header field cannot be sent, so the client
// learns why instead of meeting a closed connection.
Response redirect(const Request& request, const std::string& location) {
  if (location.size() > kMaxFieldValue) {
    http::status status = http::status::uri_too_long;
    return reply(request, status, status_text(status), kTextType);
  }
  Response response = reply(request, http::status::moved_permanently, "Moved Permanently.\n",
                            kTextType);
  response.set(http::field::location, location);
  return response;
}

Response not_found(const Request& request) {
  return reply(request, http::status::not_found, "404 page not found\n", kTextType);
}

// "OPTIONS *" and the like ask about the server as a whole, which this
// service has nothing to say about.
Response asterisk_reply(const Request& request) {
  Response response = reply(request, http::status::bad_request, "", "");
  response.keep_alive(false);
  return response;
}

}  // namespace

Response refusal(http::status status) {
  Response response{status, 11};
  response.set(http::field::content_type, kTextType);
  forbid_sniffing(response);
  response.body() = status_text(status);
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

Answer respond(const Request& request, const Routes& routes) {
  if (request.target() == "*") return {asterisk_reply(request)};
  // A CONNECT target names a host, not a path: no route has it.
  if (request.method() == http::verb::connect && !request.target().starts_with('/'))
    return {not_found(request)};
  std::optional<RequestTarget> target = split_target(request.target());
  if (!target) return {refusal(http::status::bad_request)};
  if (std::optional<std::string> location = redirect_location(*target))
    return {redirect(request, *location)};
  auto route = routes.find(target->path);
  if (route == routes.end()) return {not_found(request)};
  Form form = request_form(kFormKeys, request.method_string(), request[http::field::content_type],
                           request.body(), target->query);
  Reply handled = route->second({form, request[http::field::authorization]});
  const bool in_pieces = handled.pieces != nullptr;
  // A body in pieces is the large one, and compresses well.
  const bool compressed = in_pieces && accepts_gzip(request[http::field::accept_encoding]);
  if (compressed) handled.pieces = gzipped(std::move(handled.pieces));
  Response response =
      reply(request, handled.status, std::move(handled.body), handled.content_type, in_pieces);
  for (const HeaderField& field : handled.headers) response.set(field.name, field.value);
  if (in_pieces) response.set(http::field::vary, "Accept-Encoding");
  if (compressed) response.set(http::field::content_encoding, "gzip");
  return {std::move(response), std::move(handled.pieces), handled.token};
}

std::string_view counted_path(const Request& request, const Routes& routes) {
  std::optional<RequestTarget> target = split_target(request.target());
  if (!target) return kOtherPath;
  auto route = routes.find(target->path);
  return route == routes.end() ? kOtherPath : std::string_view(route->first);
}
