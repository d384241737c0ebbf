/*
 * Checks an admin request's head beyond what Beast's parser checks, and picks the status that
 * refuses it. Before parsing, the request line is examined as raw bytes: leading_empty_lines says
 * how much to drop, and version_of classifies the version. Once the header is parsed,
 * header_refusal runs host_is_sound, which rests on valid_host, and then framing_refusal, which
 * feeds every Transfer-Encoding value, in order, to request_framing. read_refusal maps a reading
 * error to an answer, or to none when nobody is left to answer.
 */
#include "admin/request_head.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <vector>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/range/iterator_range.hpp>

namespace beast = boost::beast;
namespace http = beast::http;

// The request line.

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Only whole line endings are counted. For "\r\n\nGET" it returns 3. A lone "\r" at the end stays,
// so a CRLF split across reads is finished by the next read.
size_t leading_empty_lines(std::string_view bytes) {
  size_t skipped = 0;
  for (;;) {
    std::string_view rest = bytes.substr(skipped);
    if (rest.starts_with("\r\n")) {
      skipped += 2;
    } else if (rest.starts_with('\n')) {
      skipped += 1;
    } else {
      return skipped;
    }
  }
}

HttpVersion version_of(std::string_view line) {
  const size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return HttpVersion::kMalformed;
  const std::string_view version = line.substr(space + 1);
  // Exactly eight bytes with one digit on each side of the dot, so "HTTP/1.10" and "HTTP/11.1" are
  // malformed.
  if (version.size() != 8 || !version.starts_with("HTTP/") || !is_digit(version[5]) ||
      version[6] != '.' || !is_digit(version[7])) {
    return HttpVersion::kMalformed;
  }
  if (version[5] != '1') return HttpVersion::kOtherMajor;
  // A minor version of 0 or 1 is served as it stands. "HTTP/1.5" gives kLaterMinor, while
  // "HTTP/2.0" and "HTTP/0.9" already returned kOtherMajor.
  return version[7] <= '1' ? HttpVersion::kServed : HttpVersion::kLaterMinor;
}

// The Host field.

namespace {

bool is_unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~").find(c) != std::string_view::npos;
}

bool is_sub_delim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)); }

bool is_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

// Unreserved characters, sub-delims and percent-encoded bytes.
bool is_reg_name(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      // A percent sign needs two hex digits after it, so "%4" at the end or "%zz" fails. The two
      // digits are then skipped so they are not checked as characters.
      if (i + 2 >= name.size() || !is_hex(name[i + 1]) || !is_hex(name[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c)) {
      return false;
    }
  }
  return true;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool is_ip_future(std::string_view text) {
  // The shortest accepted text is "v1.x": a v, at least one hex digit (hence the dot at index 2 or
  // later), the dot, and at least one more character.
  if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == text.size()) return false;
  const std::string_view digits = text.substr(1, dot - 1);
  const std::string_view rest = text.substr(dot + 1);
  return std::all_of(digits.begin(), digits.end(), is_hex) &&
         std::all_of(rest.begin(), rest.end(),
                     [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; });
}

bool is_ipv6(std::string_view text) {
  // Only what an address is written with: a NUL, for one, would end the text
  // that inet_pton reads early.
  constexpr std::string_view kAddressCharacters = "0123456789abcdefABCDEF:.";
  // 45 is INET6_ADDRSTRLEN less its NUL. inet_pton needs a NUL-terminated copy, which a
  // string_view does not provide.
  if (text.size() > 45 || text.find_first_not_of(kAddressCharacters) != std::string_view::npos) {
    return false;
  }
  const std::string terminated(text);
  in6_addr ignored;
  return inet_pton(AF_INET6, terminated.c_str(), &ignored) == 1;
}

}  // namespace

