#pragma once
// Whether a request's Transfer-Encoding lets its body be framed. Only
// chunked is understood, and it must be the final coding and the only one:
// any other reading would let a body pass for a request of its own.
#include <span>
#include <string_view>

enum class Framing {
  kSound,           // no Transfer-Encoding, or exactly chunked
  kBadRequest,      // the final coding is not chunked, chunked twice, HTTP/1.0, or not a list
  kNotImplemented,  // chunked after a coding that is not understood
};

// `values` are the request's Transfer-Encoding fields in order; `version`
// is 10 for HTTP/1.0, 11 for HTTP/1.1.
Framing request_framing(std::span<const std::string_view> values, unsigned version);
