#pragma once
// What the start of a request says before the HTTP library reads it: empty
// lines that may come first, and the HTTP version the request line names.
#include <cstddef>
#include <string_view>

#include <boost/system/error_code.hpp>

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
inline const boost::system::error_code kVersionNotSupported =
    make_error_code(boost::system::errc::protocol_not_supported);