bool valid_host(std::string_view value) {
  std::string_view rest;
  if (value.starts_with('[')) {
    const size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080" the literal is "::1" and the rest is ":8080". "[]" gives an empty literal,
    // which neither test accepts.
    const std::string_view literal = value.substr(1, close - 1);
    if (!is_ipv6(literal) && !is_ip_future(literal)) return false;
    rest = value.substr(close + 1);
  } else {
    const size_t colon = value.find(':');
    if (!is_reg_name(value.substr(0, colon))) return false;
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  // The port is optional, and a bare ":" passes because all_of over no digits is true.
  return rest.empty() || (rest.front() == ':' && is_digits(rest.substr(1)));
}

// The Transfer-Encoding fields.

namespace {

bool is_whitespace(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A coding's name, then nothing or its parameters.
bool is_coding(std::string_view element) {
  // For "gzip ; level=1" the name is "gzip" and the trimmed rest begins with ';', so it is
  // accepted. "gzip x" leaves "x" and fails.
  const auto name_end = std::find_if_not(element.begin(), element.end(), is_token_char);
  if (name_end == element.begin()) return false;
  const std::string_view rest = trimmed({name_end, element.end()});
  return rest.empty() || rest.front() == ';';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Beast's iequals reads a byte past the end of its arguments when they
// differ only in the case of their last letters.
bool is_chunked(std::string_view element) {
  constexpr std::string_view kChunked = "chunked";
  // The literal is already lower case, so only the element is folded. The length check keeps
  // std::equal within both ranges.
  return element.size() == kChunked.size() &&
         std::equal(element.begin(), element.end(), kChunked.begin(),
                    [](char a, char b) { return lower(a) == b; });
}

// The list's elements in order; empty ones are allowed and skipped.
std::vector<std::string_view> elements_of(std::span<const std::string_view> values) {
  std::vector<std::string_view> elements;
  for (std::string_view value : values) {
    for (;;) {
      const size_t comma = value.find(',');
      // Each comma-separated piece is trimmed and dropped if empty, so " , gzip,,chunked " yields
      // gzip then chunked. Values from separate fields are joined in field order.
      if (std::string_view element = trimmed(value.substr(0, comma)); !element.empty())
        elements.push_back(element);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return elements;
}

}  // namespace

Framing request_framing(std::span<const std::string_view> values, unsigned version) {
  if (values.empty()) return Framing::kSound;
  // Any Transfer-Encoding on an HTTP/1.0 request is refused, whatever it names.
  if (version < 11) return Framing::kBadRequest;
  const std::vector<std::string_view> elements = elements_of(values);
  // The whole final element must be "chunked": "chunked;x=1" fails, and so does a list made only
  // of commas.
  if (elements.empty() || !is_chunked(elements.back())) return Framing::kBadRequest;
  const std::span<const std::string_view> before(elements.data(), elements.size() - 1);
  for (std::string_view element : before) {
    const std::string_view name = element.substr(0, element.find_first_of("; \t"));
    // The name is cut at ';', space or tab, so a "Chunked;x" before the end is caught as a second
    // chunked.
    if (!is_coding(element) || is_chunked(name)) return Framing::kBadRequest;
  }
  // "chunked" alone is sound. "gzip, chunked" is well-formed but needs a decoding that is not
  // done.
  return before.empty() ? Framing::kSound : Framing::kNotImplemented;
}

// The refusals.

namespace {

// HTTP/1.1 has every request name its host, HTTP/1.0 had no such rule; no
// request may name two, nor one that is not a host.
bool host_is_sound(const http::request_header<>& header) {
  const auto [first, end] = header.equal_range(http::field::host);
  // No Host passes only for HTTP/1.0. Two Host fields fail even if both are valid.
  if (first == end) return header.version() < 11;
  return std::next(first) == end && valid_host(first->value());
}

std::optional<http::status> framing_refusal(const http::request_header<>& header) {
  std::vector<std::string_view> codings;
  const auto [first, end] = header.equal_range(http::field::transfer_encoding);
  for (const auto& field : boost::make_iterator_range(first, end)) codings.push_back(field.value());
  switch (request_framing(codings, header.version())) {
    case Framing::kSound: return std::nullopt;
    case Framing::kBadRequest: return http::status::bad_request;
    case Framing::kNotImplemented: return http::status::not_implemented;
  }
  return http::status::bad_request;
}

}  // namespace

std::optional<http::status> header_refusal(const http::request_header<>& header) {
  if (!host_is_sound(header)) return http::status::bad_request;
  return framing_refusal(header);
}

std::optional<http::status> read_refusal(const beast::error_code& error) {
  // This is checked first because it is a generic system error, not a parser one, so the category
  // test below would give it no answer.
  if (error == kVersionNotSupported) return http::status::http_version_not_supported;
  // The parser's errors are the request's fault, but for the two that say
  // the peer ended its stream; the socket's own errors leave nobody to answer.
  const bool parse_error = error.category() == make_error_code(http::error::need_more).category();
  if (!parse_error || error == http::error::end_of_stream || error == http::error::partial_message)
    return std::nullopt;
  // header_limit gets 431. Any other parser error, such as buffer_overflow from a full read
  // buffer, gets 400.
  return error == http::error::header_limit ? http::status::request_header_fields_too_large
                                            : http::status::bad_request;
}
