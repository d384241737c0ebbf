/*
 * Examines a request's raw start before the HTTP parser reads it: how many bytes of empty lines to
 * skip, and which class the request line's HTTP version falls in.
 */
#include "admin/request_line.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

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
  if (version.size() != 8 || !version.starts_with("HTTP/") || !is_digit(version[5]) ||
      version[6] != '.' || !is_digit(version[7])) {
    return HttpVersion::kMalformed;
  }
  if (version[5] != '1') return HttpVersion::kOtherMajor;
  // "HTTP/1.0" and "HTTP/1.1" are kServed, and "HTTP/1.9" is kLaterMinor.
  return version[7] <= '1' ? HttpVersion::kServed : HttpVersion::kLaterMinor;
}
