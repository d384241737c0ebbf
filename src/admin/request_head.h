#pragma once
// What an admin request's head must be to be served, beside what the HTTP
// library checks as it reads it: the empty lines that may come before the
// request line, the version the line names, one Host field that names a
// host, and a Transfer-Encoding that frames the body soundly. Each check is
// a pure function of bytes or of a parsed header; the status that refuses a
// head is chosen here too.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

// The bytes of the empty lines (CRLF, or a bare LF) that begin `bytes`; a CR
// at the very end may be the start of one and is left.
size_t leading_empty_lines(std::string_view bytes);

enum class HttpVersion {
  kServed,        // HTTP/1.0 or HTTP/1.1
  kLaterMinor,    // HTTP/1.2 to HTTP/1.9, served as HTTP/1.1
  kOtherMajor,    // HTTP/0.x, HTTP/2.0 and later: not served on a request line
  kMalformed,     // no version of the form HTTP/digit.digit at the end
};

// The version at the end of `line`, a request line without its line ending.
HttpVersion version_of(std::string_view line);

// A request whose line names a version that is not served.
inline const boost::beast::error_code kVersionNotSupported =
    make_error_code(boost::system::errc::protocol_not_supported);

// Whether `value`, a Host field's, is a reg-name, an IPv4 address or a
// bracketed IPv6 or IPvFuture literal, then nothing or ":" and digits. The
// empty value is one (a request for a URI that names no host sends it).
bool valid_host(std::string_view value);

// Whether a request's Transfer-Encoding lets its body be framed. Only
// chunked is understood, and it must be the final coding and the only one:
// any other reading would let a body pass for a request of its own.
enum class Framing {
  kSound,           // no Transfer-Encoding, or exactly chunked
  kBadRequest,      // the final coding is not chunked, chunked twice, HTTP/1.0, or not a list
  kNotImplemented,  // chunked after a coding that is not understood
};

// `values` are the request's Transfer-Encoding fields in order; `version`
// is 10 for HTTP/1.0, 11 for HTTP/1.1.
Framing request_framing(std::span<const std::string_view> values, unsigned version);

// The status that refuses a request whose header has been read, when the
// header cannot be served: a missing, doubled or invalid Host, or a body
// whose framing is not sound. The connection closes after the refusal.
std::optional<boost::beast::http::status> header_refusal(
    const boost::beast::http::request_header<>& header);

// The status that answers a request the reader gave up on: bytes that are
// not an HTTP request, a head too large, a version that is not served. None
// when the peer closed or reset the connection, leaving nobody to answer.
std::optional<boost::beast::http::status> read_refusal(const boost::beast::error_code& error);
