/*
 * Copies plain characters as they are and replaces each escape with its byte. The first bad escape
 * rejects the whole text, returning no result rather than partial bytes.
 */
#include "main/escaped_bytes.h"

#include <charconv>

namespace {

std::optional<char> simple_escape(char letter) {
  switch (letter) {
    case 'r': return '\r';
    case 'n': return '\n';
    case 't': return '\t';
    case '0': return '\0';
    case '\\': return '\\';
    default: return std::nullopt;
  }
}

std::optional<char> hex_byte(std::string_view digits) {
  unsigned value = 0;
  const char* end = digits.data() + digits.size();
  auto [stop, error] = std::from_chars(digits.data(), end, value, 16);
  // The size check rejects a short escape such as "\x4", which from_chars alone would read from
  // one digit.
  if (digits.size() != 2 || error != std::errc() || stop != end) return std::nullopt;
  return static_cast<char>(value);
}

}  // namespace

std::optional<std::string> unescape_bytes(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    // A backslash at the very end is an error.
    if (++i == text.size()) return std::nullopt;
    std::optional<char> byte;
    if (text[i] == 'x') {
      // substr clamps at the end of the text. When fewer than two digits follow, hex_byte fails
      // and the loop returns before the skipped index matters. Example: "\x0a" gives a newline.
      byte = hex_byte(text.substr(i + 1, 2));
      i += 2;
    } else {
      byte = simple_escape(text[i]);
    }
    if (!byte) return std::nullopt;
    bytes += *byte;
  }
  return bytes;
}
