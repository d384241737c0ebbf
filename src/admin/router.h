#pragma once
// The administration service's HTTP layer between the socket and the
// handlers: routing by exact path, the redirect of unclean paths, the
// not-found reply and the headers every reply carries.
#include <array>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "admin/body_pieces.h"
#include "admin/form.h"
#include "admin/request_body.h"

using Response = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// Whether a request carried the administration token, for the replies of
// routes that ask for it.
enum class TokenCheck { kNotAsked, kRight, kWrong };

struct Reply {
  boost::beast::http::status status;
  std::string body;
  std::string_view content_type = kTextType;
  std::span<const HeaderField> headers = {};  // further fields, of static text
  BodyPieces pieces = nullptr;  // when set, the body instead of `body`
  TokenCheck token = TokenCheck::kNotAsked;
};

// The form keys that handlers read; a request's form holds nothing else.
inline constexpr std::array<std::string_view, 5> kFormKeys = {"token", "backend", "state", "weight",
                                                              "since"};

// What a handler reads of a request.
struct HandlerRequest {
  const Form& form;
  std::string_view authorization;  // the header's value; empty when there is none
};

using Handler = std::function<Reply(const HandlerRequest&)>;
using Routes = std::map<std::string, Handler, std::less<>>;

// The path under which the admin requests are counted: the route's when the
// request named one exactly, or "other".
inline constexpr std::string_view kOtherPath = "other";
std::string_view counted_path(const Request& request, const Routes& routes);

// The reply to one request: its head, and its body whole or in pieces. A body
// in pieces goes in chunks to HTTP/1.1 and until the close to HTTP/1.0.
struct Answer {
  Response response;
  BodyPieces pieces = nullptr;  // when set, the body, which `response` then lacks
  TokenCheck token = TokenCheck::kNotAsked;
};

// The answer to one request that was read whole. The connection stays open
// after it exactly when the reply says keep-alive.
Answer respond(const Request& request, const Routes& routes);

// The reply to a request that cannot be served at all, such as one whose
// head is refused; the connection closes after it.
Response refusal(boost::beast::http::status status);
